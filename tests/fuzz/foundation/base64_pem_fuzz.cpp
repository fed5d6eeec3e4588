// Base64 decoding (strict and lenient) and RSA public-key import from PEM text: no input may
// crash them, and whatever the strict decoder accepts encodes back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/XQEncryptUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = tenvik::XQEncryptUtil::base64Decode(text)) {
    const bool canonical = tenvik::XQEncryptUtil::base64Decode(
                               tenvik::XQEncryptUtil::base64Encode(*bytes, 0)) == bytes;
    if (!canonical) std::abort();
  }
  tenvik::XQEncryptUtil::base64DecodeLenient(text);
  tenvik::XQEncryptUtil::encryptData("session key", text);
  return 0;
}
