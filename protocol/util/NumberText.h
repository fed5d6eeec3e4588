#pragma once
// Decimal texts of numbers for the protocol layer's log lines and session ids.
#include <string>

namespace tenvik::util {

// The decimal text of `value`: "-" before a negative value, "0" for zero, no leading zeros.
inline std::string int2string(int value) { return std::to_string(value); }
// The decimal text of `value`, written as int2string writes it.
inline std::string long2string(long value) { return std::to_string(value); }

}  // namespace tenvik::util
