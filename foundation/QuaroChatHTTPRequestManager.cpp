/*
 * Builds HTTP transfers that are ready to run. A factory method takes a request from newRequest,
 * which creates the libcurl handle and sets its protocols, certificate rules and idle limit, then
 * adds the time-out, the header fields, the body and the method; the caller runs the result with
 * perform. The body has to be complete before setMethod, because that is where its size is told to
 * libcurl. Settings are copied under the mutex while a request is built, so a later setSettings
 * reaches only requests built after it. A null result means that libcurl gave no handle or that
 * the file to upload could not be opened.
 */
#include "foundation/QuaroChatHTTPRequestManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQApiClientInterface.h"
#include "foundation/XQHttpLogRedactor.h"
#include "foundation/XQLog.h"

namespace tenvik {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Returns the text after the last dot of the last path component, without the dot: "a/x.tar.gz"
// gives "gz". A dot in a folder name does not count ("v1.2/file" gives nothing), nor does one that
// ends the path ("file.").
std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
  if (dot == (slash == std::string::npos ? 0 : slash + 1)) return {};  // ".profile" has no extension
  return path.substr(dot + 1);
}

// A path that ends in a slash gives an empty string.
std::string lastPathComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// |name| as the quoted filename of a form part: a line break or a double quote would end the
// part header early, so they go percent-encoded, as browsers send them.
std::string formFileName(const std::string& name) {
  // Only these three characters change, so a"b becomes a%22b. A percent sign already in the name
  // passes as it is, which means the result cannot be decoded back without doubt.
  std::string quoted;
  for (const char c : name) {
    if (c == '\r') {
      quoted += "%0D";
    } else if (c == '\n') {
      quoted += "%0A";
    } else if (c == '"') {
      quoted += "%22";
    } else {
      quoted += c;
    }
  }
  return quoted;
}

// Reads the Linux link to the running program. When the link cannot be read the answer is ".", so
// paths built on it are then relative to the working directory.
std::string executableFolder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().string();
}

// Opens |path| for the body of an upload; false when it is not a readable regular file.
bool openBodyFile(const std::string& path, std::FILE*& file, int64_t& size) {
  // On success the caller owns the open file and must close it or hand it on. The type and size
  // are read from the open descriptor, not the path, so they belong to the very file that will be
  // sent even if the path is replaced meanwhile. fopen alone is not enough, as on Linux it also
  // opens a folder for reading.
  file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(file);
    file = nullptr;
    return false;
  }
  size = static_cast<int64_t>(info.st_size);
  return true;
}

// Gives an empty string when the URL does not parse. The part returned by curl_url_get is a
// separate allocation, so it is copied and released here.
std::string hostOf(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string host;
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return host;
}

// Loads the pinned DER certificates of |folder| ("*.cer", the extension as written) into a new
// store; an empty store, when there are none, lets no server through.
X509_STORE* pinnedStore(const std::string& folder) {
  X509_STORE* store = X509_STORE_new();
  // With an error code the iterator's constructor does not throw for a missing or unreadable
  // folder; the loop then has no entries and the store stays empty.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".cer") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!cert) continue;  // not a DER certificate: skipped
    // The store takes its own reference to the certificate, so the one made by d2i_X509 has to be
    // released here or it would leak.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // A pinned certificate may be an intermediate; it then ends the chain on its own.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// libcurl calls this when it sets up the TLS context of a new connection, before the handshake. It
// therefore sees the trust rule as it stands at that moment, including one decided anew for a
// redirect's host.
CURLcode configureTls(CURL*, void* sslContext, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  const auto* trust = static_cast<const QuaroChatHTTPRequest::TrustRule*>(data);
  if (trust->pinned) {
    // The context takes ownership of the new store and frees the one it had. The system's anchors
    // are thus replaced, not extended, and only the pinned files can end a chain.
    SSL_CTX_set_cert_store(ctx, pinnedStore(trust->certificateFolder));
  } else if (!trust->additionalAnchorsFile.empty()) {
    X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), trust->additionalAnchorsFile.c_str());
  }
  return CURLE_OK;
}

std::string compactJson(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::chrono::milliseconds secondsToMilliseconds(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 1e9) * 1000.0));
}

}  // namespace

