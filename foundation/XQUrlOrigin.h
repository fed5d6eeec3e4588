#pragma once
// The origin of a URL: its scheme, host and port, lower-cased, the port filled in from the
// scheme. Two URLs of one origin reach the same server; the HTTP client keeps the caller's header
// fields within one origin across redirects, and file URLs are resolved onto the file host's.
#include <string>

namespace tenvik {

struct XQUrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;

  // The origin of |url|; all parts empty when it does not parse as an absolute URL.
  static XQUrlOrigin of(const std::string& url);

  // Whether |url| parsed: it has a host.
  bool valid() const { return !host.empty(); }
  // "scheme://host:port", for error texts.
  std::string text() const { return scheme + "://" + host + ":" + port; }
  // Whether both are valid and equal.
  bool operator==(const XQUrlOrigin& other) const {
    return valid() && scheme == other.scheme && host == other.host && port == other.port;
  }
  bool operator!=(const XQUrlOrigin& other) const { return !(*this == other); }
};

}  // namespace tenvik
