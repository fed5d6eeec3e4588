/*
 * Builds file bodies, either empty or described from a file on this device, and attaches their
 * codec.
 */
#include "src/message/XQFileMessageBody.h"

#include "foundation/XQPathUtil.h"
#include "src/message/XQFileMessageBodyPrivate.h"

namespace tenvik {

XQFileMessageBody::XQFileMessageBody(XQMessageBodyType type) : XQMessageBody(type) {
  mPrivate = std::make_unique<XQFileMessageBodyPrivate>(this);
}

// Name and length are taken once here; a later setLocalPath() updates neither.
XQFileMessageBody::XQFileMessageBody(const std::string& localPath, XQMessageBodyType type)
    : XQMessageBody(type),
      mDisplayName(XQPathUtil::lastPathComponent(localPath)),
      mLocalPath(localPath),
      mFileLength(XQPathUtil::fileSize(localPath)),
      mDownloadStatus(SUCCEEDED) {
  mPrivate = std::make_unique<XQFileMessageBodyPrivate>(this);
}

}  // namespace tenvik