// Both clients are never destroyed: a worker thread still building a request while the process
// exits reads their settings after the static destructors have run.
QuaroChatHTTPRequestManager& QuaroChatHTTPRequestManager::sharedManager() {
  static QuaroChatHTTPRequestManager& manager = *new QuaroChatHTTPRequestManager;
  return manager;
}

// A second instance with settings of its own: setSettings on one manager does not touch the other.
QuaroChatHTTPRequestManager& QuaroChatHTTPRequestManager::useProxyManager() {
  static QuaroChatHTTPRequestManager& manager = *new QuaroChatHTTPRequestManager;
  return manager;
}

QuaroChatHTTPRequestManager::QuaroChatHTTPRequestManager() {
  // libcurl counts these calls, so the one made by the second manager does no harm.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  XQApiClientInterface* client = XQApiClientInterface::shared();
  // The version is read once, when the manager is first used. If there is no client at that
  // moment, the text ends after the space.
  mUserAgent = "Tenvik-SDK(iOS) " + (client ? client->version() : std::string());
}

void QuaroChatHTTPRequestManager::setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSettings = settings;
}

// Returns a copy, so a caller can go on reading it without the lock while another thread replaces
// the settings.
QuaroChatHTTPRequestManager::Settings QuaroChatHTTPRequestManager::settings() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSettings;
}

// Without a configured folder this asks the standard library, which throws when the system's
// temporary folder does not exist.
std::string QuaroChatHTTPRequestManager::temporaryFolder() const {
  const Settings current = settings();
  return current.temporaryFolder.empty() ? std::filesystem::temp_directory_path().string() : current.temporaryFolder;
}

// Does the part shared by all factories. |clientSession| chooses three things together: whether
// the client's certificate rules apply, whether the client's user agent is sent, and which of the
// two configured idle limits is the default. Method, header fields and body are still unset on
// return.
std::unique_ptr<QuaroChatHTTPRequest> QuaroChatHTTPRequestManager::newRequest(const std::string& url,
                                                                            bool clientSession) {
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  std::unique_ptr<QuaroChatHTTPRequest> request(new QuaroChatHTTPRequest(curl));
  const Settings current = settings();
  request->mTemporaryFolder = temporaryFolder();

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Requests run on threads of their own, and libcurl's signal-based time-outs are not fit for a
  // process with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  request->mMaximumReplyBytes = current.maximumReplyBytes;
  // Turns off libcurl's cache of the CA store. configureTls may add anchors to a connection's
  // store, and a cached store would carry them into later connections of this handle.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);

  // Every HTTPS host is verified. A host given by name must present a certificate for that
  // name that chains to the system's store; a host given as an IPv4 address must chain to one
  // of the pinned certificates, whatever names the certificate holds.
  // The rule is decided again for every redirect's host.
  auto& trust = request->mTrust;
  trust.certificateFolder =
      current.certificateFolder.empty() ? executableFolder() + "/sorvane_certs" : current.certificateFolder;
  trust.additionalAnchorsFile = current.additionalTrustAnchorsFile;
  // Has to be set before applyTrust below, whose decision depends on it.
  request->mClientRules = clientSession;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  request->applyTrust(hostOf(url));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &configureTls);
  // libcurl keeps only this pointer. It points into the request itself, which is neither copied
  // nor moved, so it stays valid as long as the request and shows later changes of the rule.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &trust);
  // The request follows redirects itself, hop by hop (never down from HTTPS, never away from the
  // pinned certificates, the caller's fields only to the same origin).
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);

  if (clientSession) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, mUserAgent.c_str());
    setTimeoutInterval(*request, current.sessionTimeoutInterval);
  } else {
    setTimeoutInterval(*request, current.sharedTimeoutInterval);
  }
  return request;
}

// An interval of zero or less changes nothing. newRequest sets the configured default first and a
// factory then passes the caller's value: 0 keeps the default, 5000 ms replaces it.
void QuaroChatHTTPRequestManager::setTimeoutInterval(QuaroChatHTTPRequest& request,
                                                     std::chrono::milliseconds interval) const {
  if (interval.count() > 0) request.mIdleLimit = interval;
}

