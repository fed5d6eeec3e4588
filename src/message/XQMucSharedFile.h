#pragma once
// One file shared in a group: id, name, uploader, creation time and size, as the server reports
// them. Shared by a record and the copies made of it.
#include <cstdint>
#include <string>

#include "foundation/XQBaseObject.h"

namespace tenvik {

class XQMucSharedFile : public XQBaseObject {
 public:
  // Makes the file |fileId| named |fileName| uploaded by |fileOwner| at |createTime| (ms since
  // 1970), |fileSize| bytes long.
  XQMucSharedFile(std::string fileId, std::string fileName, std::string fileOwner,
                  uint64_t createTime, uint64_t fileSize)
      : mFileId(std::move(fileId)),
        mFileName(std::move(fileName)),
        mFileOwner(std::move(fileOwner)),
        mCreateTime(createTime),
        mFileSize(fileSize) {}

  std::string mFileId;
  std::string mFileName;
  std::string mFileOwner;
  uint64_t mCreateTime;  // ms since 1970
  uint64_t mFileSize;    // bytes
};

}  // namespace tenvik
