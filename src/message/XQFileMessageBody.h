#pragma once
// A body that carries an attachment file: the name shown to users, the file's path on this
// device, its URL and access secret on the server, its length and the state of its local copy.
// The file kind itself, and the base of the image, video, voice and combined-messages kinds.
#include <cstdint>
#include <string>

#include "foundation/XQCopyableAtomic.h"
#include "src/message/XQMessageBody.h"

namespace tenvik {

class XQFileMessageBody : public XQMessageBody {
 public:
  // The state of an attachment's (or a thumbnail's) local copy. Stored texts carry it as any
  // int, so the type holds every int: a value this version does not know survives unchanged.
  enum XQDownloadStatus : int { DOWNLOADING = 0, SUCCEEDED = 1, FAILED = 2, PENDING = 3 };

  // Makes an empty body of kind |type|: empty texts, length 0, download pending.
  explicit XQFileMessageBody(XQMessageBodyType type = FILE);
  // Makes a body of kind |type| for the file |localPath| on this device: named after the path's
  // last component, its length read from the file (0 when it names no regular file), download
  // succeeded.
  XQFileMessageBody(const std::string& localPath, XQMessageBodyType type);

  // A copy of the name shown to users.
  std::string displayName() const { return mDisplayName; }
  // Replaces the name shown to users with |name|.
  void setDisplayName(const std::string& name) { mDisplayName = name; }
  // The path of the file on this device.
  const std::string& localPath() const { return mLocalPath; }
  // Replaces the local path with |path|.
  void setLocalPath(const std::string& path) { mLocalPath = path; }
  // The URL of the attachment on the server.
  const std::string& remotePath() const { return mRemotePath; }
  // Replaces the URL with |url|.
  void setRemotePath(const std::string& url) { mRemotePath = url; }
  // The access secret of the attachment on the server.
  const std::string& secretKey() const { return mSecretKey; }
  // Replaces the access secret with |secret|.
  void setSecretKey(const std::string& secret) { mSecretKey = secret; }
  // The file's length in bytes.
  long long fileLength() const { return mFileLength; }
  // Replaces the length with |bytes|.
  void setFileLength(long long bytes) { mFileLength = bytes; }
  // The state of the local copy.
  XQDownloadStatus downloadStatus() const { return mDownloadStatus; }
  // Replaces the state of the local copy with |status|.
  void setDownloadStatus(XQDownloadStatus status) { mDownloadStatus = status; }

  // The display name.
  std::string getContent() override { return mDisplayName; }
  void dummy() const override {}

 private:
  std::string mDisplayName;
  std::string mLocalPath;
  std::string mRemotePath;
  std::string mSecretKey;
  XQCopyableAtomic<long long> mFileLength{0};
  XQCopyableAtomic<XQDownloadStatus> mDownloadStatus{PENDING};
};

}  // namespace tenvik
