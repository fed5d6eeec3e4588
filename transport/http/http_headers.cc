/*
 * Message text grows piece by piece in the caller's string, and bytes that could break the line
 * structure are kept out of it.
 */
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

void AppendRequestTargetPart(const std::string& part, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : part) {
    // Unsigned, so bytes from 0x80 up pass through raw; a space, 0x20, is written as "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7F) {
      *out += c;
      continue;
    }
    *out += '%';
    *out += kHex[byte >> 4];
    *out += kHex[byte & 0x0F];
  }
}

}  // namespace quaro::http
