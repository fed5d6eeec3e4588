#pragma once
// The file body, and the base of the image, video, voice and combine bodies: display name, local
// path, remote path, share secret, length and download state of the attachment, read from and
// written to the core file body at each call. Only the local path is cached here, re-rooted
// into the current application folders when it was stored by an older installation.
#include <functional>
#include <mutex>
#include <optional>

#include "quarochat/QuaroChatMessageBody.h"

namespace quarochat {

// The state of an attachment's local copy; the core's numbers, not validated on either side.
enum class QuaroChatDownloadStatus : int32_t {
  Downloading = 0,
  Succeeded = 1,
  Failed = 2,
  Pending = 3,
};

class QuaroChatFileMessageBody : public QuaroChatMessageBody {
 public:
  // A body without a core body: texts read empty, numbers 0, writes do nothing.
  QuaroChatFileMessageBody() = default;

  // A new body over a new core file body for the file |localPath| (measured by the core; no file
  // is checked) whose display name is then set to |displayName|, empty included.
  static std::shared_ptr<QuaroChatFileMessageBody> initWithLocalPath(const std::string& localPath,
                                                                     const std::string& displayName);
  // A new body whose file holds |data|: written to a new file of the data buffer folder (named
  // by the current milliseconds plus the display name's extension), then made as by
  // initWithLocalPath. Empty data writes nothing and gives an empty local path.
  static std::shared_ptr<QuaroChatFileMessageBody> initWithData(const std::string& data,
                                                                const std::string& displayName);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::File; }

  std::string displayName() const;
  void setDisplayName(const std::string& displayName);
  // The local path: the cached value while it is not empty; otherwise the core path re-rooted
  // (QuaroChatStringUtil::resetLocalPath), cached, and written back when it changed.
  std::string localPath();
  // Writes |localPath| to the core body and the cache, unless it equals the cache.
  void setLocalPath(const std::string& localPath);
  std::string remotePath() const;
  void setRemotePath(const std::string& remotePath);
  // The attachment's share secret, which the core sends with its downloads.
  std::string secretKey() const;
  void setSecretKey(const std::string& secretKey);
  // The attachment's length in bytes.
  int64_t fileLength() const;
  void setFileLength(int64_t fileLength);
  QuaroChatDownloadStatus downloadStatus() const;
  void setDownloadStatus(QuaroChatDownloadStatus status);

 protected:
  // Stores |fileCore| (a core file body) and reads the local path once (the wrapping step every subclass runs).
  void wrapCoreBody(std::shared_ptr<void> fileCore);
  // Stores |fileCore|, a core file body.
  void setFileCoreHandle(std::shared_ptr<void> fileCore) { mCoreBody = std::move(fileCore); }
  // Writes |data| into a new file of the data buffer folder named by the current milliseconds
  // and, when |displayName| has one, its extension; returns the path, empty for empty data.
  static std::string writeToDataBuffer(const std::string& data, const std::string& displayName);
  // Writes |data| to |path| atomically (0600); a failure is not reported.
  static void writeFileAtomically(const std::string& path, const std::string& data);
  // The cached-path rule shared with the thumbnails: the non-empty |cache|, else the core path
  // |readStored| gives, re-rooted, kept in |cache| and handed to |writeBack| when it differs
  // from the stored one. A stored path that is not UTF-8 reads "" and stays in the core body as
  // it is. Without |readStored| (no core body) the cache alone.
  std::string cachedPath(std::optional<std::string>& cache, const std::function<std::string()>& readStored,
                         const std::function<void(const std::string&)>& writeBack);
  // Hands |path| to |write| (none without a core body) and keeps it in |cache|, unless it equals
  // the cache.
  void storePath(std::optional<std::string>& cache, const std::string& path,
                 const std::function<void(const std::string&)>& write);

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> coreBodyHandle() const override;
  // Guards the path caches and the core paths read and written with them: sending moves the
  // files of the host's own body object on a library thread while the host may read it.
  std::mutex mPathLock;
  std::optional<std::string> mLocalPathCache;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
