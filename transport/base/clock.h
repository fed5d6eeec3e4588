// The monotonic clocks of the transport library and the kvt engine. None reads the wall clock,
// the Now functions included. The millisecond source behind commons::TickInMilliSeconds is
// replaceable (a test installs a virtual clock there); the others read the qmo_ clock.
#pragma once

#include <cstdint>
#include <functional>

namespace quaro::commons {

// Milliseconds from the process-wide millisecond source.
uint64_t TickInMilliSeconds();

}  // namespace quaro::commons

namespace quaro::transport {

using MilliSecondsGetter = std::function<uint64_t()>;

// Replaces the process-wide millisecond source with |getter|; meant for start-up (or a test),
// before the transports run. An empty |getter| restores the monotonic clock.
void SetMilliSecondsGetter(MilliSecondsGetter&& getter);

}  // namespace quaro::transport

namespace quaro::base {

// Monotonic milliseconds.
uint64_t TickMilliSeconds();
uint64_t TickInMilliSeconds();
uint64_t NowInMilliSeconds();
// Monotonic milliseconds times 1000 (millisecond resolution).
uint64_t TickMicroSeconds();
// Monotonic microseconds.
uint64_t TickInMicroSeconds();
uint64_t NowInMicroSeconds();
// Monotonic whole seconds.
uint64_t TickSeconds();
uint64_t TickInSeconds();
uint64_t NowInSeconds();

}  // namespace quaro::base
