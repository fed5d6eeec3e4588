/*
 * Cuts, joins, checks and URL-converts byte strings. The vector and list overloads of splitting
 * and joining forward to one shared template each, so both containers behave alike. Path segments
 * are built on the percent-encoder, while decoding has its own helpers that read hex digits and
 * decide which escapes stay encoded. Nothing is kept between calls.
 */
#include "foundation/XQStringUtil.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tenvik {
namespace {

template <typename Container>
void splitInto(const std::string& text, const std::string& separators, Container& items) {
  if (text.empty()) {
    return;
  }
  // Clearing comes after the empty-text return, so earlier results survive an empty input but are
  // replaced otherwise.
  items.clear();
  if (separators.empty()) {
    items.push_back(text);
    return;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = text.find_first_of(separators, start);
    if (pos == std::string::npos) {
      // When the text ends in a separator, start equals the size and substr gives an empty last
      // piece: "a,,b," split at "," yields "a", "", "b", "".
      items.push_back(text.substr(start));
      return;
    }
    items.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

template <typename Container>
void combineInto(const Container& items, std::string& out, const std::string& separator) {
  out.clear();
  for (const std::string& item : items) {
    if (item.empty()) {
      continue;
    }
    // Testing the output rather than the position keeps a skipped item from leaving a separator
    // behind: "", "a", "", "b" joined with "," gives "a,b".
    if (!out.empty()) {
      out += separator;
    }
    out += item;
  }
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked the character with isHexDigit, because anything outside the first
// two ranges is taken as 'A' to 'F'.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// An escape of one of these is kept as written rather than decoded.
bool isKeptEscape(int code) {
  // Zero has to be ruled out here, since strchr would match it against the literal's terminator
  // and report it as kept.
  if (code <= 0 || code > 127) {
    return false;
  }
  return std::isalnum(code) != 0 || std::strchr("!$&'()*+,-./:;=?@_", code) != nullptr;
}

}  // namespace

std::string XQStringUtil::lowercaseString(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 would be where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void XQStringUtil::split(const std::string& text, const std::string& separators,
                         std::vector<std::string>& items) {
  splitInto(text, separators, items);
}

void XQStringUtil::split(const std::string& text, const std::string& separators,
                         std::list<std::string>& items) {
  splitInto(text, separators, items);
}

std::string XQStringUtil::trimWhiteSpace(const std::string& text) {
  static constexpr char kWhiteSpace[] = " \t\n\v\r";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) {
    return std::string();
  }
  const size_t last = text.find_last_not_of(kWhiteSpace);
  // Some other byte exists at this point, so last is valid: "  ab " gives first 2, last 3 and
  // length 2.
  return text.substr(first, last - first + 1);
}

bool XQStringUtil::regexUsername(const std::string& text) {
  if (text.empty() || text.size() > 255) {
    return false;
  }
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

std::string XQStringUtil::to_string(int value) {
  // The longest 32-bit value, "-2147483648", takes 11 characters and a zero byte.
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%d", value);
  return buffer;
}

bool XQStringUtil::stringIsBeginWithSubStr(const std::string& text, const std::string& part) {
  if (text.empty() || part.empty()) {
    return false;
  }
  return text.find(part) != std::string::npos;
}

std::string XQStringUtil::urlPathSegment(const std::string& text) {
  std::string segment = urlEncode(text);
  // The encoder leaves dots alone, so these two names come through unchanged and are escaped here;
  // ".." becomes "%2E%2E".
  if (segment == "." || segment == "..") {
    std::string escaped;
    for (size_t i = 0; i < segment.size(); ++i) escaped += "%2E";
    return escaped;
  }
  return segment;
}

std::string XQStringUtil::urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // The high nibble indexes kHex, so the byte must be unsigned; 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string XQStringUtil::urlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size() && text[i + 1] != '\0' && isHexDigit(text[i + 2])) {
      // Reading stops at the first byte that is not a hex digit, as number parsing does.
      const int code =
          isHexDigit(text[i + 1]) ? hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]) : 0;
      // Only the '%' is copied, and the loop then copies both digits as ordinary characters. "%2F"
      // therefore stays "%2F" while "%20" becomes a blank, so decoding does not undo every
      // urlEncode result.
      if (isKeptEscape(code)) {
        out += c;
        continue;
      }
      out += static_cast<char>(code);
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

void XQStringUtil::combine(const std::vector<std::string>& items, std::string& out,
                           const std::string& separator) {
  combineInto(items, out, separator);
}

void XQStringUtil::combine(const std::list<std::string>& items, std::string& out,
                           const std::string& separator) {
  combineInto(items, out, separator);
}

bool XQStringUtil::isValidUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    // 0xc0 and 0xc1 could only start overlong forms, so excluding them spares two-byte sequences
    // the later range check.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is rejected without reading past it.
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3f);
    }
    // The lead byte alone cannot exclude these: E0 80 80 would decode to 0, and F4 90 80 80 to
    // 0x110000.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace tenvik
