#include "src/message/XQFileMessageBody.h"

#include "src/message/XQFileMessageBodyPrivate.h"
#include "src/utils/XQPathUtil.h"

namespace tenvik {

XQFileMessageBody::XQFileMessageBody(XQMessageBodyType type) : XQMessageBody(type) {
  mPrivate = std::make_unique<XQFileMessageBodyPrivate>(this);
}

XQFileMessageBody::XQFileMessageBody(const std::string& localPath, XQMessageBodyType type)
    : XQMessageBody(type),
      mDisplayName(XQPathUtil::lastPathComponent(localPath)),
      mLocalPath(localPath),
      mFileLength(XQPathUtil::fileSize(localPath)),
      mDownloadStatus(SUCCEEDED) {
  mPrivate = std::make_unique<XQFileMessageBodyPrivate>(this);
}

}  // namespace tenvik
