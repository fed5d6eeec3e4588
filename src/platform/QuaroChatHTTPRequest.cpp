/*
 * Runs one HTTP transfer on a libcurl easy handle and turns its outcome into a response. perform()
 * installs the callbacks and blocks; meanwhile onRead feeds the body from a prefix, a file and a
 * suffix, onWrite collects the reply in memory or in a temporary file, and onProgress reports one
 * observed counter. The callbacks share the object's state with perform(), which reads their
 * failure flags and buffers after libcurl returns. A finished download passes to the caller, while
 * an unfinished one is removed by discardDownloadFile().
 */
#include "src/platform/QuaroChatHTTPRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <curl/curl.h>
#include <openssl/rand.h>

namespace tenvik {
namespace {

// A new random (version 4) UUID in upper-case text form, as the platform's UUID text reads.
std::string newUuidText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
  // 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0x0F];
  }
  return text;
}

// Decodes each sequence to its code point instead of only checking the byte pattern, so overlong
// forms, surrogates and values above 0x10FFFF are refused too. Empty text is valid.
bool isValidUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t point;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80 for two bytes, and is refused; ED A0 80 decodes to 0xD800, a
    // surrogate, and is refused as well.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

CURL* handle(void* curl) { return static_cast<CURL*>(curl); }

}  // namespace

QuaroChatHTTPRequest::QuaroChatHTTPRequest(void* curl) : curl_(curl) {}

QuaroChatHTTPRequest::~QuaroChatHTTPRequest() {
  discardDownloadFile();
  if (body_.file) std::fclose(body_.file);
  curl_slist_free_all(static_cast<curl_slist*>(headerList_));
  curl_easy_cleanup(handle(curl_));
}

