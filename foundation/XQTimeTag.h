#pragma once
// The start and end of one timed step of the core, read from the monotonic clock; handed by
// value to the timing collectors (XQCollector), which log its duration.
#include <cstdint>
#include <ctime>
#include <string>

namespace tenvik {

struct XQTimeTag {
  timespec startTime{};
  timespec endTime{};

  // The duration in ms (negative when the end lies before the start).
  int64_t elapsedMs() const;
  // The duration as "%2d:%2d:%3d" (minutes capped at 59, seconds, milliseconds); a negative
  // duration reads as zero.
  std::string timeStr() const;
  // A monotonic clock reading, as the callers take for both fields.
  static timespec now();
};

}  // namespace tenvik
