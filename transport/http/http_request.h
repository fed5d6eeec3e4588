// An HTTP/1.1 request record: method, target, headers, body and the parsed URI, serialised to
// request text. Used by the HTTP-proxy client transport and by tests that play a server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/http/http_method.h"
#include "transport/network/uri.h"

namespace quaro::http {

class HttpRequest {
 public:
  // A GET request with nothing else set.
  HttpRequest() = default;
  // A request as received: |method|, |url|, |path|, |headers| and |body| are copied; the URI is
  // built from the Host header, in any letter case ("localhost" when missing), and |url|
  // ("http://*" when both url and path are "*"), or from |url| alone when that does not parse.
  HttpRequest(HttpMethod method, const std::string& url, const std::string& path,
              const std::map<std::string, std::string>& headers, const std::vector<uint8_t>& body);
  // A request to send: |url| is parsed into the URI, and for http and https the "Host" header
  // becomes the URI's domain.
  HttpRequest(HttpMethod method, const std::string& url,
              const std::map<std::string, std::string>& headers, const std::string& body);

  // Sets header |name| to |value|, replacing an existing value.
  void AddHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
  // Copies the value of header |name| (exact name) into |out|; false when there is none.
  bool GetHeaderValue(const std::string& name, std::string* out) const;
  // Copies the value of query parameter |name| into |out|; false when there is none.
  bool GetQueryValue(const std::string& name, std::string* out) const;

  // The request text: request line with the URI's path and query, the headers in name order,
  // a "Content-Length" line when |fill_content_length| and the body is not empty and no such
  // header exists, an empty line and the body.
  std::string ToRawText(bool fill_content_length) const;

  HttpMethod method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::string& path() const { return path_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  const std::vector<uint8_t>& body() const { return body_; }
  const network::Uri& uri() const { return uri_; }

 private:
  HttpMethod method_ = HttpMethod::kGet;
  std::string url_;
  std::string path_;
  std::map<std::string, std::string> headers_;
  std::vector<uint8_t> body_;
  network::Uri uri_;
};

}  // namespace quaro::http
