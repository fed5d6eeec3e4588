#pragma once
// An image body: the picture as the attachment, plus a thumbnail with its own name, paths,
// secret, size, length and download state, and the picture's size.
#include <string>

#include "src/message/XQFileMessageBody.h"

namespace tenvik {

class XQImageMessageBody : public XQFileMessageBody {
 public:
  // Width and height in pixels.
  struct Size {
    double width = 0;
    double height = 0;
  };

  // Makes an empty image body: thumbnail and picture download pending, sizes 0.
  XQImageMessageBody();
  // Makes an image body for the picture |localPath| and the thumbnail |thumbnailLocalPath| on
  // this device; without a thumbnail path the picture serves as its own thumbnail.
  XQImageMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);

  // The thumbnail's file name.
  const std::string& thumbnailDisplayName() const { return mThumbnailDisplayName; }
  void setThumbnailDisplayName(const std::string& name) { mThumbnailDisplayName = name; }
  // The thumbnail's path on this device.
  const std::string& thumbnailLocalPath() const { return mThumbnailLocalPath; }
  void setThumbnailLocalPath(const std::string& path) { mThumbnailLocalPath = path; }
  // The thumbnail's URL.
  const std::string& thumbnailRemotePath() const { return mThumbnailRemotePath; }
  void setThumbnailRemotePath(const std::string& url) { mThumbnailRemotePath = url; }
  // The thumbnail's access secret.
  const std::string& thumbnailSecretKey() const { return mThumbnailSecretKey; }
  void setThumbnailSecretKey(const std::string& secret) { mThumbnailSecretKey = secret; }
  // The path of the original picture on this device (kept in memory only).
  const std::string& originalLocalPath() const { return mOriginalLocalPath; }
  void setOriginalLocalPath(const std::string& path) { mOriginalLocalPath = path; }
  // The thumbnail's width and height.
  const Size& thumbnailSize() const { return mThumbnailSize; }
  void setThumbnailSize(const Size& size) { mThumbnailSize = size; }
  // The picture's width and height.
  const Size& size() const { return mSize; }
  void setSize(const Size& size) { mSize = size; }
  // The thumbnail's length in bytes.
  long long thumbnailFileLength() const { return mThumbnailFileLength; }
  void setThumbnailFileLength(long long bytes) { mThumbnailFileLength = bytes; }
  // The state of the thumbnail's local copy.
  XQDownloadStatus thumbnailDownloadStatus() const { return mThumbnailDownloadStatus; }
  // Replaces the thumbnail's state with |status|; a thumbnail that has just arrived (succeeded)
  // without a known length is measured first.
  void setThumbnailDownloadStatus(XQDownloadStatus status);

 private:
  std::string mThumbnailDisplayName;
  std::string mThumbnailLocalPath;
  std::string mThumbnailRemotePath;
  std::string mThumbnailSecretKey;
  Size mThumbnailSize;
  XQCopyableAtomic<long long> mThumbnailFileLength{0};
  XQCopyableAtomic<XQDownloadStatus> mThumbnailDownloadStatus{PENDING};
  std::string mOriginalLocalPath;
  Size mSize;
};

}  // namespace tenvik
