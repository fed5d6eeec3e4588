// The messaging manager's attachments: the upload of a message's files to the REST file store
// before it is sent (whole, or in parts through the upload manager when the file is large), and
// the downloads of received files and thumbnails into the user's attachments folder through a
// temporary file that is moved into place only once the whole file has arrived and looks right.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "foundation/XQFileUrlResolver.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQReportEvent.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQTimeUtil.h"
#include "src/chat/XQAttachmentLocalPaths.h"
#include "src/chat/XQAttachmentUploadReply.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQCombineMessageHelper.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQMessageCollect.h"
#include "src/store/XQStatisticsManagerInterface.h"
#include "src/upload/XQUploadManager.h"
#include "src/upload/XQUploadTaskExtInfo.h"

namespace tenvik {

namespace {

// Downloads of one local file run one after another (the automatic thumbnail download on arrival
// and a host's own, say): at the same time they would share the temporary file and one would
// lose it. Each path has its lock while a download of it runs, with where the last download that
// held it put the file (empty while none of them brought it).
struct DownloadLock {
  std::mutex mutex;
  std::string broughtTo;  // under |mutex|
};

class DownloadLocks {
 public:
  static std::shared_ptr<DownloadLock> of(const std::string& path) {
    // Never destroyed: download threads may still run while a process ends.
    static DownloadLocks& locks = *new DownloadLocks;
    std::lock_guard<std::mutex> guard(locks.mMutex);
    for (auto it = locks.mLocks.begin(); it != locks.mLocks.end();) {
      it = it->second.expired() ? locks.mLocks.erase(it) : std::next(it);
    }
    std::shared_ptr<DownloadLock> lock = locks.mLocks[path].lock();
    if (!lock) {
      lock = std::make_shared<DownloadLock>();
      locks.mLocks[path] = lock;
    }
    return lock;
  }

 private:
  std::mutex mMutex;
  std::map<std::string, std::weak_ptr<DownloadLock>> mLocks;
};

// The bytes the downloads running now may still bring, across every chat manager of the process
// (they share the disks): each takes its cap when it starts and gives it back when it ends, so
// downloads at the same time share the room above the free-space floor rather than each
// counting all of it. A file download that declares its length also counts, until it ends, what
// it has still to write of that length where it lands first and where it is kept, so that a file
// asked for meanwhile is held to the space the running ones leave.
class DownloadRoom {
 public:
  // One running download: its declared length (0: it counts no length), the file systems it is
  // written to first and kept on (none: not told), the bytes of its current answer written so
  // far, and the cap it took from the room.
  struct Running {
    int64_t declared = 0;
    std::optional<dev_t> staging;
    std::optional<dev_t> kept;
    std::atomic<int64_t> arrived{0};
    int64_t cap = 0;
  };
  // Tells what the running downloads may still write to the file system |device|.
  using ToCome = std::function<int64_t(const std::optional<dev_t>& device)>;

  // Runs |decide| (given the bytes taken now, what is still to come, and the new download to
  // describe) under the room's lock and takes the cap it returns; the cap is given back, and the
  // download stops counting, when |arrived| is released. The download stores in |arrived| the
  // bytes of its current answer written so far.
  template <typename Decide>
  static int64_t take(const Decide& decide, std::shared_ptr<std::atomic<int64_t>>& arrived) {
    // Never destroyed, like the locks above.
    static DownloadRoom& room = *new DownloadRoom;
    // The holder is made before the lock, as its release takes the lock: should making it fail,
    // the release runs with the lock free and has nothing to give back.
    Running* const raw = new Running;
    std::shared_ptr<std::atomic<int64_t>> holder(&raw->arrived, [raw](std::atomic<int64_t>*) {
      {
        std::lock_guard<std::mutex> back(room.mMutex);
        room.mTaken -= raw->cap;
        room.mRunning.erase(raw);
      }
      delete raw;
    });
    int64_t cap = 0;
    {
      std::lock_guard<std::mutex> guard(room.mMutex);
      const ToCome toCome = [&](const std::optional<dev_t>& device) { return room.toComeOn(device); };
      cap = decide(room.mTaken, toCome, *raw);
      // The cap is taken only once the download is listed, so that its release gives back just
      // what was taken.
      room.mRunning.insert(raw);
      raw->cap = cap;
      room.mTaken += cap;
    }
    arrived = std::move(holder);
    return cap;
  }

 private:
  // Under |mMutex|. What has arrived is on the disk the answer is written to first; the file
  // reaches the disk it is kept on whole, when it is moved there.
  int64_t toComeOn(const std::optional<dev_t>& device) const {
    int64_t bytes = 0;
    for (const Running* running : mRunning) {
      if (running->declared <= 0) continue;
      if (!device || !running->staging || !running->kept) {
        bytes += running->declared;  // where it goes cannot be told: all of it
      } else if (*device == *running->staging) {
        bytes += std::max<int64_t>(running->declared - running->arrived.load(), 0);
      } else if (*device == *running->kept) {
        bytes += running->declared;
      }
    }
    return bytes;
  }

