#pragma once
// The record that lets an interrupted upload of a large file in parts be resumed: the server's
// upload id and size limits for one local file, kept by the local store for 30 minutes.
// Messaging makes it when the server accepts an upload in parts; shared by std::shared_ptr.
#include <cstdint>
#include <string>
#include <utility>

namespace tenvik {

class XQUploadInfo {
 public:
  XQUploadInfo() = default;
  // The record of |filePath| for the server's upload |uuid|, its |partLowerLimit| and
  // |fileUpperLimit| (bytes), made at |createTime| (ms since the epoch).
  XQUploadInfo(std::string filePath, std::string uuid, int64_t partLowerLimit, int64_t fileUpperLimit,
               int64_t createTime)
      : filePath(std::move(filePath)),
        uuid(std::move(uuid)),
        partLowerLimit(partLowerLimit),
        fileUpperLimit(fileUpperLimit),
        createTime(createTime) {}
  virtual ~XQUploadInfo() = default;

  // The local path of the file being uploaded; the record's key.
  std::string filePath;
  // The server's id of the upload in parts.
  std::string uuid;
  // The server's smallest part size, in bytes.
  int64_t partLowerLimit = 0;
  // The server's largest file size for an upload in parts, in bytes.
  int64_t fileUpperLimit = 0;
  // When the record was made, in milliseconds since the epoch.
  int64_t createTime = 0;
};

}  // namespace tenvik
