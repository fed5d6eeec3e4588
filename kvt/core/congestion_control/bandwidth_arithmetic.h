// The rate arithmetic that the congestion senders share: rates from bytes over a span, bytes a
// rate delivers in a span, and rates scaled by a factor. Infinite rates stay infinite and no
// product overflows.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kvt/base/bandwidth.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// Returns |bytes| over |interval| (bytes x 8 x 1000000 / microseconds); infinite for an interval
// that is not positive.
inline Bandwidth BandwidthFromBytesAndDelta(uint64_t bytes, time::Time::Delta interval) {
  const int64_t us = interval.ToMicroseconds();
  if (us <= 0) return Bandwidth::Infinite();
  const __int128 bps = static_cast<__int128>(bytes) * 8 * 1000000 / us;
  if (bps >= std::numeric_limits<int64_t>::max()) return Bandwidth::Infinite();
  return Bandwidth::FromBitsPerSecond(static_cast<int64_t>(bps));
}

// Returns the bytes |bandwidth| delivers in |interval|: (bits per second / 8) x microseconds /
// 1000000, 0 for a negative rate or span and saturated at the largest u64.
inline uint64_t BytesInDelta(Bandwidth bandwidth, time::Time::Delta interval) {
  const int64_t bps = bandwidth.ToBitsPerSecond();
  const int64_t us = interval.ToMicroseconds();
  if (bps <= 0 || us <= 0) return 0;
  const __int128 bytes = static_cast<__int128>(bps / 8) * us / 1000000;
  if (bytes >= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(bytes);
}

// Clamps |bytes| to the u32 range of window arithmetic.
inline uint32_t SaturatedU32(uint64_t bytes) {
  return bytes > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(bytes);
}

namespace internal {
inline Bandwidth FromDouble(double bps) {
  if (!(bps > 0)) return Bandwidth::Zero();
  if (bps >= 9.2e18) return Bandwidth::Infinite();
  return Bandwidth::FromBitsPerSecond(static_cast<int64_t>(bps));
}
}  // namespace internal

// Returns |bandwidth| x |factor| rounded half away from zero; a negative result is 0 and an
// infinite rate scaled up stays infinite.
inline Bandwidth ScaleRounded(Bandwidth bandwidth, double factor) {
  if (bandwidth.IsInfinite() && factor > 0) return Bandwidth::Infinite();
  return internal::FromDouble(std::round(static_cast<double>(bandwidth.ToBitsPerSecond()) * factor));
}

// Returns |bandwidth| x |factor| truncated toward zero; a negative result is 0 and an infinite
// rate scaled up stays infinite.
inline Bandwidth ScaleTruncated(Bandwidth bandwidth, double factor) {
  if (bandwidth.IsInfinite() && factor > 0) return Bandwidth::Infinite();
  return internal::FromDouble(std::trunc(static_cast<double>(bandwidth.ToBitsPerSecond()) * factor));
}

}  // namespace quaro::kvt
