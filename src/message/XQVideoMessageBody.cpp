/*
 * Builds video bodies, either empty or for local files, and attaches the codec for their JSON
 * form.
 */
#include "src/message/XQVideoMessageBody.h"

#include "src/message/XQVideoMessageBodyPrivate.h"

namespace tenvik {

XQVideoMessageBody::XQVideoMessageBody() : XQFileMessageBody(VIDEO) {
  mPrivate = std::make_unique<XQVideoMessageBodyPrivate>(this);
}

// The thumbnail status starts as SUCCEEDED instead of PENDING, whatever path is passed, even an
// empty one.
XQVideoMessageBody::XQVideoMessageBody(const std::string& localPath,
                                       const std::string& thumbnailLocalPath)
    : XQFileMessageBody(localPath, VIDEO),
      mThumbnailLocalPath(thumbnailLocalPath),
      mThumbnailDownloadStatus(SUCCEEDED) {
  mPrivate = std::make_unique<XQVideoMessageBodyPrivate>(this);
}

}  // namespace tenvik