// Serves the body as one continuous stream in which body.offset is the position across all three
// parts. With a prefix of 100 bytes and a file of 1000, offset 1100 is the first suffix byte. One
// call may cross several parts; once the offset is past the suffix nothing is copied, and the
// returned 0 tells libcurl that the body has ended.
size_t QuaroChatHTTPRequest::onRead(char* buffer, size_t size, size_t count, void* self) {
  BodySource& body = static_cast<QuaroChatHTTPRequest*>(self)->body_;
  const size_t room = size * count;
  size_t written = 0;
  auto take = [&](const std::string& part, int64_t partStart) {
    // A part contributes only when the offset lies inside it, so take() can be called for parts
    // already sent or not yet reached without effect.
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
    // Limited both by the room left in the buffer and by the announced file size, so bytes
    // appended to the file later are not sent.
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

bool QuaroChatHTTPRequest::openDownloadFile() {
  downloadPath_ = temporaryFolder_ + "/" + newUuidText();
  // O_EXCL refuses a name that already exists instead of overwriting that file, and mode 0600
  // keeps the download private to the user.
  int fd = ::open(downloadPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // An empty path means there is no file to remove; keeping it would let discardDownloadFile()
    // unlink a file this request did not create.
    downloadPath_.clear();
    return false;
  }
  downloadFile_ = ::fdopen(fd, "wb");
  if (!downloadFile_) {
    ::close(fd);
    ::unlink(downloadPath_.c_str());
    downloadPath_.clear();
    return false;
  }
  return true;
}

// Closes and removes whatever download is still owned. Both members are cleared, so repeated calls
// do nothing, and a file already handed to the caller is untouched because perform() emptied the
// path.
void QuaroChatHTTPRequest::discardDownloadFile() {
  if (downloadFile_) {
    std::fclose(downloadFile_);
    downloadFile_ = nullptr;
  }
  if (!downloadPath_.empty()) {
    ::unlink(downloadPath_.c_str());
    downloadPath_.clear();
  }
}

size_t QuaroChatHTTPRequest::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<QuaroChatHTTPRequest*>(self);
  const size_t n = size * count;
  // The destination is chosen once, at the first body bytes, when the status is already known.
  // Only a 2xx reply goes to the file; an error reply to a download stays in replyText_ so that
  // the caller can read its message.
  if (!request->sinkChosen_) {
    request->sinkChosen_ = true;
    long status = 0;
    curl_easy_getinfo(handle(request->curl_), CURLINFO_RESPONSE_CODE, &status);
    if (request->downloadToFile_ && status >= 200 && status <= 299 && !request->openDownloadFile()) {
      request->downloadWriteFailed_ = true;
      return 0;  // libcurl ends the transfer with a write error
    }
  }
  if (request->downloadFile_) {
    if (std::fwrite(data, 1, n, request->downloadFile_) != n) {
      request->downloadWriteFailed_ = true;
      return 0;
    }
    return n;
  }
  request->replyText_.append(data, n);
  return n;
}

// Returns 0 in every case, since another value would make libcurl abort the transfer. lastCounter_
// filters out the calls libcurl makes without any movement of the counter.
int QuaroChatHTTPRequest::onProgress(void* self, int64_t downloadTotal, int64_t downloadNow, int64_t uploadTotal,
                                     int64_t uploadNow) {
  auto* request = static_cast<QuaroChatHTTPRequest*>(self);
  if (!request->progress_) return 0;
  // A progress call follows each change of the observed counter, as (total, done).
  if (request->counter_ == ObservedCounter::kBytesSent && uploadNow != request->lastCounter_) {
    request->lastCounter_ = uploadNow;
    // An unknown total arrives as 0. With 500 bytes moved, an upload then reports (500, 0),
    // whereas a download reports (500, 500).
    request->progress_(std::max(uploadTotal, uploadNow), uploadTotal != 0 ? uploadNow : 0);
  } else if (request->counter_ == ObservedCounter::kBytesReceived && downloadNow != request->lastCounter_) {
    request->lastCounter_ = downloadNow;
    request->progress_(std::max(downloadTotal, downloadNow), downloadNow);
  }
  return 0;
}

// Meant for one transfer: sinkChosen_, replyText_ and body_.offset are not reset here. A limit of
// zero or less becomes 1 ms, because libcurl reads a timeout of 0 as no limit.
QuaroChatHTTPResponse QuaroChatHTTPRequest::perform(std::chrono::milliseconds waitLimit) {
  CURL* curl = handle(curl_);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &QuaroChatHTTPRequest::onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  if (hasBody_) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &QuaroChatHTTPRequest::onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
  }
  if (progress_ && counter_ != ObservedCounter::kNone) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &QuaroChatHTTPRequest::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  }
  // The wait limit is the whole transfer's limit; idle limits were set by the manager.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, waitLimit.count())));

  const auto start = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(curl);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  QuaroChatHTTPResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
  // libcurl gives the same code for its idle limit as for the whole-transfer limit. The elapsed
  // time separates them: an idle stop after 10 s of a 60 s wait is an ordinary error, not an
  // expired wait.
  if (code == CURLE_OPERATION_TIMEDOUT && elapsed >= waitLimit) {
    response.waitExpired = true;
    discardDownloadFile();
    return response;  // a cancelled task reports nothing more
  }
  if (code != CURLE_OK) {
    // An abort from onRead would otherwise appear as a callback abort, hiding that the body file
    // was the cause.
    if (body_.fileFailed) code = CURLE_READ_ERROR;
    QuaroChatHTTPError error;
    error.code = code;
    error.localizedDescription = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code);
    response.error = std::move(error);
    discardDownloadFile();
  }
  const bool success = response.statusCode >= 200 && response.statusCode <= 299;
  if (downloadToFile_ && success && !response.error) {
    // When the file is opened here, the condition turns false and control continues to the flush
    // and close below, so an empty download takes the same path as a full one.
    if (!downloadFile_ && !openDownloadFile()) {  // an empty body still makes its file
      response.error = QuaroChatHTTPError{CURLE_WRITE_ERROR, "cannot create the temporary file"};
    } else if (std::fflush(downloadFile_) != 0 || std::fclose(downloadFile_) != 0) {
      downloadFile_ = nullptr;
      discardDownloadFile();
      response.error = QuaroChatHTTPError{CURLE_WRITE_ERROR, "cannot write the temporary file"};
    } else {
      downloadFile_ = nullptr;
      response.text = downloadPath_;
      downloadPath_.clear();  // the file is the caller's now
    }
  } else if (!response.error && isValidUtf8(replyText_)) {
    response.text = std::move(replyText_);
  }
  // Runs before perform() returns, for successes and errors alike, but not after an expired wait,
  // which returned earlier.
  if (finish_) finish_(response);
  return response;
}

}  // namespace tenvik
