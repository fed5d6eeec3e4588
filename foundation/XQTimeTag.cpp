/*
 * Turns two clock readings into a signed millisecond count and, built on that count, a
 * fixed-layout text.
 */
#include "foundation/XQTimeTag.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tenvik {

int64_t XQTimeTag::elapsedMs() const {
  // The nanosecond difference may be negative and then borrows from the seconds: 1.9 s to 2.1 s
  // gives 1000 - 800 = 200.
  return (static_cast<int64_t>(endTime.tv_sec) - startTime.tv_sec) * 1000 +
         (static_cast<int64_t>(endTime.tv_nsec) - startTime.tv_nsec) / 1000000;
}

std::string XQTimeTag::timeStr() const {
  const int64_t ms = std::max<int64_t>(elapsedMs(), 0);
  // Only the minutes stop at 59; the seconds and milliseconds of a longer duration go on cycling.
  const int minutes = static_cast<int>(std::min<int64_t>(ms / 60000, 59));
  const int seconds = static_cast<int>((ms / 1000) % 60);
  const int milliseconds = static_cast<int>(ms % 1000);
  char text[16];  // "59:59:999" is the longest text the bounded values give
  std::snprintf(text, sizeof(text), "%2d:%2d:%3d", minutes, seconds, milliseconds);
  return text;
}

timespec XQTimeTag::now() {
  timespec reading{};
  clock_gettime(CLOCK_MONOTONIC, &reading);
  return reading;
}

}  // namespace tenvik
