#pragma once
// Typed reads from public dictionaries that never fail: an absent key or a null value gives the
// empty string or 0. The body builder and the managers read host dictionaries through it.
#include <string>

#include "quarochat/QuaroChatValue.h"

namespace quaro {

// The public models this file uses.
using quarochat::QuaroChatDictionary;
using quarochat::QuaroChatValue;

class QuaroChatDictionaryUtil {
 public:
  QuaroChatDictionaryUtil() = delete;

  // The value of |key| in |dictionary| as text: a string unchanged, a number as its decimal
  // text (a flag as "1" or "0"); "" for an absent key, null, a list or a dictionary.
  static std::string safeStringValueForKey(const QuaroChatDictionary& dictionary,
                                           const std::string& key);
  // The value of |key| as a number of the named width: a number converted (floating point
  // truncated, clamped to the width's range) or a string read as a leading decimal number
  // (white space, sign and digits; clamped); 0 for anything else.
  static long safeIntegerValueForKey(const QuaroChatDictionary& dictionary, const std::string& key);
  static int safeIntValueForKey(const QuaroChatDictionary& dictionary, const std::string& key);
  static long long safeLongLongValueForKey(const QuaroChatDictionary& dictionary,
                                           const std::string& key);
  // The value of |key| as a double: a number, or a string read as a leading decimal floating
  // point number; 0 for anything else.
  static double safeDoubleValueForKey(const QuaroChatDictionary& dictionary, const std::string& key);
  // The value of |key|, or null for an absent key and for a null value. Valid while
  // |dictionary| is.
  static const QuaroChatValue* safeObjectForKey(const QuaroChatDictionary& dictionary,
                                                const std::string& key);

  // The number that starts |text| the way the typed reads take it (exposed for the builders that
  // read a length given as text).
  static long long longLongFromText(const std::string& text);
};

}  // namespace quaro
