/*
 * Reads loosely typed dictionary values as text, integers or doubles without reporting errors.
 * Each typed read first goes through find, which folds absent keys and nulls into one null
 * pointer. The integer reads then share clampedInteger and differ only in the limits they pass.
 * Text is parsed by hand for integers and by a guarded strtod for doubles.
 */
#include "api/utils/QuaroChatDictionaryUtil.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace quaro {

namespace {

// The pointer refers into |dictionary| itself, so it must not outlive it or a change to that
// entry.
const QuaroChatValue* find(const QuaroChatDictionary& dictionary, const std::string& key) {
  const auto it = dictionary.find(key);
  if (it == dictionary.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

double doubleFromText(const std::string& text) {
  // strtod needs a terminated buffer; std::string gives one. Hex and "inf"/"nan" forms are not
  // decimal numbers here.
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || (text[start] >= 0x09 && text[start] <= 0x0d))) {
    ++start;
  }
  size_t digits = start;
  if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
  // Requiring a digit or a point after the sign is what keeps "inf" and "nan" away from strtod. A
  // lone "." passes, but strtod converts nothing and gives 0.
  if (digits >= text.size() || !((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
    return 0;
  }
  // strtod would read "0x1F" as 31; here it gives 0.
  if (text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0) return 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str() + start, &end);
  return std::isfinite(value) ? value : (value > 0 ? HUGE_VAL : -HUGE_VAL);
}

// Converts first and limits last, so a text of "3000000000" read as an int gives 2147483647
// instead of wrapping.
long long clampedInteger(const QuaroChatValue& value, long long low, long long high) {
  long long number;
  if (value.isString()) {
    number = QuaroChatDictionaryUtil::longLongFromText(value.stringValue());
  } else if (value.isFloatingPoint()) {
    const double d = value.doubleValue();
    if (std::isnan(d)) return 0;
    // The limits are tested before the cast because casting an out-of-range double is undefined.
    // LLONG_MAX becomes 2^63 as a double, one above the real limit, and >= catches that value too.
    // Within the limits, -3.9 gives -3.
    if (d <= static_cast<double>(low)) return low;
    if (d >= static_cast<double>(high)) return high;
    return static_cast<long long>(d);
  } else if (value.isNumber()) {
    // An unsigned value this large has no long long form, so the upper limit is returned directly.
    if (value.isUnsigned() && value.uint64Value() > static_cast<unsigned long long>(LLONG_MAX)) {
      return high;
    }
    number = value.int64Value();
  } else {
    return 0;
  }
  return number < low ? low : number > high ? high : number;
}

}  // namespace

// Collects the digits as an unsigned magnitude and applies the sign at the end, because the
// magnitude of LLONG_MIN does not fit in a long long. Reading stops at the first other character:
// " -12ab" gives -12, and "ab" gives 0.
long long QuaroChatDictionaryUtil::longLongFromText(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= 0x09 && text[pos] <= 0x0d))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const unsigned digit = static_cast<unsigned>(text[pos] - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap unnoticed. With
    // 1844674407370955161 collected, a next digit of 5 still fits exactly, while 6 counts as
    // overflow.
    if (magnitude > (ULLONG_MAX - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (overflow || magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1) return LLONG_MIN;
    // 2^63 cannot be negated as a long long, so LLONG_MIN is returned by name.
    return magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN
                                                                     : -static_cast<long long>(magnitude);
  }
  if (overflow || magnitude > static_cast<unsigned long long>(LLONG_MAX)) return LLONG_MAX;
  return static_cast<long long>(magnitude);
}

std::string QuaroChatDictionaryUtil::safeStringValueForKey(const QuaroChatDictionary& dictionary,
                                                           const std::string& key) {
  const QuaroChatValue* value = find(dictionary, key);
  if (value == nullptr) return "";
  if (value->isString()) return value->stringValue();
  if (!value->isNumber()) return "";
  // Flags count as numbers, so they are picked out before the general integer branches.
  if (value->kind() == QuaroChatValue::Kind::Bool) return value->int64Value() ? "1" : "0";
  if (value->isUnsigned()) return std::to_string(value->uint64Value());
  if (!value->isFloatingPoint()) return std::to_string(value->int64Value());
  char buffer[64];
  const double d = value->doubleValue();
  // A float is formatted as a float to get its own shortest text: 0.1f gives "0.1", where its
  // double value would give "0.10000000149011612".
  const auto result = value->kind() == QuaroChatValue::Kind::Float
                          ? std::to_chars(buffer, buffer + sizeof(buffer), static_cast<float>(d))
                          : std::to_chars(buffer, buffer + sizeof(buffer), d);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buffer, result.ptr);
}

long QuaroChatDictionaryUtil::safeIntegerValueForKey(const QuaroChatDictionary& dictionary,
                                                     const std::string& key) {
  const QuaroChatValue* value = find(dictionary, key);
  // The width of long depends on the platform, and so does the value at which this read clamps.
  return value ? static_cast<long>(clampedInteger(*value, LONG_MIN, LONG_MAX)) : 0;
}

int QuaroChatDictionaryUtil::safeIntValueForKey(const QuaroChatDictionary& dictionary,
                                                const std::string& key) {
  const QuaroChatValue* value = find(dictionary, key);
  return value ? static_cast<int>(clampedInteger(*value, INT_MIN, INT_MAX)) : 0;
}

long long QuaroChatDictionaryUtil::safeLongLongValueForKey(const QuaroChatDictionary& dictionary,
                                                           const std::string& key) {
  const QuaroChatValue* value = find(dictionary, key);
  return value ? clampedInteger(*value, LLONG_MIN, LLONG_MAX) : 0;
}

double QuaroChatDictionaryUtil::safeDoubleValueForKey(const QuaroChatDictionary& dictionary,
                                                      const std::string& key) {
  const QuaroChatValue* value = find(dictionary, key);
  if (value == nullptr) return 0;
  if (value->isString()) return doubleFromText(value->stringValue());
  return value->doubleValue();
}

const QuaroChatValue* QuaroChatDictionaryUtil::safeObjectForKey(const QuaroChatDictionary& dictionary,
                                                                const std::string& key) {
  return find(dictionary, key);
}

}  // namespace quaro
