#include "foundation/QuaroChatHTTPRequest.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <openssl/rand.h>

#include "foundation/QuaroChatHTTPRequestManager.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQUrlOrigin.h"

namespace tenvik {
namespace {

// A new random (version 4) UUID in upper-case text form, as the platform's UUID text reads.
std::string newUuidText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0x0F];
  }
  return text;
}


CURL* handle(void* curl) { return static_cast<CURL*>(curl); }

// A write to a socket the peer has closed raises SIGPIPE in the writing thread, whose default
// action ends the process. While a transfer runs, this thread blocks SIGPIPE, and the signals
// its own writes raised are taken back before the old mask returns. (libcurl's own guard would
// change the process-wide action, which is not safe with several requesting threads.)
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&mPipe);
    sigaddset(&mPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &mPipe, &mOldMask);
    sigset_t pending;
    sigpending(&pending);
    mWasPending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!mWasPending) {
      const timespec noWait{0, 0};
      while (sigtimedwait(&mPipe, nullptr, &noWait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &mOldMask, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t mPipe;
  sigset_t mOldMask;
  bool mWasPending = false;
};

}  // namespace

QuaroChatHTTPRequest::QuaroChatHTTPRequest(void* curl) : mCurl(curl) {}

QuaroChatHTTPRequest::~QuaroChatHTTPRequest() {
  discardDownloadFile();
  if (mBody.file) std::fclose(mBody.file);
  curl_slist_free_all(static_cast<curl_slist*>(mHeaderList));
  curl_easy_cleanup(handle(mCurl));
}

size_t QuaroChatHTTPRequest::onRead(char* buffer, size_t size, size_t count, void* self) {
  BodySource& body = static_cast<QuaroChatHTTPRequest*>(self)->mBody;
  const size_t room = size * count;
  size_t written = 0;
  auto take = [&](const std::string& part, int64_t partStart) {
    int64_t at = body.offset - partStart;
    if (at < 0 || at >= static_cast<int64_t>(part.size()) || written == room) return;
    size_t n = std::min(room - written, part.size() - static_cast<size_t>(at));
    std::memcpy(buffer + written, part.data() + at, n);
    written += n;
    body.offset += static_cast<int64_t>(n);
  };
  take(body.prefix, 0);
  const int64_t fileStart = static_cast<int64_t>(body.prefix.size());
  if (written < room && body.file && body.offset >= fileStart && body.offset < fileStart + body.fileSize) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room - written),
                                                        fileStart + body.fileSize - body.offset));
    size_t got = std::fread(buffer + written, 1, want, body.file);
    if (got != want) {
      // The file shrank or became unreadable: the announced length can no longer be kept.
      body.fileFailed = true;
      return CURL_READFUNC_ABORT;
    }
    written += got;
    body.offset += static_cast<int64_t>(got);
  }
  take(body.suffix, fileStart + body.fileSize);
  return written;
}

std::string QuaroChatHTTPRequest::fileWriteFailure(int error) {
  if (error == ENOSPC || error == EDQUOT) return "No space left on the device for the downloaded file";
  return std::string("The downloaded file cannot be written: ") + std::strerror(error);
}

bool QuaroChatHTTPRequest::openDownloadFile() {
  mDownloadPath = mTemporaryFolder + "/" + newUuidText();
  int fd = ::open(mDownloadPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    mDownloadWriteError = errno;
    mDownloadPath.clear();
    return false;
  }
  mDownloadFile = ::fdopen(fd, "wb");
  if (!mDownloadFile) {
    mDownloadWriteError = errno;
    ::close(fd);
    ::unlink(mDownloadPath.c_str());
    mDownloadPath.clear();
    return false;
  }
  return true;
}

int QuaroChatHTTPRequest::closeDownloadFile() {
  // The last bytes reach the disk only now: a full disk may refuse them here.
  errno = 0;
  int error = std::fflush(mDownloadFile) != 0 ? (errno != 0 ? errno : EIO) : 0;
  if (std::fclose(mDownloadFile) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  mDownloadFile = nullptr;
  return error;
}

void QuaroChatHTTPRequest::discardDownloadFile() {
  if (mDownloadFile) {
    std::fclose(mDownloadFile);
    mDownloadFile = nullptr;
  }
  if (!mDownloadPath.empty()) {
    ::unlink(mDownloadPath.c_str());
    mDownloadPath.clear();
    if (mFileBytes) mFileBytes(0);
  }
}

size_t QuaroChatHTTPRequest::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<QuaroChatHTTPRequest*>(self);
  const size_t n = size * count;
  if (!request->mSinkChosen) {
    request->mSinkChosen = true;
    long status = 0;
    curl_easy_getinfo(handle(request->mCurl), CURLINFO_RESPONSE_CODE, &status);
    if (request->mDownloadToFile && status >= 200 && status <= 299 && !request->openDownloadFile()) {
      return 0;  // libcurl ends the transfer with a write error
    }
  }
  // The data arrives decompressed: the caps hold for what is kept, whatever came on the wire.
  const int64_t limit = request->mDownloadFile ? request->mMaximumDownloadBytes : request->mMaximumReplyBytes;
  request->mBodyBytes += static_cast<int64_t>(n);
  if (limit > 0 && request->mBodyBytes > limit) {
    request->mExceededLimit = limit;
    return 0;
  }
  if (request->mDownloadFile) {
    if (std::fwrite(data, 1, n, request->mDownloadFile) != n) {
      request->mDownloadWriteError = errno != 0 ? errno : EIO;
      return 0;
    }
    if (request->mFileBytes) request->mFileBytes(request->mBodyBytes);
    return n;
  }
  request->mReplyText.append(data, n);
  return n;
}

