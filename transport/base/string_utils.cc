/*
 * Converts numbers, hex, letter case, delimited lists and wildcard patterns. The four number
 * parsers share ParseNumber, which may store a value even when it returns false, so the bool
 * decides whether the text was good. The hex encoders all end in the pointer-and-length form of
 * BinaryToHexString. SplitString trims the result of commons::split, and AsteriskMatch cuts its
 * pattern at the stars and finds the middle parts with KmpFind.
 */
#include "transport/base/string_utils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "transport/commons/desensitize.h"

namespace quaro::base {
namespace {

// Texts of 64 characters or more are refused before they reach the C library.
constexpr size_t kMaxNumberText = 64;

template <typename T, typename Convert>
bool ParseNumber(const std::string& text, T* out, Convert convert) {
  if (out == nullptr) return false;
  *out = std::numeric_limits<T>::max();
  // The upper bound keeps one byte of the buffer for the terminator: 63 characters plus the NUL
  // fill it exactly.
  if (text.empty() || text.size() >= kMaxNumberText) return false;
  char buffer[kMaxNumberText];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  // "12ab" stores 12 and returns false; a text of blanks stores 0 and returns false, because |end|
  // then stays at the start of the buffer.
  char* end = nullptr;
  *out = convert(buffer, &end, 0);
  // An embedded NUL stops the C library early, so "consumed" compares against the full size.
  return end == buffer + text.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// First position at or after |from| where |needle| occurs in |haystack|, by Knuth-Morris-Pratt;
// npos when there is none. |needle| is not empty.
size_t KmpFind(const std::string& haystack, const std::string& needle, size_t from) {
  // failure[i] is the length of the longest proper prefix of the needle that also ends at i;
  // "abab" gives 0, 0, 1, 2.
  std::vector<size_t> failure(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = failure[k - 1];
    if (needle[i] == needle[k]) ++k;
    failure[i] = k;
  }
  // k counts the needle characters matched so far, and i never steps back, so the scan is linear.
  // For "aab" in "aaab", k drops from 2 to 1 and returns to 2 at i = 2, reaches 3 at i = 3, and
  // the result is 3 + 1 - 3 = 1.
  for (size_t i = from, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k]) k = failure[k - 1];
    if (haystack[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string::npos;
}

}  // namespace

bool StringToLong(const std::string& text, long* out) {
  return ParseNumber(text, out, &std::strtol);
}

bool StringToLongLong(const std::string& text, long long* out) {
  return ParseNumber(text, out, &std::strtoll);
}

bool StringToULong(const std::string& text, unsigned long* out) {
  return ParseNumber(text, out, &std::strtoul);
}

bool StringToULongLong(const std::string& text, unsigned long long* out) {
  return ParseNumber(text, out, &std::strtoull);
}

std::string BinaryToHexString(const void* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Unsigned bytes keep the shifted value in 0..15; a negative char would index outside kDigits.
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string hex(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

std::string BinaryToHexString(strings::StringPiece bytes) {
  return BinaryToHexString(bytes.data(), bytes.size());
}

std::string BinaryToHexString(const std::vector<uint8_t>& bytes) {
  return BinaryToHexString(bytes.data(), bytes.size());
}

std::string BinaryToHexString(const std::string& bytes) {
  return BinaryToHexString(bytes.data(), bytes.size());
}

std::string StringToHex(const void* data, size_t length) { return BinaryToHexString(data, length); }
std::string StringToHex(strings::StringPiece bytes) { return BinaryToHexString(bytes); }
std::string StringToHex(const std::vector<uint8_t>& bytes) { return BinaryToHexString(bytes); }
std::string StringToHex(const std::string& bytes) { return BinaryToHexString(bytes); }

bool HexStringToBinary(const std::string& hex, std::string* out) {
  if (out == nullptr || hex.size() % 2 != 0) return false;
  // Decoded bytes go behind what |out| already holds: "4a6F" appends "Jo".
  out->reserve(out->size() + hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    if (high < 0) return false;
    const int low = HexValue(hex[i + 1]);
    if (low < 0) return false;
    out->push_back(static_cast<char>((high << 4) | low));
  }
  return true;
}

std::string StringToUpper(const std::string& text) {
  std::string result(text);
  // toupper is undefined for negative values other than EOF, so bytes from 0x80 up must pass
  // through unsigned char.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::string StringToLower(const std::string& text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> pieces = commons::split(text, delimiter);
  // Empty pieces are dropped at the front but kept in the middle: ",,a,,b," gives "a", "", "b". A
  // text of delimiters alone gives an empty vector.
  size_t first = 0;
  while (first < pieces.size() && pieces[first].empty()) ++first;
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
  return pieces;
}

bool AsteriskMatch(const std::string& pattern, const std::string& text) {
  // This also settles the empty pattern, so front() and back() below have a character to read.
  if (pattern.find('*') == std::string::npos) return pattern == text;
  std::vector<std::string> segments;
  for (size_t begin = 0; begin < pattern.size();) {
    const size_t star = pattern.find('*', begin);
    const size_t end = star == std::string::npos ? pattern.size() : star;
    // Neighbouring stars add no segment, which keeps the needle of KmpFind non-empty; "a**b" gives
    // "a" and "b".
    if (end > begin) segments.push_back(pattern.substr(begin, end - begin));
    begin = end + 1;
  }
  const bool leading_star = pattern.front() == '*';
  const bool trailing_star = pattern.back() == '*';

  size_t position = 0;
  size_t next = 0;
  if (!leading_star) {
    const std::string& head = segments.front();
    if (text.compare(0, head.size(), head) != 0) return false;
    position = head.size();
    next = 1;
  }
  // Without a trailing star the last segment is held back, since it must sit at the very end of
  // the text and not at its first occurrence.
  const size_t middle_end = trailing_star ? segments.size() : segments.size() - 1;
  for (; next < middle_end; ++next) {
    const size_t found = KmpFind(text, segments[next], position);
    if (found == std::string::npos) return false;
    // Taking the leftmost match leaves the most text for the segments that follow, so no
    // backtracking is needed.
    position = found + segments[next].size();
  }
  if (trailing_star) return true;
  const std::string& tail = segments.back();
  // The size test stops the tail from overlapping text already used: "ab*ba" refuses "aba" because
  // 3 < 2 + 2. It also keeps the subtraction below from wrapping.
  return text.size() >= position + tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace quaro::base
