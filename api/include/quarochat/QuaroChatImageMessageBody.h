#pragma once
// The image body: a file body whose core body is an image body, with the picture's size, a
// thumbnail (name, cached local path, remote path, secret, size, length, download state) and the
// compression ratio that sending applies, which lives only in this object.
#include "quarochat/QuaroChatFileMessageBody.h"

namespace quarochat {

class QuaroChatImageMessageBody : public QuaroChatFileMessageBody {
 public:
  QuaroChatImageMessageBody() = default;

  // A new body over a new core image body (download and thumbnail download pending, nothing
  // measured) with the local path |localPath| and, when not empty, the display name |displayName|.
  static std::shared_ptr<QuaroChatImageMessageBody> initWithLocalPath(const std::string& localPath,
                                                                      const std::string& displayName);
  // As the file body's: |data| written to the data buffer folder, then initWithLocalPath.
  static std::shared_ptr<QuaroChatImageMessageBody> initWithData(const std::string& data,
                                                                 const std::string& displayName);
  // A new body whose picture file holds |data| and whose thumbnail file holds |thumbnailData|
  // (both in the data buffer folder; nothing is written for empty bytes, the thumbnail path is
  // set all the same).
  static std::shared_ptr<QuaroChatImageMessageBody> initWithDataAndThumbnailData(
      const std::string& data, const std::string& thumbnailData);
  // initWithDataAndThumbnailData without thumbnail bytes.
  static std::shared_ptr<QuaroChatImageMessageBody> initWithData(const std::string& data);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Image; }

  QuaroChatSize size() const;
  void setSize(QuaroChatSize size);
  // The ratio sending scales the picture by: 1.0 for a stored value above 1, 0.6 for 0 or
  // below, else the stored value (so a new body reads 0.6).
  double compressionRatio() const;
  void setCompressionRatio(double ratio) { mCompressionRatio = ratio; }
  // The older names of compressionRatio and setCompressionRatio.
  double compressRatio() const { return compressionRatio(); }
  void setCompressRatio(double ratio) { setCompressionRatio(ratio); }

  std::string thumbnailDisplayName() const;
  void setThumbnailDisplayName(const std::string& name);
  // Cached and re-rooted as the file body's local path.
  std::string thumbnailLocalPath();
  void setThumbnailLocalPath(const std::string& path);
  std::string thumbnailRemotePath() const;
  void setThumbnailRemotePath(const std::string& url);
  std::string thumbnailSecretKey() const;
  void setThumbnailSecretKey(const std::string& secret);
  QuaroChatSize thumbnailSize() const;
  void setThumbnailSize(QuaroChatSize size);
  int64_t thumbnailFileLength() const;
  void setThumbnailFileLength(int64_t length);
  QuaroChatDownloadStatus thumbnailDownloadStatus() const;
  // Stores |status|; the core measures the thumbnail file first when |status| is succeeded and
  // no length is known.
  void setThumbnailDownloadStatus(QuaroChatDownloadStatus status);

 private:
  friend class QuaroChatCoreAccess;
  double mCompressionRatio = 0;
  std::optional<std::string> mThumbnailLocalPathCache;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
