// An amount of data in bytes with explicit infinities, the size type of the delay-based
// controller's records.
#pragma once

#include <cstdint>

#include "kvt/core/cc_algorithm/unit_base.h"

namespace quaro {

class DataSize : public UnitBase<DataSize> {
 public:
  constexpr DataSize() = default;

  static constexpr DataSize Bytes(int64_t bytes) { return DataSize(bytes); }

  constexpr int64_t bytes() const { return value(); }

  constexpr DataSize operator+(DataSize other) const { return DataSize(Sum(value(), other.value())); }
  constexpr DataSize operator-(DataSize other) const { return DataSize(Difference(value(), other.value())); }

 private:
  friend class UnitBase<DataSize>;
  constexpr explicit DataSize(int64_t bytes) : UnitBase(bytes) {}
};

}  // namespace quaro
