#pragma once
// Static text helpers of the core: lower-casing, splitting, trimming, joining, the user-name
// check, URL decoding, and the conversions of numbers and flags to text and back with the
// semantics of standard text streams. Stateless; safe on any thread. Texts are byte strings.
#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace tenvik {

class XQStringUtil {
 public:
  // Returns |text| with every byte passed through the C library's lower-case mapping.
  static std::string lowercaseString(const std::string& text);

  // Fills |items| with the pieces of |text| between the bytes of |separators|, empty pieces
  // included; an empty |text| leaves |items| as it was, an empty set gives the whole text.
  static void split(const std::string& text, const std::string& separators,
                    std::vector<std::string>& items);
  static void split(const std::string& text, const std::string& separators,
                    std::list<std::string>& items);

  // Returns |text| without leading and trailing space, tab, line feed, vertical tab and carriage
  // return (a form feed is kept).
  static std::string trimWhiteSpace(const std::string& text);

  // Returns whether |text| is 1 to 255 bytes of letters, digits, '-', '.' and '_'.
  static bool regexUsername(const std::string& text);

  // Returns whether |text| is well-formed UTF-8: no stray or missing continuation byte, no
  // overlong form, no surrogate, nothing above U+10FFFF.
  static bool isValidUtf8(const std::string& text);

  // Returns |value| in decimal.
  static std::string to_string(int value);

  // Returns whether |part| occurs anywhere in |text|; false when either is empty.
  static bool stringIsBeginWithSubStr(const std::string& text, const std::string& part);

  // Returns |text| URL-decoded: '+' becomes a blank and "%XX" its byte, except that an escape of
  // a letter, digit or URL-reserved character is left as it stands.
  static std::string urlDecode(const std::string& text);
  // Returns |text| percent-encoded: letters, digits and "-._~" stay, every other byte becomes
  // "%" and two upper-case hexadecimal digits.
  static std::string urlEncode(const std::string& text);
  // Returns |text| as one path segment of a URL: percent-encoded, and "." or ".." with their dots
  // encoded too, so a name from outside can never reach another path.
  static std::string urlPathSegment(const std::string& text);

  // Replaces |out| by the non-empty |items| joined with |separator|.
  static void combine(const std::vector<std::string>& items, std::string& out,
                      const std::string& separator);
  static void combine(const std::list<std::string>& items, std::string& out,
                      const std::string& separator);

  // Returns the text that a default output stream writes for |value| (bools as "1"/"0", floating
  // point with 6 significant digits).
  template <typename T>
  static std::string convert2String(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
  }

  // Returns the value a default input stream reads from |text|: leading white space skipped,
  // trailing text ignored, 0 when there is no value, the type's limit when out of range.
  template <typename T>
  static T convertFromString(const std::string& text) {
    std::istringstream stream(text);
    T value{};
    stream >> value;
    return value;
  }
};

// Any integer but 0 reads as true; a text without an integer reads as false.
template <>
inline bool XQStringUtil::convertFromString<bool>(const std::string& text) {
  return convertFromString<long long>(text) != 0;
}

}  // namespace tenvik
