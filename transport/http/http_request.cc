/*
 * Builds a request record, either from received parts or for sending, and writes it out as text.
 * Both constructors copy the headers and parse a URI; ToRawText takes the request target from that
 * URI, not from the stored url or path.
 */
#include "transport/http/http_request.h"

#include <strings.h>

#include "transport/http/http_headers.h"

namespace quaro::http {

HttpRequest::HttpRequest(HttpMethod method, const std::string& url, const std::string& path,
                         const std::map<std::string, std::string>& headers,
                         const std::vector<uint8_t>& body)
    : method_(method), url_(url), path_(path), headers_(headers), body_(body) {
  // A bare "*" names no path that could follow a host, so it gets a fixed URI instead of the Host
  // lookup.
  if (url == "*" && path == "*") {
    uri_.Parse("http://*");
    return;
  }
  // Names arrive as sent ("Host") or lower-cased by the parser ("host").
  std::string authority = "localhost";
  for (const auto& [name, value] : headers_) {
    if (name.size() == 4 && strncasecmp(name.c_str(), "host", 4) == 0) {
      authority = value;
      break;
    }
  }
  if (!uri_.Parse("http://" + authority + url)) uri_.Parse(url);
}

HttpRequest::HttpRequest(HttpMethod method, const std::string& url,
                         const std::map<std::string, std::string>& headers,
                         const std::string& body)
    : method_(method),
      url_(url),
      path_(url),
      headers_(headers),
      body_(body.begin(), body.end()),
      uri_(url) {
  if (uri_.Scheme() == "http" || uri_.Scheme() == "https") headers_["Host"] = uri_.Domain();
}

bool HttpRequest::GetHeaderValue(const std::string& name, std::string* out) const {
  const auto found = headers_.find(name);
  if (found == headers_.end()) return false;
  // A null |out| turns the call into a plain presence test.
  if (out != nullptr) *out = found->second;
  return true;
}

bool HttpRequest::GetQueryValue(const std::string& name, std::string* out) const {
  return uri_.Query(name, out);
}

std::string HttpRequest::ToRawText(bool fill_content_length) const {
  std::string text = method_name(method_);
  text += " /";
  AppendRequestTargetPart(uri_.OriginPath(), &text);
  text += "?";
  AppendRequestTargetPart(uri_.Query(), &text);
  text += " HTTP/1.1\r\n";
  AppendHeaderLines(headers_, &text);
  // Map keys are case-sensitive, so both the usual spelling and the parser's lower-case one are
  // looked up. A 12-byte body without either adds "Content-Length: 12".
  if (fill_content_length && !body_.empty() && headers_.count("Content-Length") == 0 &&
      headers_.count("content-length") == 0) {
    text += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  }
  text += "\r\n";
  text.append(body_.begin(), body_.end());
  return text;
}

}  // namespace quaro::http
