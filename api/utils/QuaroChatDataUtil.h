#pragma once
// Byte-string helpers of the public API. Its Base64 text is the one the core's crypto interface
// writes, so values wrapped by either read the same.
#include <string>

namespace quaro {

class QuaroChatDataUtil {
 public:
  QuaroChatDataUtil() = delete;

  // Base64 (RFC 4648 standard alphabet, "=" padding) of |data|; with |wrapWidth| of 4 or more a
  // CRLF follows every W-th character (W: |wrapWidth| rounded down to a multiple of 4) of the full
  // three-byte groups, never the final padded group; a smaller width gives one line.
  static std::string base64EncodedString(const std::string& data, long wrapWidth);
  // The bytes of the Base64 text |text| read leniently: every byte outside the alphabet ("=",
  // line breaks and non-ASCII included) is skipped, each four characters give three bytes, two
  // or three trailing characters give one or two bytes and a single one is dropped. Empty when
  // nothing decodes.
  static std::string dataWithBase64EncodedString(const std::string& text);
};

}  // namespace quaro
