#pragma once
// The platform HTTP client on libcurl: builds every REST transfer of the core (JSON and body
// requests, the upload, download and part-upload forms, the log upload), fixes what reaches the
// wire and decides which server certificates are trusted. XQHttpRequest is its only caller.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <rapidjson/document.h>

#include "foundation/QuaroChatHTTPRequest.h"

namespace tenvik {

class QuaroChatHTTPRequestManager {
 public:
  using HeaderFields = std::map<std::string, std::string>;
  using ProgressHandler = QuaroChatHTTPRequest::ProgressHandler;

  // What the platform would otherwise decide; tests shorten the time-outs and point the trust
  // at certificates made at test time.
  struct Settings {
    // Idle time-out of the client's requests when they set none of their own.
    std::chrono::milliseconds sessionTimeoutInterval{120000};
    // Idle time-out of the log upload, which runs outside the client's session.
    std::chrono::milliseconds sharedTimeoutInterval{60000};
    // Folder of the pinned DER certificates ("*.cer") for hosts given as IPv4 addresses;
    // empty means the "sorvane_certs" folder beside the executable.
    std::string certificateFolder;
    // A PEM file of anchors trusted besides the system's store for hosts given by name.
    std::string additionalTrustAnchorsFile;
    // Where downloads are written before the caller moves them; empty means the system's.
    std::string temporaryFolder;
    // The longest reply text kept in memory, counted after decompression; a longer reply fails
    // its request with an error. Downloaded files have their own cap, set per request.
    int64_t maximumReplyBytes = kDefaultMaximumReplyBytes;
  };
  static constexpr int64_t kDefaultMaximumReplyBytes = 16 * 1024 * 1024;

  // The process-wide client the core uses, made on first use.
  static QuaroChatHTTPRequestManager& sharedManager();
  // A second process-wide client, made the same way and independent of the shared one.
  static QuaroChatHTTPRequestManager& useProxyManager();

  QuaroChatHTTPRequestManager(const QuaroChatHTTPRequestManager&) = delete;
  QuaroChatHTTPRequestManager& operator=(const QuaroChatHTTPRequestManager&) = delete;

  // Replaces the client's |settings| for the requests built after this call.
  void setSettings(const Settings& settings);
  Settings settings() const;
  // The folder where downloads are written before the caller moves them.
  std::string temporaryFolder() const;
  // The "User-Agent" the client's requests carry.
  const std::string& userAgent() const { return mUserAgent; }

  // A JSON request to |url| with |method| (empty: "GET"), the |headers|, and as body the
  // compact JSON text of |parameters| when that object has a member; |timeoutInterval| in
  // seconds is the idle time-out.
  std::unique_ptr<QuaroChatHTTPRequest> httpRequestWithURL(const std::string& url, const std::string& method,
                                                           const HeaderFields& headers,
                                                           const rapidjson::Value& parameters, double timeoutInterval);
  // A request to |url| with |method| (empty: "GET"), the |headers| and the |body| text (sent
  // when not empty).
  std::unique_ptr<QuaroChatHTTPRequest> httpRequestWithURL(const std::string& url, const std::string& method,
                                                           const HeaderFields& headers, const std::string& body,
                                                           double timeoutInterval);
  // A multipart POST of the file at |filePath| named |fileName| in the form; null when the file
  // cannot be read. |progress| gets (total, bytes sent).
  std::unique_ptr<QuaroChatHTTPRequest> httpUploadRequestWithURL(const std::string& url, const std::string& filePath,
                                                                 const std::string& fileName,
                                                                 const HeaderFields& headers, double timeoutInterval,
                                                                 ProgressHandler progress);
  // A GET of |url| whose 2xx body goes to a new temporary file; |progress| gets (total, bytes
  // received).
  std::unique_ptr<QuaroChatHTTPRequest> httpDownloadRequestWithURL(const std::string& url,
                                                                   const HeaderFields& headers,
                                                                   double timeoutInterval, ProgressHandler progress);
  // A multipart PUT of |fileData| as part |partNum|; |progress| gets (total, bytes sent).
  std::unique_ptr<QuaroChatHTTPRequest> httpUploadPartFileWithURL(const std::string& url, int partNum,
                                                                  const std::string& fileData,
                                                                  const HeaderFields& headers, double timeoutInterval,
                                                                  ProgressHandler progress);
  // A multipart POST of the log or crash file at |filePath| with the four form values, sent
  // without the client's "User-Agent", time-out or certificate pinning; null when the file
  // cannot be read.
  std::unique_ptr<QuaroChatHTTPRequest> uploadLogFileWithInstallId(const std::string& installId,
                                                                   const std::string& requestId,
                                                                   const std::string& collectType,
                                                                   const std::string& crashUid,
                                                                   const std::string& filePath,
                                                                   const std::string& url);

  // Writes the request (|method|, |url|, |headers|, |body|) to the SDK log as a curl command
  // line, with its credentials masked.
  static void logCurl(const std::string& method, const std::string& url, const HeaderFields& headers,
                      const std::string& body);
  // The media type of the upload form's file part for |filePath| or else |fileName|.
  static std::string getUploadFileContentTypeWithPath(const std::string& filePath, const std::string& fileName);
  // Whether |host| is a dotted IPv4 address (four numbers 0 to 255 of one to three digits).
  static bool _isIp(const std::string& host);
  // A new multipart boundary: "Boundary+" and sixteen upper-case hexadecimal digits.
  static std::string makeBoundary();

 private:
  QuaroChatHTTPRequestManager();

  std::unique_ptr<QuaroChatHTTPRequest> newRequest(const std::string& url, bool clientSession);
  void setTimeoutInterval(QuaroChatHTTPRequest& request, std::chrono::milliseconds interval) const;
  static void setHeaders(QuaroChatHTTPRequest& request, const HeaderFields& headers);
  static void setMethod(QuaroChatHTTPRequest& request, const std::string& method, bool withBody);

  mutable std::mutex mMutex;  // guards mSettings
  Settings mSettings;
  std::string mUserAgent;
};

}  // namespace tenvik