  std::mutex mMutex;
  int64_t mTaken = 0;
  std::set<Running*> mRunning;
};

// The file system holding |path|; none when it cannot be told.
std::optional<dev_t> fileSystemOf(const std::string& path) {
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

constexpr int kHttpUnauthorized = 401;
constexpr int kHttpBadRequest = 400;
constexpr int kHttpNotFound = 404;
constexpr int kHttpTooLarge = 413;
constexpr int kHttpTooManyRequests = 429;
// The smallest thumbnail file of a video or voice body that can hold an image.
constexpr int64_t kMinimumMediaThumbnailBytes = 7;

bool isFileBodyType(XQMessageBody::XQMessageBodyType type) {
  return type == XQMessageBody::IMAGE || type == XQMessageBody::VIDEO || type == XQMessageBody::VOICE ||
         type == XQMessageBody::FILE || type == XQMessageBody::COMBINE;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

long XQChatManager::attachmentTimeout() const {
  std::lock_guard<std::mutex> guard(mTimingsMutex);
  return mTimings.attachmentTimeoutSeconds;
}

int64_t XQChatManager::attachmentDownloadCap(const std::shared_ptr<XQMessageBody>& body, bool thumbnail,
                                             const std::string& folder,
                                             std::shared_ptr<std::atomic<int64_t>>& reservation,
                                             std::string& refusal) const {
  DownloadLimits limits;
  {
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    limits = mDownloadLimits;
  }
  const auto decide = [&](int64_t taken, const DownloadRoom::ToCome& toCome, DownloadRoom::Running& running) {
    // A voice body's thumbnail is the voice file itself, whose length its message declares; it
    // is fetched with the thumbnails, without the user asking, so it gets a small cap whatever
    // the message declares.
    const bool voice = body->type() == XQMessageBody::VOICE;
    if (thumbnail && !voice) return limits.thumbnailBytes;
    const long long declared = static_cast<const XQFileMessageBody&>(*body).fileLength();
    const int64_t declaredCap = (declared > 0 ? static_cast<int64_t>(declared) : 0) + limits.declaredMarginBytes;
    if (thumbnail) return std::min(declared > 0 ? declaredCap : limits.voiceBytes, limits.voiceBytes);
    const int64_t fixedCap = declared > 0 ? declaredCap : limits.undeclaredFileBytes;
    // The declared length may have wrapped, so the file is bounded by the disks: the one it is
    // kept on and the one where the HTTP client writes it first.
    std::function<int64_t(const std::string&)> freeBytes = limits.freeBytes;
    if (!freeBytes) freeBytes = &XQPathUtil::freeBytes;
    const std::string staging = XQHttpRequest::downloadStagingFolder();
    const int64_t atFolder = freeBytes(folder);
    const int64_t atStaging = freeBytes(staging);
    if (atFolder < 0 || atStaging < 0) {
      XQLog::warning() << "downloadAttachments: the free space for the download cannot be told";
      return fixedCap;
    }
    const int64_t free = std::min(atFolder, atStaging);
    // A file larger than the free space, less what the files downloading now still bring there,
    // cannot be kept: its download would only fill the disk (the store's own writes failing
    // meanwhile) and fail. It is not fetched.
    running.kept = fileSystemOf(folder);
    running.staging = fileSystemOf(staging);
    const int64_t toComeAtFolder = toCome(running.kept);
    const int64_t toComeAtStaging = toCome(running.staging);
    const int64_t leftAtFolder = atFolder - toComeAtFolder;
    const int64_t leftAtStaging = atStaging - toComeAtStaging;
    if (declared > std::min(leftAtFolder, leftAtStaging)) {
      // The figures are those of the disk that has the least room left for it.
      const bool folderRefuses =
          leftAtFolder < leftAtStaging || (leftAtFolder == leftAtStaging && atFolder <= atStaging);
      const int64_t freeThere = folderRefuses ? atFolder : atStaging;
      const int64_t toComeThere = folderRefuses ? toComeAtFolder : toComeAtStaging;
      refusal = "No space left on device for this file: it declares " + std::to_string(declared) + " bytes and " +
                std::to_string(freeThere) + " bytes are free where it is written";
      if (toComeThere > 0) {
        refusal += ", of which the downloads running now may still take " + std::to_string(toComeThere);
      }
      return int64_t{0};
    }
    running.declared = declared;
    const int64_t room = free - limits.fileFreeBytesFloor - taken;
    const int64_t cap = std::max(room, declaredCap);
    // A combined-message file is read whole into memory and its length is never checked, so it
    // keeps its fixed cap too.
    return body->type() == XQMessageBody::COMBINE ? std::min(cap, fixedCap) : cap;
  };
  return DownloadRoom::take(decide, reservation);
}

// ---- Upload ------------------------------------------------------------------------------------------

bool XQChatManager::attachmentLocalPathFromBody(const std::shared_ptr<XQMessageBody>& body, std::string& filePath,
                                                std::string& thumbnailPath) {
  if (!body || !isFileBodyType(body->type())) return false;
  const auto& file = static_cast<const XQFileMessageBody&>(*body);
  if (!file.remotePath().empty()) {
    XQLog::info() << "attachmentLocalPathFromBody, already has remote path, skip upload:" << file.remotePath();
    return false;
  }
  filePath = file.localPath();
  if (body->type() == XQMessageBody::VIDEO) {
    thumbnailPath = static_cast<const XQVideoMessageBody&>(*body).thumbnailLocalPath();
  }
  return true;
}

bool XQChatManager::hasAttachment(const std::shared_ptr<XQMessageBody>& body, std::string& filePath,
                                  std::string& thumbnailPath) {
  return attachmentLocalPathFromBody(body, filePath, thumbnailPath) && (!filePath.empty() || !thumbnailPath.empty());
}

bool XQChatManager::attachmentThumbnailSizeFromBody(const std::shared_ptr<XQMessageBody>& body, int& width,
                                                    int& height) {
  if (!body || body->type() != XQMessageBody::IMAGE) return false;
  const auto& size = static_cast<const XQImageMessageBody&>(*body).thumbnailSize();
  if (!(size.width > 0 && size.height > 0)) return false;
  width = static_cast<int>(size.width);
  height = static_cast<int>(size.height);
  return true;
}

bool XQChatManager::validateAttachment(const std::shared_ptr<XQMessageBody>& body, const std::string& filePath,
                                       const std::string& thumbnailPath, std::string& reason) {
  XQLog::info() << "attchmentLocalPath = " << filePath << " thumbPath = " << thumbnailPath;
  bool valid = true;
  if (!filePath.empty() && !XQPathUtil::validateFile(filePath, reason, -1)) valid = false;
  if (valid && !thumbnailPath.empty()) {
    const bool media = body && (body->type() == XQMessageBody::VIDEO || body->type() == XQMessageBody::VOICE);
    if (!XQPathUtil::validateFile(thumbnailPath, reason, media ? kMinimumMediaThumbnailBytes : 0)) valid = false;
  }
  if (valid && !filePath.empty()) {
    std::ifstream probe(filePath, std::ios::binary);
    if (!probe) {
      XQLog::error() << "validateAttachment failed, open file failed: " << filePath;
      valid = false;
    }
  }
  if (!valid) XQLog::error() << "validateAttachment failed, file is invalid: " << reason;
  return valid;
}

void XQChatManager::failAttachmentUpload(const std::shared_ptr<XQMessage>& message, int code,
                                         const std::string& description, bool& stop) {
  stop = true;
  message->setStatus(XQMessage::FAILED);
  // A message the logout's sweep already failed has told its sender: it fails once.
  if (mPool->endedBySweep(message)) return;
  mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(code, description), false);
}

bool XQChatManager::uploadAttachments(const std::shared_ptr<XQMessage>& message, bool morePasses, bool& stop) {
  XQLog::info() << "uploadAttachments.";
  if (!message) return false;
  // The pass belongs to the login it starts under: none of its requests goes out under another.
  const uint64_t login = mSessionManager ? mSessionManager->loginGeneration() : 0;
  const bool inParts = mConfigManager && mConfigManager->getEnableUploadInParts();
  if (inParts) {
    const int result = checkAndUploadAttachmentInParts(message, login, morePasses, stop);
    if (result == 1 || result == 2) return true;
    if (result == -1 || result == 3) return false;
    XQLog::info() << "uploadAttachments in normal way.";
  }
  const XQMessage::BodyList bodies = message->bodies();
  if (bodies.empty()) return false;
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_UPLOAD_MSG_ATTACH);
  const auto start = std::chrono::steady_clock::now();
  bool anyFile = false;
  bool anyUploaded = false;
  bool lastOk = false;
  bool reportOpen = false;
  for (size_t index = 0; index < bodies.size(); ++index) {
    const auto& body = bodies[index];
    std::string filePath;
    std::string thumbnailPath;
    if (!hasAttachment(body, filePath, thumbnailPath)) continue;
    if (!(index == 0 && inParts)) {
      std::string reason;
      if (!validateAttachment(body, filePath, thumbnailPath, reason)) {
        failAttachmentUpload(message, XQError::FILE_INVALID, reason, stop);
        lastOk = false;
        anyFile = true;
        break;
      }
    }
    reportOpen = true;
    if (!uploadAttachmentFile(message, body, thumbnailPath, true, login, report, morePasses, stop)) {
      lastOk = false;
      anyFile = true;
      break;
    }
    anyFile = true;
    lastOk = uploadAttachmentFile(message, body, filePath, false, login, report, morePasses, stop);
    if (!lastOk) break;
    anyUploaded = true;
  }
  if (reportOpen) {
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), lastOk ? 200 : -1,
                                lastOk ? std::string() : "upload attachment fail !");
  }
  // A later failure fails the whole message even when an earlier body went up.
  if (!lastOk && anyFile) return false;
  return anyUploaded || !anyFile;
}

