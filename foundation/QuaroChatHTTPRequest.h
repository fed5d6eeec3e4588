#pragma once
// One HTTP transfer of the platform HTTP client: a libcurl easy handle with its header list,
// its request body source and its reply sink. QuaroChatHTTPRequestManager builds it; the core's
// REST requests (XQHttpRequest) run it on their own thread and read its response. A reply's
// body is capped after decompression, and redirects are followed here, one hop at a time:
// never from HTTPS down to plain HTTP nor away from the pinned certificates, and the caller's
// header fields only to the first request's origin.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "foundation/XQUrlOrigin.h"

namespace tenvik {

// A failure of the platform below HTTP: the libcurl code and its text.
struct QuaroChatHTTPError {
  int code = 0;  // a CURLcode
  std::string localizedDescription;
};

// What a finished transfer hands back: the HTTP status (0 when no HTTP reply came), the reply
// text (none when there was no body that is valid UTF-8; for a download answered 2xx, the path
// of a new temporary file holding the body), the platform error, and whether the caller's wait
// limit ran out (the transfer was then cancelled).
struct QuaroChatHTTPResponse {
  long statusCode = 0;
  std::optional<std::string> text;
  std::optional<QuaroChatHTTPError> error;
  bool waitExpired = false;
};

class QuaroChatHTTPRequest {
 public:
  // Progress as (total bytes, bytes done), total first.
  using ProgressHandler = std::function<void(int64_t total, int64_t done)>;
  // Told the bytes a download's file holds: after each write to it, and 0 when it is dropped.
  using FileBytesHandler = std::function<void(int64_t bytes)>;
  // Called once when the transfer has finished, before perform returns (used for the curl log).
  using FinishHandler = std::function<void(const QuaroChatHTTPResponse&)>;

  // Which certificates a TLS connection of this transfer trusts; decided for each hop by its host.
  struct TrustRule {
    bool pinned = false;             // host given as an IPv4 address: only the pinned files
    std::string certificateFolder;   // folder of the pinned DER files ("*.cer")
    std::string additionalAnchorsFile;  // PEM anchors added to the system store otherwise
  };

  // Which byte counter feeds the progress handler.
  enum class ObservedCounter { kNone, kBytesSent, kBytesReceived };

  ~QuaroChatHTTPRequest();
  QuaroChatHTTPRequest(const QuaroChatHTTPRequest&) = delete;
  QuaroChatHTTPRequest& operator=(const QuaroChatHTTPRequest&) = delete;

  // The most redirects one transfer follows; one more fails it.
  static constexpr int kMaximumRedirects = 16;

  // The description of a download that could not be written to its file for the system's
  // |error| (an errno value): a full disk says so.
  static std::string fileWriteFailure(int error);

  // Runs the transfer on the calling thread and returns its response; when |waitLimit| runs
  // out first the transfer is cancelled and the response says so. Progress calls happen on the
  // calling thread, all of them before this returns. Call it once.
  QuaroChatHTTPResponse perform(std::chrono::milliseconds waitLimit);

  // Caps the body of a download answered 2xx at |bytes| after decompression (0: no cap beyond
  // the reply limit of the text replies); a longer body fails the transfer and leaves no file.
  void setMaximumDownloadBytes(int64_t bytes) { mMaximumDownloadBytes = bytes; }
  // Tells |handler| what the download has written to its file so far (an answer that is not
  // 2xx is kept in memory, never written there). Called on the calling thread of perform.
  void setFileBytesHandler(FileBytesHandler handler) { mFileBytes = std::move(handler); }

 private:
  friend class QuaroChatHTTPRequestManager;

  // The request body: |prefix|, then |fileSize| bytes of |file| (when open), then |suffix|.
  struct BodySource {
    std::string prefix;
    std::FILE* file = nullptr;
    int64_t fileSize = 0;
    std::string suffix;
    int64_t offset = 0;  // bytes handed to libcurl so far
    bool fileFailed = false;
    int64_t size() const { return static_cast<int64_t>(prefix.size() + suffix.size()) + fileSize; }
  };

  explicit QuaroChatHTTPRequest(void* curl);

  static size_t onRead(char* buffer, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, int64_t downloadTotal, int64_t downloadNow, int64_t uploadTotal,
                        int64_t uploadNow);
  bool openDownloadFile();
  // Flushes and closes the temporary file; the errno of the failure, 0 when it was written.
  int closeDownloadFile();
  void discardDownloadFile();
  // Installs the header list: every field of mHeaderFields, or only the platform's own when
  // |callerFields| is false; without |bodyFields| the body's "Content-Type" and
  // "Content-Length" are left out. A download without the caller's "Accept-Encoding" asks for
  // no encoding.
  void applyHeaders(bool callerFields, bool bodyFields);
  // After a transfer answered with a redirect: prepares the next hop and returns true; false
  // when the answer stands (not a redirect, or no target); a refused redirect returns false
  // with |refusal| set.
  bool prepareRedirect(int hopsDone, std::string& refusal);
  // Decides the trust rule of the connections to |host|: with the client's certificate rules a
  // host given as an IPv4 address is checked against the pinned certificates only, whatever
  // name its certificate holds; any other host against the trust store and its name.
  void applyTrust(const std::string& host);

  void* mCurl;                    // CURL*, owned
  void* mHeaderList = nullptr;    // curl_slist*, owned
  std::map<std::string, std::string> mHeaderFields;  // the caller's fields, as sent on the first hop
  XQUrlOrigin mFirstOrigin;  // of the first hop's URL, once a redirect came
  // Once a hop went to another origin, the rest of the chain is that origin's choice: no later
  // hop gets the caller's fields, not even one back to the first origin.
  bool mLeftFirstOrigin = false;
  // Whether the client's certificate rules apply (pinned certificates for IPv4 hosts).
  bool mClientRules = false;
  BodySource mBody;
  bool mHasBody = false;
  ProgressHandler mProgress;
  ObservedCounter mCounter = ObservedCounter::kNone;
  int64_t mLastCounter = -1;
  // The platform's time-out interval is an idle limit: no byte moving for that long ends the
  // transfer with a time-out error. (libcurl's own time-out is the caller's wait limit.)
  std::chrono::milliseconds mIdleLimit{0};
  std::chrono::steady_clock::time_point mLastActivity;
  int64_t mBytesMoved = -1;
  bool mIdleExpired = false;
  FinishHandler mFinish;
  char mErrorBuffer[256] = {};
  TrustRule mTrust;

  // Reply sink: text in memory, or for a download answered 2xx a temporary file.
  bool mDownloadToFile = false;
  std::string mTemporaryFolder;
  std::string mReplyText;
  std::string mDownloadPath;
  std::FILE* mDownloadFile = nullptr;
  int mDownloadWriteError = 0;  // errno of the write to the temporary file that failed; 0 while none
  bool mSinkChosen = false;
  // Body caps after decompression: text replies (the client's setting) and downloaded files.
  int64_t mMaximumReplyBytes = 0;
  int64_t mMaximumDownloadBytes = 0;
  int64_t mBodyBytes = 0;
  FileBytesHandler mFileBytes;
  int64_t mExceededLimit = 0;  // the cap a too long body ran into; 0 while within
};

}  // namespace tenvik