int QuaroChatHTTPRequest::onProgress(void* self, int64_t downloadTotal, int64_t downloadNow, int64_t uploadTotal,
                                     int64_t uploadNow) {
  auto* request = static_cast<QuaroChatHTTPRequest*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (downloadNow + uploadNow != request->mBytesMoved) {
    request->mBytesMoved = downloadNow + uploadNow;
    request->mLastActivity = now;
  } else if (request->mIdleLimit.count() > 0 && now - request->mLastActivity >= request->mIdleLimit) {
    request->mIdleExpired = true;
    return 1;  // ends the transfer
  }
  if (!request->mProgress) return 0;
  // A progress call follows each change of the observed counter, as (total, done).
  if (request->mCounter == ObservedCounter::kBytesSent && uploadNow != request->mLastCounter) {
    request->mLastCounter = uploadNow;
    request->mProgress(std::max(uploadTotal, uploadNow), uploadTotal != 0 ? uploadNow : 0);
  } else if (request->mCounter == ObservedCounter::kBytesReceived && downloadNow != request->mLastCounter) {
    request->mLastCounter = downloadNow;
    request->mProgress(std::max(downloadTotal, downloadNow), downloadNow);
  }
  return 0;
}

void QuaroChatHTTPRequest::applyHeaders(bool callerFields, bool bodyFields) {
  curl_slist* list = nullptr;
  bool callerNamesType = false;
  if (callerFields) {
    for (const auto& [name, value] : mHeaderFields) {
      const std::string lower = XQStringUtil::lowercaseString(name);
      if (!bodyFields && (lower == "content-type" || lower == "content-length")) continue;
      if (lower == "content-type") callerNamesType = true;
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
  }
  // A body is labelled by the caller's own line or not at all (libcurl would call it a form).
  if (!callerNamesType) list = curl_slist_append(list, "Content-Type:");
  // The platform sends the body at once, without waiting for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(handle(mCurl), CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(static_cast<curl_slist*>(mHeaderList));
  mHeaderList = list;
}

bool QuaroChatHTTPRequest::prepareRedirect(int hopsDone, std::string& refusal) {
  CURL* curl = handle(mCurl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  char* target = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) return false;
  const std::string next = target;
  char* answered = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &answered);
  const XQUrlOrigin from = XQUrlOrigin::of(answered ? answered : "");
  if (hopsDone == 0) {
    mFirstOrigin = from;
    mLeftFirstOrigin = false;
  }
  const XQUrlOrigin to = XQUrlOrigin::of(next);
  if (hopsDone >= kMaximumRedirects) {
    refusal = "Too many redirects (more than " + std::to_string(kMaximumRedirects) + ")";
    return false;
  }
  const std::string toText = to.valid() ? to.text() : std::string("an unreadable address");
  // Only an answer that came in the clear may send the request on in the clear: a plain HTTP
  // hop after it shows nothing that its own request did not.
  if (to.scheme != "https" && !(from.scheme == "http" && to.scheme == "http")) {
    refusal = "The redirect to " + toText + " was refused: a redirect must stay on HTTPS";
    return false;
  }
  // An answer that came over a connection checked against the pinned certificates leads only to
  // another such connection: no other host's trust takes over from the pins.
  if (mTrust.pinned && from.scheme == "https" && !(mClientRules && QuaroChatHTTPRequestManager::_isIp(to.host))) {
    refusal = "The redirect to " + toText + " was refused: a redirect must stay on the pinned certificates";
    return false;
  }
  // The caller's fields and body belong to the first request's origin, and only while the chain
  // stays there: a hop back to it after another host chose its path and query gets none.
  if (!(to == mFirstOrigin)) mLeftFirstOrigin = true;
  const bool sameOrigin = !mLeftFirstOrigin;
  const bool resendsBody = (status == 307 || status == 308) && mHasBody;
  if (!sameOrigin && resendsBody) {
    refusal = "The redirect to " + to.text() + " was refused: a request body is not sent on to another host";
    return false;
  }
  // 303, and 301 or 302 after a POST, continue as a GET without the body.
  const bool toGet = mHasBody && !resendsBody;
  if (toGet) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    mHasBody = false;
  } else if (resendsBody) {
    mBody.offset = 0;
    if (mBody.file && std::fseek(mBody.file, 0, SEEK_SET) != 0) {
      refusal = "The redirect was refused: the request body cannot be read again";
      return false;
    }
  }
  // Another host gets none of the caller's fields: they carry the user's token and secrets.
  applyHeaders(sameOrigin, !toGet);
  applyTrust(to.host);
  curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
  // The next hop starts with empty sinks.
  mReplyText.clear();
  mSinkChosen = false;
  mBodyBytes = 0;
  mLastCounter = -1;
  mBytesMoved = -1;
  return true;
}

