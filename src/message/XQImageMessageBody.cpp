/*
 * Builds image bodies and measures the thumbnail's file when its length is needed. Each
 * constructor ends by attaching the codec that reads and writes this body as JSON.
 */
#include "src/message/XQImageMessageBody.h"

#include "foundation/XQPathUtil.h"
#include "src/message/XQImageMessageBodyPrivate.h"

namespace tenvik {

XQImageMessageBody::XQImageMessageBody() : XQFileMessageBody(IMAGE) {
  mPrivate = std::make_unique<XQImageMessageBodyPrivate>(this);
}

XQImageMessageBody::XQImageMessageBody(const std::string& localPath,
                                       const std::string& thumbnailLocalPath)
    : XQFileMessageBody(localPath, IMAGE),
      mThumbnailDisplayName(XQPathUtil::lastPathComponent(thumbnailLocalPath)),
      mThumbnailLocalPath(thumbnailLocalPath),
      mThumbnailFileLength(XQPathUtil::fileSize(thumbnailLocalPath)),
      mThumbnailDownloadStatus(SUCCEEDED) {
  // With "/a/p.jpg" and an empty thumbnail path, the thumbnail takes its path, name and length
  // from "/a/p.jpg"; with both paths empty nothing is replaced.
  if (mThumbnailLocalPath.empty() && !localPath.empty()) {
    mThumbnailLocalPath = localPath;
    mThumbnailDisplayName = XQPathUtil::lastPathComponent(localPath);
    mThumbnailFileLength = XQPathUtil::fileSize(localPath);
  }
  mPrivate = std::make_unique<XQImageMessageBodyPrivate>(this);
}

void XQImageMessageBody::setThumbnailDownloadStatus(XQDownloadStatus status) {
  // A length above 0 is kept. Measuring comes before the state is stored, so SUCCEEDED is not set
  // ahead of it.
  if (status == SUCCEEDED && mThumbnailFileLength <= 0) {
    mThumbnailFileLength = XQPathUtil::fileSize(mThumbnailLocalPath);
  }
  mThumbnailDownloadStatus = status;
}

}  // namespace tenvik
