#pragma once
// A video body: the video as the attachment, plus a thumbnail with its paths, secret, length and
// download state, the video's size and its duration.
#include <string>

#include "src/message/XQFileMessageBody.h"

namespace tenvik {

class XQVideoMessageBody : public XQFileMessageBody {
 public:
  // Width and height in pixels.
  struct Size {
    double width = 0;
    double height = 0;
  };

  // Makes an empty video body: thumbnail and video download pending, size 0, duration 0.
  XQVideoMessageBody();
  // Makes a video body for the video |localPath| and the thumbnail |thumbnailLocalPath| on this
  // device; the thumbnail is neither measured nor replaced by the video.
  XQVideoMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);

  // The thumbnail's path on this device.
  const std::string& thumbnailLocalPath() const { return mThumbnailLocalPath; }
  void setThumbnailLocalPath(const std::string& path) { mThumbnailLocalPath = path; }
  // The thumbnail's URL.
  const std::string& thumbnailRemotePath() const { return mThumbnailRemotePath; }
  void setThumbnailRemotePath(const std::string& url) { mThumbnailRemotePath = url; }
  // The thumbnail's access secret.
  const std::string& thumbnailSecretKey() const { return mThumbnailSecretKey; }
  void setThumbnailSecretKey(const std::string& secret) { mThumbnailSecretKey = secret; }
  // The state of the thumbnail's local copy.
  XQDownloadStatus thumbnailDownloadStatus() const { return mThumbnailDownloadStatus; }
  void setThumbnailDownloadStatus(XQDownloadStatus status) { mThumbnailDownloadStatus = status; }
  // The thumbnail's length in bytes.
  long long thumbnailFileLength() const { return mThumbnailFileLength; }
  void setThumbnailFileLength(long long bytes) { mThumbnailFileLength = bytes; }
  // The video's width and height.
  const Size& size() const { return mSize; }
  void setSize(const Size& size) { mSize = size; }
  // The video's length.
  int duration() const { return mDuration; }
  void setDuration(int duration) { mDuration = duration; }

 private:
  std::string mThumbnailLocalPath;
  std::string mThumbnailRemotePath;
  std::string mThumbnailSecretKey;
  XQCopyableAtomic<XQDownloadStatus> mThumbnailDownloadStatus{PENDING};
  XQCopyableAtomic<long long> mThumbnailFileLength{0};
  Size mSize;
  int mDuration = 0;
};

}  // namespace tenvik
