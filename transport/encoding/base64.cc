/*
 * Converts between bytes and standard padded Base64 text, and checks such text. The decoder is
 * lenient: it skips characters outside the alphabet and stops at the first '='. IsBase64Format is
 * the strict counterpart, to be called first where malformed text must be refused.
 */
#include "transport/encoding/base64.h"

namespace quaro::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of |c|, or -1 when it is not in the alphabet.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const std::string& text) { return Base64Encode(text.data(), text.size()); }

std::string Base64Encode(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // "Man" packs to 0x4D616E, whose 6-bit parts 19, 22, 5 and 46 give "TWFu".
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes are left, filled up with zero bits: "M" gives 19 and 16, so "TQ==".
  if (i < length) {
    const bool two = i + 1 < length;
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += two ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> Base64Decode(const char* data, size_t length) {
  std::vector<uint8_t> out;
  if (data == nullptr) return out;
  // The extra 2 covers the bytes of an incomplete last group.
  out.reserve(length / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (size_t i = 0; i < length && data[i] != '='; ++i) {
    const int value = DecodeChar(data[i]);
    if (value < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits, one byte plus 4 spare bits: "TQ" gives 1232, and 1232 >> 4 is 77,
  // "M". A single leftover character has too few bits for a byte and is dropped.
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  return out;
}

bool IsBase64Format(const char* data, size_t length) {
  // Ruling out zero here also keeps length - 4 below from wrapping around.
  if (data == nullptr || length == 0 || length % 4 != 0) return false;
  for (size_t i = 0; i < length - 4; ++i) {
    if (DecodeChar(data[i]) < 0) return false;
  }
  // The last group: two alphabet characters, then either two more, one and "=", or "==".
  const char* last = data + length - 4;
  if (DecodeChar(last[0]) < 0 || DecodeChar(last[1]) < 0) return false;
  if (last[2] == '=') return last[3] == '=';
  return DecodeChar(last[2]) >= 0 && (last[3] == '=' || DecodeChar(last[3]) >= 0);
}

}  // namespace quaro::encoding