// Replaces the whole set of fields; it does not add to an earlier one. A field that cannot be sent
// is left out without an error. A colon is refused in a name, where it would end the name early,
// but is fine in a value such as "10:30".
void QuaroChatHTTPRequestManager::setHeaders(QuaroChatHTTPRequest& request, const HeaderFields& headers) {
  request.mHeaderFields.clear();
  for (const auto& [name, value] : headers) {
    // A field that would break the header block (line breaks, NUL) is not sent.
    if (name.empty() || name.find_first_of(":\r\n" + std::string(1, '\0')) != std::string::npos ||
        value.find_first_of("\r\n" + std::string(1, '\0')) != std::string::npos) {
      continue;
    }
    request.mHeaderFields.emplace(name, value);
  }
  request.applyHeaders(true, true);
}

// Call it after the body's prefix, file size and suffix are final, since the length given to
// libcurl is taken here. Method names are compared as written, in capitals.
void QuaroChatHTTPRequestManager::setMethod(QuaroChatHTTPRequest& request, const std::string& method,
                                            bool withBody) {
  CURL* curl = static_cast<CURL*>(request.mCurl);
  const std::string name = method.empty() ? "GET" : method;
  // POST, PUT and PATCH count as having a body even when it is empty, and are then sent with
  // length 0. Other methods get one only when |withBody| says so, for example a DELETE with JSON.
  request.mHasBody = withBody || name == "POST" || name == "PUT" || name == "PATCH";
  if (request.mHasBody) {
    // CURLOPT_POST makes libcurl send a body; CURLOPT_CUSTOMREQUEST then changes only the word in
    // the request line. A PUT is thus a POST transfer under another name.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.mBody.size()));
    if (name != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, name.c_str());
  } else if (name == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST would not do: libcurl would still expect the reply
    // body that its headers announce, and wait for it.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (name != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, name.c_str());
  }
}

std::unique_ptr<QuaroChatHTTPRequest> QuaroChatHTTPRequestManager::httpRequestWithURL(
    const std::string& url, const std::string& method, const HeaderFields& headers,
    const rapidjson::Value& parameters, double timeoutInterval) {
  // An empty object, or a value that is not an object, gives an empty body rather than "{}", so a
  // GET without parameters stays a GET without a body.
  const bool hasMembers = parameters.IsObject() && parameters.MemberCount() > 0;
  return httpRequestWithURL(url, method, headers, hasMembers ? compactJson(parameters) : std::string(),
                            timeoutInterval);
}

// The body is sent as given and no content type is added here; it has to come with |headers|.
std::unique_ptr<QuaroChatHTTPRequest> QuaroChatHTTPRequestManager::httpRequestWithURL(
    const std::string& url, const std::string& method, const HeaderFields& headers, const std::string& body,
    double timeoutInterval) {
  auto request = newRequest(url, true);
  if (!request) return nullptr;
  setTimeoutInterval(*request, secondsToMilliseconds(timeoutInterval));
  setHeaders(*request, headers);
  request->mBody.prefix = body;
  setMethod(*request, method, !body.empty());
  // A request not answered with 200 (or not answered at all) is logged as a curl line.
  const std::string sentMethod = method.empty() ? "GET" : method;
  // The lambda holds copies of all it needs, because it runs at the end of perform, long after
  // this call has returned. Other successes, such as 201 or 204, are logged as well.
  request->mFinish = [sentMethod, url, headers, body](const QuaroChatHTTPResponse& response) {
    if (response.statusCode != 200) logCurl(sentMethod, url, headers, body);
  };
  return request;
}

