#pragma once
// The video body: a file body whose core body is a video body, with the duration and a
// thumbnail (cached local path, remote path, secret, size, download state). Made from a local
// file it grabs its own thumbnail, the frame at one second written as a JPEG file, through the
// library's own frame grabber (FFmpeg) or one the host installs in its place.
#include "quarochat/QuaroChatFileMessageBody.h"

namespace quarochat {

class QuaroChatVideoMessageBody : public QuaroChatFileMessageBody {
 public:
  // Writes the frame at one second of the video |videoPath|, with the track's preferred
  // orientation applied, as a JPEG file at |jpegPath| and puts its pixel size into |size|;
  // false when no frame could be had (then no file is expected). A frame that was had gives true
  // and its size even when the file could not be written.
  using FrameGrabber =
      std::function<bool(const std::string& videoPath, const std::string& jpegPath, QuaroChatSize& size)>;

  QuaroChatVideoMessageBody() = default;

  // Installs |grabber| for every later initWithLocalPath in place of the library's own
  // (defaultFrameGrabber); an empty one grabs no frame, so new video bodies get no thumbnail file.
  static void setFrameGrabber(FrameGrabber grabber);
  // The library's own grabber, installed from the start: it decodes the video file and writes
  // the frame at one second (the last frame of a shorter video), turned by the track's display
  // rotation, as a JPEG file.
  static FrameGrabber defaultFrameGrabber();

  // A new body over a new core video body with the local path |localPath| and the display name
  // |displayName| (empty included); its thumbnail path is a new "thumb_" path of the data buffer
  // folder, where the frame at one second is written when the path is not empty and a frame can
  // be had (the thumbnail size is then set, and the length when the file was written).
  static std::shared_ptr<QuaroChatVideoMessageBody> initWithLocalPath(const std::string& localPath,
                                                                      const std::string& displayName);
  // As the file body's: |data| written to the data buffer folder, then initWithLocalPath.
  static std::shared_ptr<QuaroChatVideoMessageBody> initWithData(const std::string& data,
                                                                 const std::string& displayName);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Video; }

  // The duration as the application set it; no unit conversion here.
  int32_t duration() const;
  void setDuration(int32_t duration);
  std::string thumbnailLocalPath();
  void setThumbnailLocalPath(const std::string& path);
  std::string thumbnailRemotePath() const;
  void setThumbnailRemotePath(const std::string& url);
  std::string thumbnailSecretKey() const;
  void setThumbnailSecretKey(const std::string& secret);
  // The core video body's only size, presented as the thumbnail's.
  QuaroChatSize thumbnailSize() const;
  void setThumbnailSize(QuaroChatSize size);
  QuaroChatDownloadStatus thumbnailDownloadStatus() const;
  void setThumbnailDownloadStatus(QuaroChatDownloadStatus status);
  // Writes the core body's thumbnail length (there is no public getter).
  void setThumbnailFileSize(uint64_t size);
  // The size of the file at |path|, 0 when nothing is there or it cannot be read.
  static uint64_t fileSizeAtPath(const std::string& path);

 private:
  friend class QuaroChatCoreAccess;
  std::optional<std::string> mThumbnailLocalPathCache;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
