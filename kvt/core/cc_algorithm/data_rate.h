// A data rate in bits per second with explicit infinities, the rate type of the delay-based
// controller's records and estimators.
#pragma once

#include <cstdint>

#include "kvt/core/cc_algorithm/data_size.h"
#include "kvt/core/cc_algorithm/time_delta.h"
#include "kvt/core/cc_algorithm/unit_base.h"

namespace quaro {

class DataRate : public UnitBase<DataRate> {
 public:
  constexpr DataRate() = default;

  static constexpr DataRate BitsPerSec(int64_t bps) { return DataRate(bps); }
  static constexpr DataRate KilobitsPerSec(int64_t kbps) {
    return DataRate(Saturate(static_cast<__int128>(kbps) * 1000));
  }

  constexpr int64_t bps() const { return value(); }
  constexpr int64_t kbps() const { return value() / 1000; }

  // The bytes this rate carries in |delta|: (bps x us + 4,000,000) / 8,000,000, saturated before
  // the infinities.
  constexpr DataSize operator*(TimeDelta delta) const {
    const __int128 bytes = (static_cast<__int128>(value()) * delta.us() + 4000000) / 8000000;
    if (bytes >= kPlusInfinityValue) return DataSize::Bytes(kPlusInfinityValue - 1);
    if (bytes <= kMinusInfinityValue) return DataSize::Bytes(kMinusInfinityValue + 1);
    return DataSize::Bytes(static_cast<int64_t>(bytes));
  }

 private:
  friend class UnitBase<DataRate>;
  constexpr explicit DataRate(int64_t bps) : UnitBase(bps) {}
};

}  // namespace quaro
