/*
 * Prints times and spans as whole milliseconds, so 1999 microseconds appears as 1.
 */
#include "transport/time/time.h"

namespace quaro::time {

std::ostream& operator<<(std::ostream& os, Time time) { return os << time.ToMilliseconds(); }

std::ostream& operator<<(std::ostream& os, Time::Delta delta) {
  return os << delta.ToMilliseconds();
}

}  // namespace quaro::time
