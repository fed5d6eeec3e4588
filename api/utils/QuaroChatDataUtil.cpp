#include "api/utils/QuaroChatDataUtil.h"

#include <cstdint>

#include "foundation/XQEncryptUtil.h"

namespace quaro {

namespace {

// The six-bit value of a Base64 character, or -1 for any other character.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string QuaroChatDataUtil::base64EncodedString(std::string_view data, int wrapWidth) {
  return tenvik::XQEncryptUtil::base64Encode(data, wrapWidth);
}

std::optional<std::string> QuaroChatDataUtil::dataWithBase64EncodedString(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int held = 0;
  for (const char c : text) {
    const int value = base64Value(static_cast<unsigned char>(c));
    if (value < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++held == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      held = 0;
    }
  }
  if (held >= 2) {
    group <<= 6 * (4 - held);
    out.push_back(static_cast<char>(group >> 16));
    if (held == 3) out.push_back(static_cast<char>(group >> 8));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quaro