bool XQChatManager::uploadAttachmentFile(const std::shared_ptr<XQMessage>& message,
                                         const std::shared_ptr<XQMessageBody>& body, const std::string& path,
                                         bool thumbnail, uint64_t login,
                                         const std::shared_ptr<XQRequestReport>& report, bool morePasses,
                                         bool& stop) {
  if (thumbnail && path.empty()) return true;
  if (!message || !body) return false;
  const std::string stepName = thumbnail ? "Rest_UploadThumbnail" : "Rest_UploadAttachments";
  const std::string failure = thumbnail ? "uploadThumbnail failed" : "uploadAttachmentInOne failed";
  const char* responseFailure =
      thumbnail ? "uploadThumbnail failed, response: " : "uploadAttachmentInOne response failed: ";
  std::string url = mConfigManager->restBaseUrl(true, false);
  if (!url.empty()) url += "/chatfiles";
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + mConfigManager->restToken());
  int width = 0;
  int height = 0;
  if (attachmentThumbnailSizeFromBody(body, width, height)) {
    headers.push_back("thumbnail-width:" + std::to_string(width));
    headers.push_back("thumbnail-height:" + std::to_string(height));
  }
  const std::string displayName =
      thumbnail ? std::string() : static_cast<const XQFileMessageBody&>(*body).displayName();
  const long timeout = attachmentTimeout();
  std::string response;
  bool retried = false;
  bool uploaded = false;
  int attempt = 1;
  // Once the login has ended the cached token is the next user's: no attempt goes out under it,
  // no reply is judged and no token is renewed; the message fails.
  const auto loginEnded = [&] {
    if ((mSessionManager ? mSessionManager->loginGeneration() : 0) == login) return false;
    XQLog::error() << "the login the upload began under has ended: upload stopped";
    if (!stop) failAttachmentUpload(message, XQError::FILE_UPLOAD_FAILED, std::string(), stop);
    return true;
  };
  while (!url.empty()) {
    if (loginEnded()) return false;
    XQHttpRequest request(url, headers, path, displayName, timeout);
    response.clear();
    long status;
    if (thumbnail) {
      status = request.upload(response);
    } else {
      status = request.upload(response, mNotifier->makeUploadProgress(message));
    }
    if (report) {
      report->requestCollectRestEvent(stepName, attempt, request.httpTimeSpent(), static_cast<int>(status),
                                      request.getErrorDesc(), url, request.httpMethod());
    }
    ++attempt;
    if (loginEnded()) return false;
    if (XQHttpRequest::isSuccessStatus(status)) {
      std::string remotePath;
      std::string secret;
      if (parseAttachmentUploadReply(response, remotePath, secret)) {
        if (thumbnail) {
          if (body->type() == XQMessageBody::VIDEO) {
            static_cast<XQVideoMessageBody&>(*body).setThumbnailRemotePath(remotePath);
            static_cast<XQVideoMessageBody&>(*body).setThumbnailSecretKey(secret);
          } else if (body->type() == XQMessageBody::IMAGE) {
            static_cast<XQImageMessageBody&>(*body).setThumbnailRemotePath(remotePath);
            static_cast<XQImageMessageBody&>(*body).setThumbnailSecretKey(secret);
          }
        } else {
          auto& file = static_cast<XQFileMessageBody&>(*body);
          file.setSecretKey(secret);
          file.setRemotePath(remotePath);
        }
        XQMessageCollect::get_instance()->updateAttachmentUploadType(message->msgId(), thumbnail ? 2 : 1);
        uploaded = true;
      } else {
        XQLog::error() << responseFailure << response;
      }
      break;
    }
    XQLog::error() << failure << ": " << status;
    XQLog::error() << responseFailure << response;
    if (status == kHttpTooLarge) {
      failAttachmentUpload(message, XQError::FILE_TOO_LARGE, std::string(), stop);
      return false;
    }
    if (status == kHttpBadRequest && response.find("content improper") != std::string::npos) {
      failAttachmentUpload(message, XQError::FILE_CONTENT_IMPROPER, response, stop);
      return false;
    }
    if (retried) break;
    retried = true;
    if (status == kHttpUnauthorized) {
      mConfigManager->resetRestToken(headers, report);
      continue;
    }
    url = mConfigManager->restBaseUrl(true, true);
    if (!url.empty()) url += "/chatfiles";
  }
  // A failure already reported above ended the send; only the last pass reports the rest, once.
  if (!uploaded && !morePasses && !stop) {
    failAttachmentUpload(message, XQError::FILE_UPLOAD_FAILED, response, stop);
  }
  return uploaded;
}

