// Small helpers the delay-based controller's tests share.
#pragma once

#include <cstdint>

#include "kvt/core/cc_algorithm/timestamp.h"

namespace quaro::test {

// The instant |ms| milliseconds after the controller's clock origin.
inline Timestamp Ms(int64_t ms) { return Timestamp::Millis(ms); }

}  // namespace quaro::test