void QuaroChatHTTPRequest::applyTrust(const std::string& host) {
  mTrust.pinned = mClientRules && QuaroChatHTTPRequestManager::_isIp(host);
  // A pinned certificate is trusted whatever name it holds.
  curl_easy_setopt(handle(mCurl), CURLOPT_SSL_VERIFYHOST, mTrust.pinned ? 0L : 2L);
}

QuaroChatHTTPResponse QuaroChatHTTPRequest::perform(std::chrono::milliseconds waitLimit) {
  CURL* curl = handle(mCurl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, mErrorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &QuaroChatHTTPRequest::onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  if (mHasBody) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &QuaroChatHTTPRequest::onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
  }
  // Progress calls also drive the idle limit.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &QuaroChatHTTPRequest::onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

  // libcurl's only time-outs are what is left of the caller's wait limit, so its time-out error
  // always means that the wait ran out, whichever hop was running.
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  CURLcode code = CURLE_OK;
  std::string refusal;
  for (int hops = 0;; ++hops) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const long limit = static_cast<long>(std::max<int64_t>(1, left.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit);
    mLastActivity = std::chrono::steady_clock::now();
    {
      SigpipeGuard guard;
      code = curl_easy_perform(curl);
    }
    if (code != CURLE_OK || !prepareRedirect(hops, refusal)) break;
  }

  QuaroChatHTTPResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
  std::string description;
  if (code == CURLE_ABORTED_BY_CALLBACK && mIdleExpired) {
    code = CURLE_OPERATION_TIMEDOUT;
    description = "The request timed out.";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    // The cancelled task still completes: with no HTTP reply its status is 0, so a JSON or body
    // request is logged as a curl line like any other request not answered with 200.
    response.waitExpired = true;
    discardDownloadFile();
    if (mFinish) mFinish(response);
    return response;
  } else if (code == CURLE_WRITE_ERROR && mExceededLimit > 0) {
    code = CURLE_FILESIZE_EXCEEDED;
    description = "The answer is larger than the limit of " + std::to_string(mExceededLimit) + " bytes";
  } else if (code == CURLE_WRITE_ERROR && mDownloadWriteError != 0) {
    description = fileWriteFailure(mDownloadWriteError);
  } else if (code == CURLE_OK && !refusal.empty()) {
    // The code of a redirect failure.
    code = CURLE_TOO_MANY_REDIRECTS;
    description = refusal;
  }
  if (code != CURLE_OK) {
    if (mBody.fileFailed) code = CURLE_READ_ERROR;
    QuaroChatHTTPError error;
    error.code = code;
    if (description.empty()) description = mErrorBuffer[0] ? mErrorBuffer : curl_easy_strerror(code);
    error.localizedDescription = description;
    response.error = std::move(error);
    discardDownloadFile();
  }
  const bool success = response.statusCode >= 200 && response.statusCode <= 299;
  if (mDownloadToFile && success && !response.error) {
    if (!mDownloadFile && !openDownloadFile()) {  // an empty body still makes its file
      response.error = QuaroChatHTTPError{CURLE_WRITE_ERROR, fileWriteFailure(mDownloadWriteError)};
    } else if (const int error = closeDownloadFile(); error != 0) {
      discardDownloadFile();
      response.error = QuaroChatHTTPError{CURLE_WRITE_ERROR, fileWriteFailure(error)};
    } else {
      response.text = mDownloadPath;
      mDownloadPath.clear();  // the file is the caller's now
    }
  } else if (!response.error && XQStringUtil::isValidUtf8(mReplyText)) {
    response.text = std::move(mReplyText);
  }
  if (mFinish) mFinish(response);
  return response;
}

}  // namespace tenvik
