// The 64-bit option codes of a stream's FEC settings: FecParameters as stream option 4 (unique
// and redundancy, delay in milliseconds, adaptive and immediate-packets bits) and
// FecParametersEx as option 7 (the low bytes of the two bounds).
#pragma once

#include <cstdint>

#include "kvt/stream/fec_parameters.h"

namespace quaro::kvt {

class FecParametersCoder {
 public:
  FecParametersCoder() = delete;
  // Returns the option-4 code of |parameters|.
  static uint64_t Encode(const FecParameters& parameters);
  // Returns the settings an option-4 |code| carries.
  static FecParameters Decode(uint64_t code);
};

class FecParametersExCoder {
 public:
  FecParametersExCoder() = delete;
  // Returns the option-7 code of |parameters|.
  static uint64_t Encode(const FecParametersEx& parameters);
  // Returns the bounds an option-7 |code| carries.
  static FecParametersEx Decode(uint64_t code);
};

}  // namespace quaro::kvt