// Sends the file as a form with the single part "file". Its content is not loaded here: only the
// text around it is built, and the file is read while the transfer runs.
std::unique_ptr<QuaroChatHTTPRequest> QuaroChatHTTPRequestManager::httpUploadRequestWithURL(
    const std::string& url, const std::string& filePath, const std::string& fileName, const HeaderFields& headers,
    double timeoutInterval, ProgressHandler progress) {
  std::FILE* file = nullptr;
  int64_t fileSize = 0;
  if (!openBodyFile(filePath, file, fileSize)) return nullptr;
  auto request = newRequest(url, true);
  if (!request) {
    // The request does not hold the file yet, so it must be closed here. Once it is stored in the
    // body below, it belongs to the request.
    std::fclose(file);
    return nullptr;
  }
  const std::string boundary = makeBoundary();
  auto& body = request->mBody;
  body.file = file;
  body.fileSize = fileSize;
  body.prefix = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"";
  // Without a name the attribute is left out, and the part's content type is then "image/png".
  if (!fileName.empty()) body.prefix += "; filename=\"" + formFileName(fileName) + "\"";
  body.prefix += "\r\nContent-Type: " + getUploadFileContentTypeWithPath(filePath, fileName) + "\r\n\r\n";
  body.suffix = "\r\n--" + boundary + "--\r\n";

  setTimeoutInterval(*request, secondsToMilliseconds(timeoutInterval));
  HeaderFields fields = headers;
  // Overwrites a type given by the caller: the receiver can split the form only with the boundary
  // used in this body.
  fields["Content-Type"] = "multipart/form-data; boundary=" + boundary;
  // Counts the form text as well as the file: a prefix of 150 bytes, a file of 1000 and a suffix
  // of 40 give 1190. It must therefore follow the last change to prefix and suffix.
  fields["Content-Length"] = std::to_string(body.size());
  setHeaders(*request, fields);
  setMethod(*request, "POST", true);
  request->mProgress = std::move(progress);
  request->mCounter = QuaroChatHTTPRequest::ObservedCounter::kBytesSent;
  return request;
}

// The cap on the file's size is not set here; a caller that wants one calls
// setMaximumDownloadBytes before perform.
std::unique_ptr<QuaroChatHTTPRequest> QuaroChatHTTPRequestManager::httpDownloadRequestWithURL(
    const std::string& url, const HeaderFields& headers, double timeoutInterval, ProgressHandler progress) {
  auto request = newRequest(url, true);
  if (!request) return nullptr;
  setTimeoutInterval(*request, secondsToMilliseconds(timeoutInterval));
  setHeaders(*request, headers);
  setMethod(*request, "GET", false);
  request->mDownloadToFile = true;
  request->mProgress = std::move(progress);
  request->mCounter = QuaroChatHTTPRequest::ObservedCounter::kBytesReceived;
  return request;
}

// Sends one piece of a larger file as a form with two parts, its number and its bytes. The piece
// is already in memory, so the whole form goes into the prefix, while the file and the suffix stay
// unused.
std::unique_ptr<QuaroChatHTTPRequest> QuaroChatHTTPRequestManager::httpUploadPartFileWithURL(
    const std::string& url, int partNum, const std::string& fileData, const HeaderFields& headers,
    double timeoutInterval, ProgressHandler progress) {
  auto request = newRequest(url, true);
  if (!request) return nullptr;
  const std::string boundary = makeBoundary();
  auto& body = request->mBody;
  body.prefix = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"part_number\"\r\n\r\n" +
                std::to_string(partNum) + "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"part_file\"; filename=\"blob\"\r\n"
                "Content-Type: \"application/octet-stream\"\r\n\r\n" +
                fileData + "\r\n--" + boundary + "--\r\n";

  setTimeoutInterval(*request, secondsToMilliseconds(timeoutInterval));
  HeaderFields fields = headers;
  fields["Content-Type"] = "multipart/form-data; boundary=" + boundary;
  fields["Content-Length"] = std::to_string(body.size());
  setHeaders(*request, fields);
  setMethod(*request, "PUT", true);
  request->mProgress = std::move(progress);
  request->mCounter = QuaroChatHTTPRequest::ObservedCounter::kBytesSent;
  return request;
}