int XQChatManager::checkAndUploadAttachmentInParts(const std::shared_ptr<XQMessage>& message, uint64_t login,
                                                   bool morePasses, bool& stop) {
  if (!message) return 2;
  const XQMessage::BodyList bodies = message->bodies();
  if (bodies.empty()) return 2;
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_UPLOAD_FILE_IN_PARTS);
  const auto start = std::chrono::steady_clock::now();
  const auto& body = bodies.front();
  std::string filePath;
  std::string thumbnailPath;
  if (!hasAttachment(body, filePath, thumbnailPath)) return 2;
  std::string reason;
  if (!validateAttachment(body, filePath, thumbnailPath, reason)) {
    failAttachmentUpload(message, XQError::FILE_INVALID, reason, stop);
    return -1;
  }
  auto complete = mNotifier->makeUploadInPartsCompletion(message);
  auto progress = mNotifier->makeUploadInPartsProgress(message);
  XQUploadTaskExtInfo extInfo;
  extInfo.SetUploadTaskExtInfoFromMsg(message);
  int result =
      mUploadManager->AddUploadTask(filePath, XQUploadTypeMessageAttachment, &extInfo, complete, progress, report);
  if (result == 1 && !uploadAttachmentFile(message, body, thumbnailPath, true, login, report, morePasses, stop)) {
    result = -1;
  }
  if (result == 1) {
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), 200, std::string());
  } else if (result == 3 || result == -1) {
    // The thumbnail's own failure may already have been reported: the message fails once.
    if (!stop) failAttachmentUpload(message, result == 3 ? XQError::FILE_TOO_LARGE : XQError::FILE_UPLOAD_FAILED,
                                    std::string(), stop);
    stop = true;
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), -1, "upload attachment fail !");
  }
  return result;
}

// ---- Download ------------------------------------------------------------------------------------------

