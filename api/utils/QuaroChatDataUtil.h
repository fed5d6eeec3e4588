#pragma once
// Base64 of the public API: encoding with optional line wrapping, and a lenient decoding that
// reads whatever Base64 characters a text holds.
#include <optional>
#include <string>
#include <string_view>

namespace quaro {

class QuaroChatDataUtil {
 public:
  QuaroChatDataUtil() = delete;

  // Standard Base64 (RFC 4648 alphabet, "=" padding) of |data|. With |wrapWidth| of 4 or more a
  // "\r\n" follows every |wrapWidth| rounded down to a multiple of 4 characters of complete
  // groups (never the final padded group); below 4 nothing is wrapped. Empty data gives "".
  static std::string base64EncodedString(std::string_view data, int wrapWidth);
  // The bytes of the Base64 in |text|: every character outside the alphabet ("=", spaces and line
  // breaks included) is skipped, each 4 characters give 3 bytes, 2 or 3 trailing characters give
  // 1 or 2 bytes and a single trailing character is dropped. Nothing when no byte results.
  static std::optional<std::string> dataWithBase64EncodedString(std::string_view text);
};

}  // namespace quaro