// Sends a log file with four text fields ahead of it. There is no progress handler and no time-out
// from the caller, so the configured shared idle limit applies.
std::unique_ptr<QuaroChatHTTPRequest> QuaroChatHTTPRequestManager::uploadLogFileWithInstallId(
    const std::string& installId, const std::string& requestId, const std::string& collectType,
    const std::string& crashUid, const std::string& filePath, const std::string& url) {
  std::FILE* file = nullptr;
  int64_t fileSize = 0;
  if (!openBodyFile(filePath, file, fileSize)) return nullptr;
  // With false the request goes without the client's user agent and its rule for pinned
  // certificates, so a host given as an IPv4 address is also checked against the trust store.
  auto request = newRequest(url, false);
  if (!request) {
    std::fclose(file);
    return nullptr;
  }
  const std::string boundary = makeBoundary();
  auto& body = request->mBody;
  // Holds pointers to the parameters, not copies; they are used only in the loop below. The names
  // are what the receiver sees, so their spelling must stay.
  const std::pair<const char*, const std::string*> fields[] = {
      {"installId", &installId}, {"requestId", &requestId}, {"collectType", &collectType}, {"lstCrashUid", &crashUid}};
  for (const auto& [name, value] : fields) {
    body.prefix += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + *value +
                   "\r\n";
  }
  // Only the last component of the path is sent: "/var/log/app.log" goes as "app.log", without the
  // local folders.
  body.prefix += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"log\"; filename=\"" +
                 formFileName(lastPathComponent(filePath)) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body.file = file;
  body.fileSize = fileSize;
  body.suffix = "\r\n--" + boundary + "--\r\n";
  // No Content-Length is given here; libcurl derives it from the size that setMethod passes on.
  setHeaders(*request, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  setMethod(*request, "POST", true);
  return request;
}

// The URL, each header value and the body pass through the redactor before they join the line, so
// a new piece of the request must do the same before it is logged.
void QuaroChatHTTPRequestManager::logCurl(const std::string& method, const std::string& url,
                                          const HeaderFields& headers, const std::string& body) {
  std::string line = "curl -v -X " + method + " '" + XQHttpLogRedactor::url(url) + "'";
  for (const auto& [name, value] : headers) {
    line += " -H '" + name + ": " + XQHttpLogRedactor::headerValue(name, value) + "'";
  }
  if (!body.empty()) line += " -d '" + XQHttpLogRedactor::body(body) + "'";
  XQLog::getInstance(0)->getLogStream() << "curl: " << line;
}

// The extension of |filePath| decides, and that of |fileName| counts only when the path has none:
// "/tmp/ab12" with "voice.amr" gives "audio/amr", but "/tmp/a.txt" with "b.jpg" gives "image/png".
// That type is also the answer for unknown extensions and when either argument is empty.
std::string QuaroChatHTTPRequestManager::getUploadFileContentTypeWithPath(const std::string& filePath,
                                                                         const std::string& fileName) {
  if (filePath.empty() || fileName.empty()) return "image/png";
  std::string extension = extensionOf(filePath);
  if (extension.empty()) extension = extensionOf(fileName);
  extension = lower(extension);
  if (extension == "3gp") return "audio/3gp";
  if (extension == "jpe" || extension == "jpeg" || extension == "jpg") return "image/jpeg";
  if (extension == "amr") return "audio/amr";
  if (extension == "wav") return "audio/wav";
  if (extension == "mp4") return "video/mp4";
  if (extension == "m4e") return "video/mpeg4";
  return "image/png";
}

bool QuaroChatHTTPRequestManager::_isIp(const std::string& host) {
  int numbers = 0;
  size_t at = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // Reads up to four digits, one more than allowed, so that "1000" is seen as too long; stopping
    // there also keeps |value| from overflowing on a long run of digits.
    while (at < host.size() && std::isdigit(static_cast<unsigned char>(host[at])) && digits < 4) {
      value = value * 10 + (host[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // After the fourth number the text must end, which refuses a trailing dot or a port.
    if (++numbers == 4) return at == host.size();
    if (at >= host.size() || host[at] != '.') return false;
    ++at;
  }
}

// The boundary must not occur in the data it separates. Eight random bytes written as 16 hex
// digits make that very unlikely, so the data is not searched for it. The text has 9 + 16 = 25
// characters and fits the buffer with its final zero.
std::string QuaroChatHTTPRequestManager::makeBoundary() {
  uint32_t values[2];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(values), sizeof(values)) != 1) {
    values[0] = static_cast<uint32_t>(std::rand());
    values[1] = static_cast<uint32_t>(std::rand());
  }
  char text[32];
  std::snprintf(text, sizeof(text), "Boundary+%08X%08X", values[0], values[1]);
  return text;
}

}  // namespace tenvik
