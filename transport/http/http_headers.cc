#include "transport/http/http_headers.h"

namespace quaro::http {

void AppendHeaderLines(const std::map<std::string, std::string>& headers, std::string* out) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    *out += name;
    *out += ": ";
    *out += value;
    *out += "\r\n";
  }
}

}  // namespace quaro::http
