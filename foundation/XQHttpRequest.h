#pragma once
// One blocking REST call of the core: a JSON request, a file upload or download, an upload of
// one part, or a crash-dump upload. The caller builds it, calls one sending operation, reads
// the status (or a negative code), the reply, the error description, the time spent and the
// method, and drops it. Every result reaches the HTTP failure monitor; a 401 reaches the API
// client first. Used by every manager that talks REST.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/QuaroChatHTTPRequest.h"
#include "foundation/XQAttributeValue.h"
#include "foundation/XQHttpRequestMonitorInterface.h"
#include "foundation/XQMap.h"
#include "foundation/XQVector.h"

namespace tenvik {

// Maps a libcurl error code |curlCode| onto the REST result codes: -1 bad request or local
// file problem, -2 other, -3 no network, -4 time-out, -5 host, name, redirect, authentication
// or TLS failure, -6 content decoding failure.
long translateCurlErrorCode(long curlCode);

class XQHttpRequest {
 public:
  using Progress = std::function<void(double total, double done)>;

  // Whether the HTTP |status| is a success (2xx).
  static bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

  // The wait limits of the sending operations and the time-out interval of a part upload.
  struct Limits {
    std::chrono::milliseconds jsonWait{std::chrono::seconds(60)};
    std::chrono::milliseconds fileWait{std::chrono::seconds(300)};
    std::chrono::milliseconds partTimeoutInterval{std::chrono::seconds(60)};
  };
  // Replaces the process-wide |limits| (tests shorten them).
  static void setLimits(const Limits& limits);
  static Limits limits();

  // The process-wide failure monitor; empty until the session manager makes one. Read and
  // replaced only through std::atomic_load and std::atomic_store: a client that starts replaces
  // it while the requests of another client finish. Never destroyed: a request that ends while
  // the process exits still tells it.
  static std::shared_ptr<XQHttpRequestMonitorInterface>& gHttpRequestMonitorPtr;

  // A REST call to |url| with the |headers| lines ("Name:value"), a JSON |body| (may be empty)
  // and an idle |timeout| in seconds.
  XQHttpRequest(const std::string& url, const XQVector<std::string>& headers,
                const XQMap<std::string, XQAttributeValue>& body, long timeout);
  // An upload or download of the file at |filePath|.
  XQHttpRequest(const std::string& url, const XQVector<std::string>& headers, const std::string& filePath,
                long timeout);
  // An upload of the file at |filePath| under the form's |fileName|.
  XQHttpRequest(const std::string& url, const XQVector<std::string>& headers, const std::string& filePath,
                const std::string& fileName, long timeout);
  virtual ~XQHttpRequest();
  XQHttpRequest(const XQHttpRequest&) = delete;
  XQHttpRequest& operator=(const XQHttpRequest&) = delete;

  // Sends the body as JSON with |method| (empty: "POST" when the body has members, else
  // "GET"), fills |response| with the reply text and returns the status or a negative code.
  long performWithMethod(std::string& response, const std::string& method);
  // performWithMethod with an empty method.
  long perform(std::string& response);
  // Uploads the file as a multipart form, fills |response|; |progress| gets (total, sent).
  long upload(std::string& response, const Progress& progress = [](double, double) {});
  // Downloads the URL into the file path; |progress| gets (total, received). A failed
  // download leaves the file path as it was.
  long download(const Progress& progress);
  // Uploads the first |partLength| bytes of |partData| as part |partNumber| (the first argument
  // is not read), fills |response|; |progress| gets (total, sent).
  long upload_in_parts(int, int partNumber, std::string& partData, long long partLength, std::string& response,
                       const Progress& progress);
  // Uploads the log or crash file at |filePath| with its four form values, fills |response|;
  // |progress| is never called.
  long uploadCrashDump(const std::string& crashUid, const std::string& installId, const std::string& requestId,
                       const std::string& filePath, const std::string& collectType, std::string& response,
                       const Progress& progress = [](double, double) {});

  // Sets the body text of performWithMethod: a non-empty text is sent unchanged in place of the
  // parameters' JSON; an empty text leaves the parameters as the body.
  void setBodyText(const std::string& text) { mBodyText = text; }
  const std::string& bodyText() const { return mBodyText; }

  // How far a download may run past the length its sender declared, and the cap of a download
  // whose length nobody declared.
  static constexpr int64_t kDeclaredLengthMarginBytes = 64 * 1024;
  static constexpr int64_t kUndeclaredDownloadBytes = int64_t{1} << 30;
  // The cap of a download whose sender declared |declaredBytes| (0 or less: nothing declared).
  static int64_t downloadCapFor(int64_t declaredBytes) {
    return declaredBytes > 0 ? declaredBytes + kDeclaredLengthMarginBytes : kUndeclaredDownloadBytes;
  }

  // The folder where a download's bytes land before they are moved to the request's file path.
  static std::string downloadStagingFolder();

  // Caps the file of a download at |bytes| after decompression (0: no cap); a longer body fails
  // the download with an error and leaves the file path as it was.
  void setMaximumDownloadBytes(int64_t bytes) { mMaximumDownloadBytes = bytes; }
  // Tells |written|, during a download, how many bytes of the answer are in the file it lands in
  // first (the body of an answer that is not 2xx is never written there), and 0 again when that
  // file is dropped.
  void setDownloadedBytesHandler(std::function<void(int64_t bytes)> written) { mDownloaded = std::move(written); }

  // Stores |n| as the retry count when it is positive; every operation still makes one attempt.
  void setRetryTimes(int n);
  std::string& getErrorDesc() { return mErrorDesc; }
  // Milliseconds the last operation took.
  int httpTimeSpent() { return mTimeSpent; }
  // The method the last operation used.
  std::string& httpMethod() { return mMethod; }

 private:

  std::map<std::string, std::string> headerFields(bool restrictAccess) const;
  // Turns a finished transfer |result| into the status, |response| and the error description;
  // |logError| writes the operation's "Rest Error" line (on a time-out only when |logTimeout|).
  long takeResult(const QuaroChatHTTPResponse& result, std::string& response, std::optional<std::string>& replyText,
                  const std::function<void(const std::string& error)>& logError, bool logTimeout);
  // Tells the API client of a 401 (with |replyText|), then the failure monitor of |status|.
  void finish(long status, const std::optional<std::string>& replyText);
  // The token of the request's "Authorization" header ("Bearer <token>"); empty without one.
  std::string bearerToken() const;
  // Logs, times and counts the result of a finished file upload of |filePath| sent with |fields|,
  // started at |start| / |startTag|; fills |response| and returns the status.
  long finishFileUpload(const QuaroChatHTTPResponse& result, std::string& response,
                        const std::map<std::string, std::string>& fields, const std::string& filePath,
                        std::chrono::steady_clock::time_point start, const timespec& startTag);

  std::string mUrl;
  std::string mFilePath;
  std::string mErrorDesc;
  std::string mFileName;
  XQVector<std::string> mHeaders;
  XQMap<std::string, XQAttributeValue> mBody;
  std::string mBodyText;
  long mTimeout = 0;
  int64_t mMaximumDownloadBytes = 0;
  std::function<void(int64_t bytes)> mDownloaded;
  int mRetryTimes = 1;
  int mTimeSpent = 0;
  std::string mMethod;
};

}  // namespace tenvik