XQChatManager::DownloadParams XQChatManager::attachmentDownloadParamFromBody(const std::shared_ptr<XQMessageBody>& body,
                                                                             bool thumbnail, bool backupChannel) {
  DownloadParams params;
  if (!body) return params;
  const auto type = body->type();
  if (!isFileBodyType(type)) return params;
  const auto& file = static_cast<const XQFileMessageBody&>(*body);
  if (thumbnail && type == XQMessageBody::IMAGE) {
    const auto& image = static_cast<const XQImageMessageBody&>(file);
    params = {image.thumbnailRemotePath(), image.thumbnailSecretKey(), image.thumbnailLocalPath(), {}};
  } else if (thumbnail && type == XQMessageBody::VIDEO) {
    const auto& video = static_cast<const XQVideoMessageBody&>(file);
    params = {video.thumbnailRemotePath(), video.thumbnailSecretKey(), video.thumbnailLocalPath(), {}};
  } else if (thumbnail && type != XQMessageBody::VOICE) {
    return params;
  } else {
    params = {file.remotePath(), file.secretKey(), file.localPath(), {}};
  }
  // Every URL goes to the file host, whatever host it names: the request carries the user's
  // token and the file's secret, and the URL came from the sender.
  if (params.url.empty()) return params;
  const std::string host = mConfigManager ? mConfigManager->fileHostBaseUrl(backupChannel) : std::string();
  std::string resolved;
  if (!XQFileUrlResolver::resolve(params.url, host, resolved, params.refusal)) {
    XQLog::error() << "attachmentDownloadParamFromBody: " << params.refusal;
  }
  params.url = resolved;
  return params;
}

void XQChatManager::updateMessageBodyDownloadStatus(const std::shared_ptr<XQMessageBody>& body, int status,
                                                    bool thumbnail) {
  if (!body) return;
  const auto value = static_cast<XQFileMessageBody::XQDownloadStatus>(status);
  switch (body->type()) {
    case XQMessageBody::IMAGE:
      if (thumbnail) {
        static_cast<XQImageMessageBody&>(*body).setThumbnailDownloadStatus(value);
      } else {
        static_cast<XQFileMessageBody&>(*body).setDownloadStatus(value);
      }
      break;
    case XQMessageBody::VIDEO:
      if (thumbnail) {
        auto& video = static_cast<XQVideoMessageBody&>(*body);
        video.setThumbnailDownloadStatus(value);
        video.setThumbnailFileLength(XQPathUtil::fileSize(video.thumbnailLocalPath()));
      } else {
        static_cast<XQFileMessageBody&>(*body).setDownloadStatus(value);
      }
      break;
    case XQMessageBody::VOICE:
    case XQMessageBody::FILE:
    case XQMessageBody::COMBINE:
      static_cast<XQFileMessageBody&>(*body).setDownloadStatus(value);
      break;
    default:
      break;
  }
}

void XQChatManager::updateMessageBodyDownloadPath(const std::shared_ptr<XQMessageBody>& body, const std::string& path,
                                                  bool thumbnail) {
  if (!body) return;
  switch (body->type()) {
    case XQMessageBody::IMAGE:
      if (thumbnail) {
        static_cast<XQImageMessageBody&>(*body).setThumbnailLocalPath(path);
      } else {
        static_cast<XQFileMessageBody&>(*body).setLocalPath(path);
      }
      break;
    case XQMessageBody::VIDEO:
      if (thumbnail) {
        static_cast<XQVideoMessageBody&>(*body).setThumbnailLocalPath(path);
      } else {
        static_cast<XQFileMessageBody&>(*body).setLocalPath(path);
      }
      break;
    case XQMessageBody::VOICE:
    case XQMessageBody::FILE:
    case XQMessageBody::COMBINE:
      static_cast<XQFileMessageBody&>(*body).setLocalPath(path);
      break;
    default:
      break;
  }
}

void XQChatManager::downloadMessageThumbnail(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  const auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  if (configs && configs->isAutoTransferMessageAttachments) {
    if (!mQueues->queueDownloadMessageThumbnail(message)) failUnqueuedDownload(message, true);
    return;
  }
  // The caller waits for a completion: say why nothing was downloaded rather than stay silent.
  mNotifier->callbackError(message->callback(), message,
                           std::make_shared<XQError>(XQError::FILE_DOWNLOAD_FAILED,
                                                     "Attachment transfer is off (isAutoTransferMessageAttachments)"),
                           true);
}

void XQChatManager::downloadMessageAttachments(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  const auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  if (configs && configs->isAutoTransferMessageAttachments) {
    if (!mQueues->queueDownloadMessageAttachments(message)) failUnqueuedDownload(message, false);
    return;
  }
  mNotifier->callbackError(message->callback(), message,
                           std::make_shared<XQError>(XQError::FILE_DOWNLOAD_FAILED,
                                                     "Attachment transfer is off (isAutoTransferMessageAttachments)"),
                           true);
}

void XQChatManager::failDroppedDownload(std::shared_ptr<XQMessage> message, std::shared_ptr<XQCallback> callback) {
  // The bodies stay as they are: the next login may have downloaded the file meanwhile, and the
  // public layer takes "not logged in" as this ask's outcome whatever the file says.
  failAskedDownload(message, std::make_shared<XQError>(XQError::USER_NOT_LOGIN), std::move(callback));
}

