#pragma once
// Puts a file URL that came from a message, a peer or a server answer onto the configured file
// host: whatever scheme, host and port the URL names are replaced by the file host's, so the
// user's token and the file's secret only ever reach that host. A URL that names no path there
// (no path after its host, or no scheme at all) is refused. Used by the attachment downloads and
// the notification icons.
#include <string>

namespace tenvik {

class XQFileUrlResolver {
 public:
  // Resolves |url| onto |base| ("scheme://host[:port]", no path): |resolved| becomes the base
  // followed by the URL's path (and query); returns false with |reason| set when |url| names no
  // path, has neither scheme nor leading "/", or would not stay on the base's host, or when
  // |base| is empty.
  static bool resolve(const std::string& url, const std::string& base, std::string& resolved, std::string& reason);
};

}  // namespace tenvik
