/*
 * Serves time from two sources. commons::TickInMilliSeconds calls the replaceable getter, while
 * the base functions read the qmo clock directly. Installing a getter therefore leaves base time
 * unchanged, and the two readings may then differ.
 */
#include "transport/base/clock.h"

#include <utility>

#include "transport/utils/qmo_util.h"

namespace quaro {
namespace {

uint64_t QmoMilliseconds() { return static_cast<uint64_t>(qmo_current_time()); }

// Never destroyed: every thread of the library reads the clock, also while the process exits.
transport::MilliSecondsGetter& MillisecondSource() {
  static transport::MilliSecondsGetter& source = *new transport::MilliSecondsGetter(&QmoMilliseconds);
  return source;
}

}  // namespace

namespace commons {

uint64_t TickInMilliSeconds() { return MillisecondSource()(); }

}  // namespace commons

namespace transport {

void SetMilliSecondsGetter(MilliSecondsGetter&& getter) {
  // Takes no lock, so no other thread may be reading the source during the assignment.
  MillisecondSource() = getter ? std::move(getter) : MilliSecondsGetter(&QmoMilliseconds);
}

}  // namespace transport

namespace base {

uint64_t TickMilliSeconds() { return QmoMilliseconds(); }
uint64_t TickInMilliSeconds() { return QmoMilliseconds(); }
uint64_t NowInMilliSeconds() { return QmoMilliseconds(); }
// Advances in steps of 1000: 12 ms reads as 12000.
uint64_t TickMicroSeconds() { return QmoMilliseconds() * 1000; }
uint64_t TickInMicroSeconds() { return static_cast<uint64_t>(qmo_current_time_us()); }
uint64_t NowInMicroSeconds() { return static_cast<uint64_t>(qmo_current_time_us()); }
// Drops the remainder, so 1999 ms is 1 second.
uint64_t TickSeconds() { return QmoMilliseconds() / 1000; }
uint64_t TickInSeconds() { return QmoMilliseconds() / 1000; }
uint64_t NowInSeconds() { return QmoMilliseconds() / 1000; }

}  // namespace base
}  // namespace quaro
