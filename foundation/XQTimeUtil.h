#pragma once
// Wall-clock time stamps (milliseconds and microseconds since the Unix epoch), their decimal
// text, a local-time text, elapsed monotonic time and a sleep, shared by the whole core (messages, reports, logs).
#include <chrono>
#include <cstdint>
#include <string>

namespace tenvik {

class XQTimeUtil {
 public:
  XQTimeUtil() = delete;

  // Now on the wall clock, in microseconds since the epoch.
  static int64_t microTimestamp();
  // Now on the wall clock, in milliseconds since the epoch (microseconds / 1000, truncated).
  static int64_t intTimestamp();
  // Reads |text| as a base-10 integer the way strtoll does: leading white space, optional sign,
  // digits up to the first non-digit; 0 without digits, the int64 limit when out of range.
  static int64_t intTimestamp(const std::string& text);
  // Now in milliseconds, as decimal text.
  static std::string strTimestamp();
  // |value| as decimal text.
  static std::string strTimestamp(int64_t value);
  // The current local time as "%d/%02d/%02d %02d:%02d:%02d" (year, month, day, hour, minute,
  // second).
  static std::string localTime();
  // Whole milliseconds on the monotonic clock since |start|.
  static int64_t millisecondsSince(std::chrono::steady_clock::time_point start);
  // Blocks the calling thread for |seconds| whole seconds.
  static void Sleep(int64_t seconds);
};

}  // namespace tenvik
