// A data rate in bits per second (signed 64-bit), the unit of every rate the kvt engine keeps:
// bandwidth estimates, pacing and padding rates, option values.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>

namespace quaro::kvt {

class Bandwidth {
 public:
  constexpr Bandwidth() = default;

  // Returns the rate of |bps| bits per second.
  static constexpr Bandwidth FromBitsPerSecond(int64_t bps) { return Bandwidth(bps); }
  // Returns the rate of |kbps| thousand bits per second.
  static constexpr Bandwidth FromKBitsPerSecond(int64_t kbps) { return Bandwidth(kbps * 1000); }
  static constexpr Bandwidth Zero() { return Bandwidth(0); }
  static constexpr Bandwidth Infinite() { return Bandwidth(std::numeric_limits<int64_t>::max()); }

  constexpr int64_t ToBitsPerSecond() const { return bps_; }
  // Whole kbit/s, truncated toward zero.
  constexpr int64_t ToKBitsPerSecond() const { return bps_ / 1000; }
  constexpr bool IsZero() const { return bps_ == 0; }
  constexpr bool IsInfinite() const { return bps_ == std::numeric_limits<int64_t>::max(); }

  constexpr auto operator<=>(const Bandwidth&) const = default;

  // Writes the rate as kbit/s followed by " kbps".
  friend std::ostream& operator<<(std::ostream& os, Bandwidth bandwidth) {
    return os << bandwidth.ToKBitsPerSecond() << " kbps";
  }

 private:
  constexpr explicit Bandwidth(int64_t bps) : bps_(bps) {}

  int64_t bps_ = 0;
};

}  // namespace quaro::kvt
