#include "foundation/XQFileUrlResolver.h"

#include <cctype>
#include <utility>

#include "foundation/XQUrlOrigin.h"

namespace tenvik {
namespace {

// Whether |text| is a URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool XQFileUrlResolver::resolve(const std::string& url, const std::string& base, std::string& resolved,
                                std::string& reason) {
  resolved.clear();
  const XQUrlOrigin host = XQUrlOrigin::of(base);
  if (!host.valid()) {
    reason = "No file host is configured: the file URL is not fetched";
    return false;
  }
  // Where the host part starts: after "scheme://", after "//", or nowhere for a plain path.
  size_t authority = std::string::npos;
  const size_t separator = url.find("://");
  if (separator != std::string::npos && isScheme(url.substr(0, separator))) {
    authority = separator + 3;
  } else if (url.compare(0, 2, "//") == 0) {
    authority = 2;
  } else if (url.empty() || url[0] != '/') {
    // "host:port/x" would go out as plain HTTP to that host.
    reason = "The file URL has no scheme: it is not fetched";
    return false;
  }
  size_t path = 0;
  if (authority != std::string::npos) {
    path = url.find('/', authority);
    if (path == std::string::npos) {
      reason = "The file URL names no file after its host: it is not fetched";
      return false;
    }
  }
  std::string candidate = base;
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
  candidate += url.substr(path);
  // The joined text must still lead to the file host, however its path reads.
  if (XQUrlOrigin::of(candidate) != host) {
    reason = "The file URL does not resolve onto the file host: it is not fetched";
    return false;
  }
  resolved = std::move(candidate);
  return true;
}

}  // namespace tenvik