void XQChatManager::failUnqueuedDownload(const std::shared_ptr<XQMessage>& message, bool thumbnail) {
  XQLog::error() << "downloadAttachments: " << message->msgId() << " not queued";
  // The bodies say the asked part failed, as a download that ran says it: an own sent file still
  // marked downloaded would leave the failure looking like another operation's to the public
  // layer.
  for (const auto& body : message->bodies()) {
    updateMessageBodyDownloadStatus(body, XQFileMessageBody::FAILED, thumbnail);
  }
  failAskedDownload(message,
                    std::make_shared<XQError>(XQError::FILE_DOWNLOAD_FAILED, "The download could not be queued"),
                    message->callback());
}

void XQChatManager::failAskedDownload(const std::shared_ptr<XQMessage>& message, std::shared_ptr<XQError> error,
                                      std::shared_ptr<XQCallback> callback) {
  if (!message) return;
  XQLog::error() << "downloadAttachments: " << message->msgId() << " ends without its file: " << error->mDescription;
  mNotifier->failCompletion(std::move(callback), message, std::move(error));
}

std::vector<std::shared_ptr<XQMessage>> XQChatManager::downloadCombineMessages(std::shared_ptr<XQMessage> message,
                                                                               std::shared_ptr<XQError> error) {
  return mCombineHelper->downloadCombineMessages(message, error);
}

void XQChatManager::downloadAttachmentFiles(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                                            const std::shared_ptr<XQError>& holder) {
  downloadBodies(message, thumbnail, notify, holder, false);
}

void XQChatManager::autoDownloadThumbnails(const std::shared_ptr<XQMessage>& message, bool notify) {
  downloadBodies(message, true, notify, nullptr, true);
}

void XQChatManager::downloadQueued(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                                   bool unasked, uint64_t login) {
  downloadBodies(message, thumbnail, notify, nullptr, unasked, login);
}

bool XQChatManager::roomForUnaskedDownload(const std::string& folder, int64_t capBytes, std::string& refusal) const {
  int64_t floor;
  std::function<int64_t(const std::string&)> freeBytes;
  {
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    floor = mDownloadLimits.unaskedFreeBytesFloor;
    freeBytes = mDownloadLimits.freeBytes;
  }
  if (!freeBytes) freeBytes = &XQPathUtil::freeBytes;
  const int64_t free = freeBytes(folder);
  if (free < 0) {
    XQLog::warning() << "downloadAttachments: the free space of the attachments folder cannot be told";
    return true;
  }
  if (free - capBytes >= floor) return true;
  constexpr int64_t kMiB = 1024 * 1024;
  refusal = "The disk is too full for downloads the host did not ask for: " + std::to_string(free / kMiB) +
            " MiB free where the attachments are kept, and such a download (up to " +
            std::to_string((capBytes + kMiB - 1) / kMiB) + " MiB) must leave " + std::to_string(floor / kMiB) +
            " MiB free";
  return false;
}

void XQChatManager::downloadBodies(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                                   const std::shared_ptr<XQError>& holder, bool unasked,
                                   std::optional<uint64_t> queuedUnder) {
  if (!message) return;
  XQLog::info() << "downloadAttachments: " << message->msgId() << " isThumbnail: " << thumbnail;
  const std::shared_ptr<XQError> error = holder ? holder : std::make_shared<XQError>(0);
  const std::string loginName = loginUser();
  const uint64_t login = queuedUnder.value_or(mSessionManager ? mSessionManager->loginGeneration() : 0);
  // The completion of this ask: a later ask of the same message may set another.
  const std::shared_ptr<XQCallback> callback = message->callback();
  for (const auto& body : message->bodies()) {
    if (downloadOneAttachment(message, body, thumbnail, notify, error, loginName, login, unasked)) continue;
    // The login ended before or during the download: the host that asked for it still hears.
    if (notify && !unasked) {
      error->setErrorCode(XQError::USER_NOT_LOGIN);
      failAskedDownload(message, error, callback);
    }
    return;
  }
  if (downloadLoginGoesOn(loginName, login) && !message->isFromCombineMsg() && mDatabase) {
    mDatabase->updateMessage(message);
  }
}

bool XQChatManager::downloadLoginGoesOn(const std::string& loginName, uint64_t login) {
  return isLoginUser(loginName) && (mSessionManager ? mSessionManager->loginGeneration() : 0) == login;
}

