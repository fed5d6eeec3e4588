// Text helpers of the transport library and the kvt engine: number parsing with the C library's
// rules, hex conversion, case mapping, splitting, "*" wildcard matching and concatenation.
// Failures are reported through bool results; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "transport/strings/string_piece.h"

namespace quaro::base {

// Parse |text| with strtol / strtoll / strtoul / strtoull in base 0 ("0x" hex, leading-zero
// octal, leading white space and a sign accepted). |out| is first set to the type's maximum;
// an empty text or one of 64 characters or more gives false and leaves it there. Otherwise |out|
// takes the C library's result and the call returns whether the whole text was consumed (range
// errors give the clamped value, unsigned forms wrap a minus sign, as the C library does).
bool StringToLong(const std::string& text, long* out);
bool StringToLongLong(const std::string& text, long long* out);
bool StringToULong(const std::string& text, unsigned long* out);
bool StringToULongLong(const std::string& text, unsigned long long* out);

// Two lower-case hex digits per byte of the |length| bytes at |data|, high nibble first.
std::string BinaryToHexString(const void* data, size_t length);
std::string BinaryToHexString(strings::StringPiece bytes);
std::string BinaryToHexString(const std::vector<uint8_t>& bytes);
std::string BinaryToHexString(const std::string& bytes);
// The same over the byte range [|first|, |last|).
template <typename Iterator>
std::string BinaryToHexString(Iterator first, Iterator last) {
  std::string bytes(first, last);
  return BinaryToHexString(bytes.data(), bytes.size());
}

// Same as BinaryToHexString.
std::string StringToHex(const void* data, size_t length);
std::string StringToHex(strings::StringPiece bytes);
std::string StringToHex(const std::vector<uint8_t>& bytes);
std::string StringToHex(const std::string& bytes);

// Appends the bytes of the hex text |hex| (either case) to |out|; false for an odd length, a
// null |out| or a non-hex character (the bytes decoded before it stay appended).
bool HexStringToBinary(const std::string& hex, std::string* out);

// A copy of |text| with every byte mapped through toupper / tolower.
std::string StringToUpper(const std::string& text);
std::string StringToLower(const std::string& text);

// The pieces of |text| between |delimiter|s, without empty pieces before the first non-empty
// one and without an empty piece after a final delimiter.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// True when |text| matches |pattern|, in which "*" matches any run of bytes (also an empty one)
// and every other byte matches itself.
bool AsteriskMatch(const std::string& pattern, const std::string& text);

// The stream texts of |values| concatenated.
template <typename... Values>
std::string CatString(const Values&... values) {
  std::ostringstream out;
  (out << ... << values);
  return out.str();
}

}  // namespace quaro::base
