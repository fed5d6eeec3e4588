/*
 * Gives public access to one core file record: each getter reads the record at the time of the
 * call and falls back to an empty string or 0 when there is none.
 */
#include "api/QuaroChatGroupSharedFile.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQMucSharedFile.h"

namespace quaro {

// Null in gives null out here, whereas the constructor accepts a null record and yields an object
// whose getters return their fallbacks.
std::shared_ptr<QuaroChatGroupSharedFile> QuaroChatGroupSharedFile::fileWithSharedFilePtr(
    const std::shared_ptr<tenvik::XQMucSharedFile>& ptr) {
  return ptr ? std::make_shared<QuaroChatGroupSharedFile>(ptr) : nullptr;
}

std::string QuaroChatGroupSharedFile::fileId() const {
  return mPtr ? QuaroChatStringUtil::stdToNSString(mPtr->mFileId) : std::string();
}

std::string QuaroChatGroupSharedFile::fileName() const {
  return mPtr ? QuaroChatStringUtil::stdToNSString(mPtr->mFileName) : std::string();
}

std::string QuaroChatGroupSharedFile::fileOwner() const {
  return mPtr ? QuaroChatStringUtil::stdToNSString(mPtr->mFileOwner) : std::string();
}

int64_t QuaroChatGroupSharedFile::createdAt() const {
  return mPtr ? static_cast<int64_t>(mPtr->mCreateTime) : 0;
}

int64_t QuaroChatGroupSharedFile::fileSize() const { return mPtr ? static_cast<int64_t>(mPtr->mFileSize) : 0; }

}  // namespace quaro