bool XQChatManager::downloadedFileLooksRight(const std::shared_ptr<XQMessageBody>& body, bool thumbnail,
                                             const std::string& file, const std::string& localPath,
                                             std::string& reason) const {
  const int64_t size = XQPathUtil::fileSize(file);
  const auto type = body->type();
  // The sender's stated length is the file's, up to whole wraps of its 32 bits; a thumbnail has
  // none to compare with.
  const bool ownFile = !thumbnail || type == XQMessageBody::VOICE;
  bool declaredLength = false;
  if (ownFile && type != XQMessageBody::COMBINE) {
    const long long expected = static_cast<const XQFileMessageBody&>(*body).fileLength();
    int64_t wrap;
    {
      std::lock_guard<std::mutex> guard(mTimingsMutex);
      wrap = mDownloadLimits.declaredLengthWrap;
    }
    const bool matches = size == expected || (wrap > 0 && size > expected && (size - expected) % wrap == 0);
    if (expected > 0 && !matches) {
      reason = "downloaded " + std::to_string(size) + " bytes, expected " + std::to_string(expected);
      return false;
    }
    declaredLength = expected > 0;
  }
  // An HTML page where no HTML file is expected is an error page of a proxy or gateway; an answer
  // of the length the sender declared is the file, whatever its first bytes.
  const std::string extension = lowerAscii(XQAttachmentLocalPaths::extensionOf(localPath));
  if (!declaredLength && extension != ".html" && extension != ".htm" && extension != ".xhtml") {
    std::ifstream in(file, std::ios::binary);
    std::string head(256, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const size_t first = head.find_first_not_of(" \t\r\n");
    const std::string start = first == std::string::npos ? std::string() : lowerAscii(head.substr(first, 14));
    if (start.compare(0, 14, "<!doctype html") == 0 || start.compare(0, 5, "<html") == 0) {
      reason = "the answer is an HTML page, not the file";
      return false;
    }
  }
  return true;
}

bool XQChatManager::downloadOneAttachment(const std::shared_ptr<XQMessage>& message,
                                          const std::shared_ptr<XQMessageBody>& body, bool thumbnail, bool notify,
                                          const std::shared_ptr<XQError>& error, const std::string& loginName,
                                          uint64_t login, bool unasked) {
  if (!downloadLoginGoesOn(loginName, login)) return false;
  if (!body) return true;
  DownloadParams params = attachmentDownloadParamFromBody(body, thumbnail, false);
  // A download of the same file already running is waited for, and what it brought serves this
  // one too: the automatic thumbnail download on arrival and a host's own end alike.
  // Only a file that download brought counts: after one that failed, this one runs on its own.
  std::shared_ptr<DownloadLock> fileLock;  // outlives the lock below
  std::unique_lock<std::mutex> oneAtATime;
  if (!params.localPath.empty()) {
    fileLock = DownloadLocks::of(params.localPath);
    oneAtATime = std::unique_lock<std::mutex>(fileLock->mutex, std::try_to_lock);
    if (!oneAtATime.owns_lock()) {
      oneAtATime.lock();
      const std::string brought = fileLock->broughtTo;
      if (!brought.empty() && XQPathUtil::isFileExist(brought)) {
        if (brought != params.localPath) updateMessageBodyDownloadPath(body, brought, thumbnail);
        updateMessageBodyDownloadStatus(body, XQFileMessageBody::SUCCEEDED, thumbnail);
        if (notify) mNotifier->callbackSuccess(message->callback(), message, true);
        return true;
      }
    }
    fileLock->broughtTo.clear();
  }
  updateMessageBodyDownloadStatus(body, XQFileMessageBody::DOWNLOADING, thumbnail);
  if (!message->callback() && notify) mNotifier->callbackMessageAttachmentsStatusChanged(message, error);
  const auto fail = [&](int code, const std::string& reason, bool fresh) {
    updateMessageBodyDownloadStatus(body, XQFileMessageBody::FAILED, thumbnail);
    // The caller's holder learns the outcome and its reason, reported or not: a download that
    // failed is never a success.
    if (!fresh || error->mErrorCode == 0) error->setErrorCode(code, reason);
    if (!notify) return;
    if (fresh) {
      mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(code, reason), true);
      return;
    }
    mNotifier->callbackError(message->callback(), message, error, true);
  };
  if (params.url.empty() || params.localPath.empty()) {
    fail(XQError::FILE_DOWNLOAD_FAILED, params.refusal, false);
    return true;
  }
  // Every name of the path came from the sender or the server: the file must land inside the
  // user's attachments folder, under a plain name.
  if (!mAttachmentPaths->isInsideUserAttachments(params.localPath, true)) {
    XQLog::error() << "downloadAttachments: local path outside the attachments folder, msgId: " << message->msgId();
    fail(XQError::FILE_DOWNLOAD_FAILED, "The local path is outside the attachments folder", false);
    return true;
  }
  const std::string folder = XQPathUtil::filePath(params.localPath);
  // The cap stays taken, and the declared length counted, while this download runs.
  std::shared_ptr<std::atomic<int64_t>> reservation;
  std::string refusal;
  const int64_t maximumBytes = attachmentDownloadCap(body, thumbnail, folder, reservation, refusal);
  if (!refusal.empty()) {
    XQLog::error() << "downloadAttachments: " << refusal << ", msgId: " << message->msgId();
    fail(XQError::FILE_DOWNLOAD_FAILED, refusal, false);
    return true;
  }
  if (unasked) {
    if (!roomForUnaskedDownload(folder, maximumBytes, refusal)) {
      XQLog::error() << "downloadAttachments: " << refusal << ", msgId: " << message->msgId();
      fail(XQError::FILE_DOWNLOAD_FAILED, refusal, false);
      return true;
    }
  }
  std::string temporary = folder + "/tmp_" + XQPathUtil::lastPathComponent(params.localPath);
  XQPathUtil::existFileChangePath(temporary);

  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_DOWNLOADATTACHMENTS);
  const auto start = std::chrono::steady_clock::now();
  const long timeout = attachmentTimeout();
  int attempt = 1;
  bool retried = false;
  int passesLeft = 2;
  long status = 0;
  std::string reason;
  bool renewToken = false;
  // The image's own URL on the main channel: a thumbnail asked of it needs "thumbnail:true".
  const std::string imageUrl = body->type() == XQMessageBody::IMAGE && thumbnail
                                   ? attachmentDownloadParamFromBody(body, false, false).url
                                   : std::string();
  while (true) {
    XQVector<std::string> headers;
    headers.push_back("Authorization:" + mConfigManager->restToken(renewToken, nullptr));
    renewToken = false;
    if (!imageUrl.empty() && params.url == imageUrl) headers.push_back("thumbnail:true");
    headers.push_back("share-secret:" + params.secret);
    headers.push_back("xq-redirect:true");
    headers.push_back(std::string("redirect-http:") + (params.url.rfind("http://", 0) == 0 ? "true" : "false"));
    // A request that the next login overtook (while this one waited for another download of the
    // same file, or renewed its token) is not sent; the body it had started is failed.
    if (!downloadLoginGoesOn(loginName, login)) {
      updateMessageBodyDownloadStatus(body, XQFileMessageBody::FAILED, thumbnail);
      report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), static_cast<int>(status), reason);
      return false;
    }
    XQHttpRequest request(params.url, headers, temporary, timeout);
    request.setMaximumDownloadBytes(maximumBytes);
    // Each answer starts from nothing (a failed one's file is gone); the bytes it has written to
    // its file so far are what this download no longer has to bring. An error answer's body is
    // kept in memory, so it brings none of them.
    std::atomic<int64_t>* arrived = reservation.get();
    arrived->store(0);
    request.setDownloadedBytesHandler([arrived](int64_t bytes) { arrived->store(bytes); });
    status = request.download(mNotifier->makeDownloadProgress(message, notify));
    if (!XQHttpRequest::isSuccessStatus(status)) arrived->store(0);
    reason = request.getErrorDesc();
    XQLog::info() << "downloadAttachments request.getErrorDesc() " << reason;
    report->requestCollectRestEvent("Rest_downloadAttachments", attempt, request.httpTimeSpent(),
                                    static_cast<int>(status), reason, params.url, request.httpMethod());
    ++attempt;
    --passesLeft;
    if (XQHttpRequest::isSuccessStatus(status) &&
        !downloadedFileLooksRight(body, thumbnail, temporary, params.localPath, reason)) {
      XQLog::error() << "downloadAttachments: answer is not the file: " << reason;
      status = -1;
    }
    if (XQHttpRequest::isSuccessStatus(status) && downloadLoginGoesOn(loginName, login)) {
      std::string finalPath = params.localPath;
      const bool changed = XQPathUtil::existFileChangePath(finalPath);
      if (!XQPathUtil::renameFile(temporary, finalPath)) {
        XQPathUtil::removeFile(temporary, false);
        fail(XQError::FILE_DOWNLOAD_FAILED, "The downloaded file could not be moved into place", true);
        break;
      }
      if (fileLock) fileLock->broughtTo = finalPath;
      updateMessageBodyDownloadStatus(body, XQFileMessageBody::SUCCEEDED, thumbnail);
      // The body names the file this download saved, told or not: another file that held its
      // name stays that other file's.
      if (changed) updateMessageBodyDownloadPath(body, finalPath, thumbnail);
      if (notify) {
        mNotifier->callbackSuccess(message->callback(), message, true);
        if (changed) mNotifier->callbackMessageAttachmentsStatusChanged(message, error);
      }
      if (mStatisticsManager) mStatisticsManager->updateMsgAttachmentLength(message, thumbnail);
      break;
    }
    if (XQPathUtil::isFileExist(temporary)) XQPathUtil::removeFile(temporary, false);
    if (!downloadLoginGoesOn(loginName, login)) {
      updateMessageBodyDownloadStatus(body, XQFileMessageBody::FAILED, thumbnail);
      report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), static_cast<int>(status), reason);
      return false;
    }
    XQLog::error() << "downloadAttachments failed, rest error code = " << status;
    if (status == kHttpUnauthorized) {
      if (retried || passesLeft < 1) {
        fail(XQError::FILE_DOWNLOAD_FAILED, reason, false);
        break;
      }
      renewToken = true;
      retried = true;
      continue;
    }
    if (status == kHttpTooManyRequests) {
      fail(XQError::EXCEED_SERVICE_LIMIT, reason, false);
      break;
    }
    XQLog::info() << "downloadAttachments retry " << retried << " retryCount: " << passesLeft;
    if (status == kHttpNotFound) {
      int code = XQError::FILE_DOWNLOAD_FAILED;
      if (reason.find("file") != std::string::npos && reason.find("is expired") != std::string::npos) {
        code = XQError::FILE_EXPIRED;
      } else if (reason.find("file may not exists") != std::string::npos) {
        code = XQError::FILE_NOT_FOUND;
      }
      XQLog::error() << "downloadAttachments failed " << code << " mDescription:" << reason;
      error->setErrorCode(code, reason);
      updateMessageBodyDownloadStatus(body, XQFileMessageBody::FAILED, thumbnail);
      if (notify) mNotifier->callbackError(message->callback(), message, error, true);
      break;
    }
    if (retried || passesLeft < 1) {
      fail(XQError::FILE_DOWNLOAD_FAILED, reason, true);
      break;
    }
    const DownloadParams backup = attachmentDownloadParamFromBody(body, thumbnail, true);
    params.url = backup.url;
    retried = true;
    if (params.url.empty()) {
      const std::string why = backup.refusal.empty() ? reason : backup.refusal;
      fail(XQError::FILE_DOWNLOAD_FAILED, why, true);
      break;
    }
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), static_cast<int>(status), reason);
  return true;
}

}  // namespace tenvik
