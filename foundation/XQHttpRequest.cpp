/*
 * Runs blocking REST calls through the shared request manager and reduces each outcome to one
 * number: a positive HTTP status or a negative code. A sending operation checks its input, splits
 * the header lines into fields, builds a request and blocks in its perform under one of the
 * process-wide wait limits. The JSON call and the uploads then pass the transfer to takeResult,
 * while download interprets it on its own because its reply may be a file. After that the time and
 * method are stored, and finish reports the status. Input refused up front returns -1 before any
 * of this, so neither the API client nor the monitor hears of it.
 */
#include "foundation/XQHttpRequest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/QuaroChatHTTPRequestManager.h"
#include "foundation/XQApiClientInterface.h"
#include "foundation/XQCollector.h"
#include "foundation/XQHttpLogRedactor.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonString.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"

namespace tenvik {

// The reference binds to a heap object that is not deleted here, so no static destructor takes the
// pointer away at exit.
std::shared_ptr<XQHttpRequestMonitorInterface>& XQHttpRequest::gHttpRequestMonitorPtr =
    *new std::shared_ptr<XQHttpRequestMonitorInterface>;

namespace {

using Clock = std::chrono::steady_clock;
using Manager = QuaroChatHTTPRequestManager;

// Guards gLimits. Readers and writers copy the whole struct under it, so nobody sees a mix of old
// and new waits.
std::mutex gLimitsMutex;
XQHttpRequest::Limits gLimits;

long fileSize(const std::string& path) { return static_cast<long>(XQPathUtil::fileSize(path)); }

// Keeps a missing reply distinguishable from an empty one in the log lines.
std::string orNull(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

// Writes the line exactly as given. Masking is up to the callers, which pass URLs, headers and
// bodies through XQHttpLogRedactor while building it.
void writeSdkLog(const std::string& line) { XQLog::getInstance(0)->getLogStream() << line; }

// The member "error_description" of a failed reply that is a JSON object with members; empty
// when the member is missing or not a string, none when the reply is no such object.
std::optional<std::string> errorDescriptionOf(const std::string& reply) {
  rapidjson::Document document;
  // The two kinds of nothing differ for the callers: {} gives none and leaves mErrorDesc as it
  // was, while {"code":5} gives an empty string that overwrites it.
  if (!XQJsonReader::parse(reply, document) || !document.IsObject() || document.MemberCount() == 0) return std::nullopt;
  return XQJsonReader::stringMember(document, "error_description").value_or(std::string());
}

// Serves only the "Rest Error" line; the request itself is built from the document, not from this
// text.
std::string compactJson(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Adds |value| to |object| as member |key| by its kind; kinds JSON cannot carry are left out.
void addMember(rapidjson::Document& object, const std::string& key, const XQAttributeValue& value) {
  // Everything added below is allocated from the object's own pool, so it lives as long as the
  // object and not as long as the local copies here.
  auto& allocator = object.GetAllocator();
  rapidjson::Value member;
  if (value.is<std::string>()) {
    // The text is a local that ends with this branch, so SetString gets the allocator and copies
    // it. The explicit size keeps zero bytes inside the text.
    const std::string text = value.value<std::string>();
    member.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
  } else if (value.is<long long>()) {
    member.SetInt64(value.value<long long>());
  } else if (value.is<int>()) {
    member.SetInt(value.value<int>());
  } else if (value.is<unsigned int>()) {
    member.SetUint(value.value<unsigned int>());
  } else if (value.is<float>() || value.is<double>()) {
    const double number = value.is<float>() ? static_cast<double>(value.value<float>()) : value.value<double>();
    // RapidJSON's writer stops at NaN or infinity by default, which would cut the whole body
    // short; dropping one member keeps the rest valid.
    if (!std::isfinite(number)) return;  // JSON has no form for it
    member.SetDouble(number);
  } else if (value.is<bool>()) {
    member.SetBool(value.value<bool>());
  } else if (value.is<XQJsonString>()) {
    const std::string text = value.value<XQJsonString>().get();
    // JSON text is nested as a value, not quoted as a string: {"a":1} under the key k becomes
    // {"k":{"a":1}}. A text that does not parse drops the member without an error.
    rapidjson::Document parsed(&allocator);
    if (!XQJsonReader::parse(text, parsed)) return;
    member.CopyFrom(parsed, allocator);
  } else if (value.is<std::vector<std::string>>()) {
    // Set before the loop, so an empty vector is sent as [] and is not left as null.
    member.SetArray();
    for (const std::string& item : value.value<std::vector<std::string>>()) {
      member.PushBack(rapidjson::Value(item.data(), static_cast<rapidjson::SizeType>(item.size()), allocator), allocator);
    }
  } else {
    return;
  }
  // AddMember moves the value in and does not look for an equal key, so keys must already be
  // unique when they arrive here.
  object.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator), member,
                   allocator);
}

// Moves the downloaded |from| onto |to| in one step, so |to| holds either what it held before
// or the whole download, never a part. Across file systems the copy goes to a hidden file
// beside |to| first. Returns 0, or the errno of the step that failed.
int moveIntoPlace(const std::string& from, const std::string& to) {
  const std::string folder = XQPathUtil::filePath(to);
  // Cleared so that a failure which sets no errno is reported as EIO and not as a leftover from
  // some earlier call.
  errno = 0;
  if (!folder.empty() && !XQPathUtil::isDirectory(folder) && !XQPathUtil::makeDirTree(folder)) {
    return errno != 0 ? errno : EIO;
  }
  // Within one file system rename replaces the target atomically, which covers the usual case
  // without copying.
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  // Only a move across file systems is worth a copy; any other failure is final and leaves both
  // files untouched.
  if (errno != EXDEV) return errno;
  // Staging beside the target puts both on one file system, so the last step can again be an
  // atomic rename. For the folder /data and the name a.zip this is /data/.a.zip.download.
  const std::string staging = (folder.empty() ? "" : folder + "/") + "." + XQPathUtil::lastPathComponent(to) + ".download";
  errno = 0;
  // The rename runs only after a complete copy, so a copy that fails halfway never reaches the
  // target.
  if (XQPathUtil::copyFile(from, staging) && ::rename(staging.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    // The target is complete at this point, so a source that could not be removed does not turn
    // the move into a failure.
    return 0;
  }
  // Saved before the cleanup below, because unlink may overwrite errno.
  const int error = errno != 0 ? errno : EIO;
  ::unlink(staging.c_str());
  return error;
}

// An empty callback becomes a null handler, since calling an empty std::function would throw.
// Otherwise the callback is captured by value, and the handler does not depend on the caller's
// object.
Manager::ProgressHandler progressOf(const XQHttpRequest::Progress& progress) {
  if (!progress) return nullptr;
  return [progress](int64_t total, int64_t done) { progress(static_cast<double>(total), static_cast<double>(done)); };
}

// Uses the steady clock, so a change of the system time during a call cannot distort the result.
int millisecondsSince(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Takes the end time at the moment of the call, so it has to be called once the transfer is over.
XQTimeTag timeTag(timespec start) { return XQTimeTag{start, XQTimeTag::now()}; }

}  // namespace

// Call this only with a real error: CURLE_OK has no case of its own and would come out as -2. All
// results are negative, so they cannot be confused with an HTTP status.
long translateCurlErrorCode(long curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    // The same -4 that takeResult and download return when the wait limit of perform runs out
    // first, so callers handle both kinds of time-out alike.
    case CURLE_OPERATION_TIMEDOUT:
      return -4;
    // Cannot connect, connection lost.
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_NO_CONNECTION_AVAILABLE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_UNRECOVERABLE_POLL:
    case CURLE_INTERFACE_FAILED:
      return -3;
    // Host or name lookup, redirects, authentication, TLS and certificates.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_PROXY:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return -5;
    // Bad or unsupported URL, unavailable resource, local file problems.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_NOT_BUILT_IN:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_FILESIZE_EXCEEDED:
      return -1;
    // The reply's content could not be decoded.
    case CURLE_BAD_CONTENT_ENCODING:
      return -6;
    default:  // among them cancelled, bad server reply, out of memory
      return -2;
  }
}

// Affects operations that read the limits afterwards; a wait already running keeps the value it
// was started with.
void XQHttpRequest::setLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lock(gLimitsMutex);
  gLimits = limits;
}

// Returns a copy, so the caller can use the values after the lock is released.
XQHttpRequest::Limits XQHttpRequest::limits() {
  std::lock_guard<std::mutex> lock(gLimitsMutex);
  return gLimits;
}

// Leaves mFilePath empty, so upload and download on such a request return -1 at once.
XQHttpRequest::XQHttpRequest(const std::string& url, const XQVector<std::string>& headers,
                             const XQMap<std::string, XQAttributeValue>& body, long timeout)
    : mUrl(url), mHeaders(headers), mBody(body), mTimeout(timeout) {}

XQHttpRequest::XQHttpRequest(const std::string& url, const XQVector<std::string>& headers,
                             const std::string& filePath, long timeout)
    : mUrl(url), mFilePath(filePath), mHeaders(headers), mTimeout(timeout) {}

XQHttpRequest::XQHttpRequest(const std::string& url, const XQVector<std::string>& headers,
                             const std::string& filePath, const std::string& fileName, long timeout)
    : mUrl(url), mFilePath(filePath), mFileName(fileName), mHeaders(headers), mTimeout(timeout) {}

XQHttpRequest::~XQHttpRequest() = default;

// Zero and negative counts are ignored and leave the earlier value, which is 1 at first.
void XQHttpRequest::setRetryTimes(int n) {
  if (n > 0) mRetryTimes = n;
}

// Turns the "Name:value" lines into a map. Lines without a colon, or with an empty name or value,
// are skipped. When a name repeats, the last line wins; names that differ in case stay separate
// entries.
std::map<std::string, std::string> XQHttpRequest::headerFields(bool restrictAccess) const {
  std::map<std::string, std::string> fields;
  mHeaders.runLocked([&] {
    for (const std::string& line : mHeaders) {
      // Only the first colon splits, so a value may contain more of them: "Host:a:80" gives "Host"
      // and "a:80".
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Name and value exactly as written: nothing is trimmed.
      std::string name = line.substr(0, colon);
      // "Authorization: Bearer abc" therefore yields a value with a leading space, which
      // bearerToken has to skip.
      std::string value = line.substr(colon + 1);
      if (!name.empty() && !value.empty()) fields[std::move(name)] = std::move(value);
    }
  });
  // Set after the loop, so it replaces a value that the caller's own lines gave for this name.
  if (restrictAccess) fields["restrict-access"] = "true";
  return fields;
}

// Reads the token back from the header lines, so it is the one this request carried. The header
// name and the "Bearer " prefix must match exactly, including case.
std::string XQHttpRequest::bearerToken() const {
  const auto fields = headerFields(false);
  const auto authorization = fields.find("Authorization");
  if (authorization == fields.end()) return {};
  std::string value = authorization->second;
  // For a value of spaces alone the search returns npos, the whole text is erased, and the prefix
  // test below then returns an empty token.
  value.erase(0, value.find_first_not_of(' '));
  constexpr char kBearer[] = "Bearer ";
  // sizeof counts the terminating zero, hence the minus one: the prefix is 7 characters long, and
  // " Bearer abc" ends up as "abc".
  if (value.compare(0, sizeof(kBearer) - 1, kBearer) != 0) return {};
  return value.substr(sizeof(kBearer) - 1);
}

// Expects the final status, after transfer errors were translated. A 401 whose transfer then
// failed arrives as a negative code and is not reported as a refused token.
void XQHttpRequest::finish(long status, const std::optional<std::string>& replyText) {
  if (status == 401) {
    if (XQApiClientInterface* client = XQApiClientInterface::shared()) {
      client->notifyTokenRefused(replyText, bearerToken());
    }
  }
  // The loaded copy shares ownership, so the monitor stays alive through this call even if another
  // thread replaces the global pointer meanwhile.
  if (auto monitor = std::atomic_load(&gHttpRequestMonitorPtr)) monitor->addHttpRequestResult(status);
}

// Judges the transfer in rising order of priority: first the HTTP status, then the description in
// the server's reply, and last a transport error, which overrides both.
long XQHttpRequest::takeResult(const QuaroChatHTTPResponse& result, std::string& response,
                               std::optional<std::string>& replyText,
                               const std::function<void(const std::string& error)>& logError, bool logTimeout) {
  // After an expired wait the rest of the result is not looked at: response and replyText keep
  // what they held before.
  if (result.waitExpired) {
    mErrorDesc = "timeout";
    if (logTimeout) logError("Timeout");
    return -4;
  }
  // A result without an HTTP status, such as the default one used when no request could be made,
  // starts as -2.
  long status = result.statusCode > 0 ? result.statusCode : -2;
  // Must be filled before logError runs, because the callers' lambdas hold this variable by
  // reference and print it.
  replyText = result.text;
  if (replyText) {
    response = *replyText;
    if (status >= 300) {
      if (auto description = errorDescriptionOf(*replyText)) mErrorDesc = *description;
    }
  }
  // A transport error wins even over a good status: a 200 whose connection broke off with
  // CURLE_RECV_ERROR returns -3, while response still holds any text that arrived.
  if (result.error) {
    logError(result.error->localizedDescription);
    mErrorDesc = result.error->localizedDescription;
    status = translateCurlErrorCode(result.error->code);
  }
  return status;
}

long XQHttpRequest::perform(std::string& response) { return performWithMethod(response, ""); }

long XQHttpRequest::performWithMethod(std::string& response, const std::string& method) {
  if (mUrl.empty()) return -1;
  const auto fields = headerFields(false);
  rapidjson::Document parameters(rapidjson::kObjectType);
  mBody.runLocked([&] {
    for (const auto& [key, value] : mBody) addMember(parameters, key, value);
  });
  // A body text, when set, is sent byte for byte as it stands in place of the parameters' JSON.
  const std::string rawBody = mBodyText;
  const auto start = Clock::now();
  // A body, as parameters or as a text, goes with "POST" unless a method is given.
  const std::string sent =
      !method.empty() ? method : (parameters.MemberCount() > 0 || !rawBody.empty() ? "POST" : "");

  // Declared ahead of the lambda that captures it; takeResult fills it before that lambda reads
  // it.
  std::optional<std::string> replyText;
  auto request = rawBody.empty() ? Manager::sharedManager().httpRequestWithURL(mUrl, sent, fields, parameters,
                                                                               static_cast<double>(mTimeout))
                                 : Manager::sharedManager().httpRequestWithURL(mUrl, sent, fields, rawBody,
                                                                               static_cast<double>(mTimeout));
  // The wait limit is separate from mTimeout, which was handed to the request itself, so whichever
  // runs out first ends the call with -4.
  const QuaroChatHTTPResponse result = request ? request->perform(limits().jsonWait) : QuaroChatHTTPResponse{};
  const auto logError = [&](const std::string& error) {
    writeSdkLog("Rest Error:{\nurl:" + XQHttpLogRedactor::url(mUrl) + "\nmethod:" + (sent.empty() ? "(null)" : sent) +
                "\nheaders:" + XQHttpLogRedactor::headers(fields) +
                "\nparameters:" + XQHttpLogRedactor::body(rawBody.empty() ? compactJson(parameters) : rawBody) +
                "\nresponse:" + XQHttpLogRedactor::body(orNull(replyText)) + "\nerror:" + error + "\n}");
  };
  const long status = takeResult(result, response, replyText, logError, true);
  mTimeSpent = millisecondsSince(start);
  // The log line shows "(null)" for a method nobody chose, but callers read the effective one,
  // GET.
  mMethod = sent.empty() ? "GET" : sent;
  finish(status, replyText);
  return status;
}

long XQHttpRequest::upload(std::string& response, const Progress& progress) {
  if (mUrl.empty() || mFilePath.empty() || !XQPathUtil::isFileExist(mFilePath)) return -1;
  const auto fields = headerFields(true);
  // Two clocks are started: this tag goes to the collector's timing record, the steady clock below
  // gives mTimeSpent.
  const timespec startTag = XQTimeTag::now();
  const auto start = Clock::now();
  auto request = Manager::sharedManager().httpUploadRequestWithURL(mUrl, mFilePath, mFileName, fields,
                                                                   static_cast<double>(mTimeout), progressOf(progress));
  if (!request) {
    // The file exists but cannot be read: nothing can be sent, and waiting would change nothing.
    mErrorDesc = "cannot read the file to upload";
    return -1;
  }
  const QuaroChatHTTPResponse result = request->perform(limits().fileWait);
  request.reset();  // no progress call after this point
  return finishFileUpload(result, response, fields, mFilePath, start, startTag);
}

std::string XQHttpRequest::downloadStagingFolder() {
  return Manager::sharedManager().temporaryFolder();
}

// Does not use takeResult, because result.text has two meanings here: after a 2xx status it is the
// path of a temporary file, otherwise it is the server's reply text.
long XQHttpRequest::download(const Progress& progress) {
  if (mUrl.empty() || mFilePath.empty()) return -1;
  const auto fields = headerFields(false);
  const timespec startTag = XQTimeTag::now();
  const auto start = Clock::now();
  auto request = Manager::sharedManager().httpDownloadRequestWithURL(mUrl, fields, static_cast<double>(mTimeout),
                                                                     progressOf(progress));
  // The cap and the byte handler have to be in place before perform starts the transfer.
  if (request) {
    request->setMaximumDownloadBytes(mMaximumDownloadBytes);
    request->setFileBytesHandler(mDownloaded);
  }
  const QuaroChatHTTPResponse result = request ? request->perform(limits().fileWait) : QuaroChatHTTPResponse{};
  request.reset();

  long status = -2;
  std::optional<std::string> replyText;
  const std::string url = XQHttpLogRedactor::url(mUrl);
  const std::string headers = XQHttpLogRedactor::headers(fields);
  if (result.waitExpired) {
    status = -4;
    mErrorDesc = "timeout";
    writeSdkLog("Rest Error:{\nurl:" + url + "\nheaders:" + headers + "\nerror:Timeout\n}");
  } else {
    if (result.statusCode > 0) status = result.statusCode;
    const bool success = status >= 200 && status <= 299;
    if (success && result.text) {
      // The body waits in a temporary file of the platform client.
      if (const int error = moveIntoPlace(*result.text, mFilePath); error == 0) {
        // Any 2xx status whose file was moved into place is returned as plain 200, so a 206 comes
        // back as 200.
        status = 200;
      } else {
        ::unlink(result.text->c_str());
        // The server answered well but the file is not where the caller wants it, so the 2xx
        // status must not be returned.
        status = -2;
        mErrorDesc = QuaroChatHTTPRequest::fileWriteFailure(error);
        writeSdkLog("Rest Error:{\nurl:" + url + "\nheaders:" + headers + "\nerror:Move file failed: " + mErrorDesc +
                    "\n}");
      }
    } else {
      // Set only on this path, so a temporary file path is never handed to finish or parsed as an
      // error reply.
      replyText = result.text;
    }
    if (result.error) {
      writeSdkLog("Rest Error:{\nurl:" + url + "\nheaders:" + headers +
                  "\nresponse:" + XQHttpLogRedactor::body(orNull(result.text)) +
                  "\nerror:" + result.error->localizedDescription + "\n}");
      // A transfer that failed after a 2xx status line is a failure, not a success.
      mErrorDesc = result.error->localizedDescription;
      status = translateCurlErrorCode(result.error->code);
    } else if (status != 200 && status >= 300 && replyText) {
      if (auto description = errorDescriptionOf(*replyText)) mErrorDesc = *description;
    }
  }
  mTimeSpent = millisecondsSince(start);
  mMethod = "GET";
  // The timing line is a log line like the others: credentials in the URL stay out of it.
  XQCollector::collectDownloadFileTime(timeTag(startTag), fileSize(mFilePath), url);
  finish(status, replyText);
  return status;
}

long XQHttpRequest::upload_in_parts(int, int partNumber, std::string& partData, long long partLength,
                                    std::string& response, const Progress& progress) {
  if (mUrl.empty()) return -1;
  const auto fields = headerFields(true);
  const timespec startTag = XQTimeTag::now();
  const auto start = Clock::now();
  // Clamped before the cast, since a negative length would turn into a huge size_t. With 4 bytes
  // of data, a length of 10 gives 4 and a length of -1 gives 0.
  const size_t length = static_cast<size_t>(std::clamp<long long>(partLength, 0, static_cast<long long>(partData.size())));
  // One copy serves both the part's time-out interval and the wait, so a concurrent setLimits
  // cannot mix old and new values.
  const Limits current = limits();
  // Lives outside the block because the request is destroyed inside it. If no request is made, it
  // stays at its default and takeResult yields -2.
  QuaroChatHTTPResponse result;
  {
    // The part's copy and every platform object made for it go before this returns.
    auto request = Manager::sharedManager().httpUploadPartFileWithURL(
        mUrl, partNumber, partData.substr(0, length), fields,
        std::chrono::duration<double>(current.partTimeoutInterval).count(), progressOf(progress));
    if (request) result = request->perform(current.fileWait);
  }

  std::optional<std::string> replyText;
  const auto logError = [&](const std::string& error) {
    writeSdkLog("Rest Error:{\nurl:" + XQHttpLogRedactor::url(mUrl) + "\nmethod:PUT\nheaders:" +
                XQHttpLogRedactor::headers(fields) + "\nresponse:" + XQHttpLogRedactor::body(orNull(replyText)) +
                "\nerror:" + error + "\n}");
  };
  // With false, a part whose wait expired still sets the description and returns -4 but writes no
  // log line.
  const long status = takeResult(result, response, replyText, logError, false);
  mTimeSpent = millisecondsSince(start);
  mMethod = "PUT";
  XQCollector::collectUploadFileTime(timeTag(startTag), fileSize(mFilePath), mFilePath);
  finish(status, replyText);
  return status;
}

// Sends the file named by the argument, so the request's own mFilePath may be empty; the progress
// callback is ignored.
long XQHttpRequest::uploadCrashDump(const std::string& crashUid, const std::string& installId,
                                    const std::string& requestId, const std::string& filePath,
                                    const std::string& collectType, std::string& response, const Progress&) {
  if (mUrl.empty() || !XQPathUtil::isFileExist(filePath)) return -1;
  const auto fields = headerFields(false);  // only for the logs: the log upload sends none of them
  const timespec startTag = XQTimeTag::now();
  const auto start = Clock::now();
  auto request = Manager::sharedManager().uploadLogFileWithInstallId(installId, requestId, collectType, crashUid,
                                                                     filePath, mUrl);
  if (!request) {
    mErrorDesc = "cannot read the file to upload";
    return -1;
  }
  const QuaroChatHTTPResponse result = request->perform(limits().fileWait);
  request.reset();
  return finishFileUpload(result, response, fields, filePath, start, startTag);
}

// The common end of both file uploads. The caller must have finished perform and passes the two
// start times it took before building the request, so the measured time covers the whole transfer.
long XQHttpRequest::finishFileUpload(const QuaroChatHTTPResponse& result, std::string& response,
                                     const std::map<std::string, std::string>& fields, const std::string& filePath,
                                     std::chrono::steady_clock::time_point start, const timespec& startTag) {
  std::optional<std::string> replyText;
  const auto logError = [&](const std::string& error) {
    writeSdkLog("Rest Error:{\nurl:" + XQHttpLogRedactor::url(mUrl) + "\nmethod:POST\nheaders:" +
                XQHttpLogRedactor::headers(fields) + "\nfilePath:" + filePath +
                "\nresponse:" + XQHttpLogRedactor::body(orNull(replyText)) + "\nerror:" + error + "\n}");
  };
  const long status = takeResult(result, response, replyText, logError, true);
  mTimeSpent = millisecondsSince(start);
  mMethod = "POST";
  // Both uploads time the request's own file, whichever file the crash-dump upload sent.
  XQCollector::collectUploadFileTime(timeTag(startTag), fileSize(mFilePath), mFilePath);
  finish(status, replyText);
  return status;
}

}  // namespace tenvik
