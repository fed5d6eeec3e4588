#include "api/utils/QuaroChatDataUtil.h"

#include <climits>
#include <cstdint>

#include "foundation/XQEncryptUtil.h"

namespace quaro {

std::string QuaroChatDataUtil::base64EncodedString(const std::string& data, long wrapWidth) {
  const int width = wrapWidth > INT_MAX ? INT_MAX : wrapWidth < 0 ? 0 : static_cast<int>(wrapWidth);
  return tenvik::XQEncryptUtil::base64Encode(data, width);
}

std::string QuaroChatDataUtil::dataWithBase64EncodedString(const std::string& text) {
  const auto sextet = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (const char ch : text) {
    const int value = sextet(static_cast<unsigned char>(ch));
    if (value < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<char>(group >> 16));
      bytes.push_back(static_cast<char>((group >> 8) & 0xff));
      bytes.push_back(static_cast<char>(group & 0xff));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    bytes.push_back(static_cast<char>(group >> 4));
  } else if (count == 3) {
    bytes.push_back(static_cast<char>(group >> 10));
    bytes.push_back(static_cast<char>((group >> 2) & 0xff));
  }
  return bytes;
}

}  // namespace quaro
