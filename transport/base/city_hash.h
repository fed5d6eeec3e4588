// CityHash64 (version 1.1 of the published algorithm): a fast, well-mixed, non-cryptographic
// 64-bit hash. The kvt engine keys its per-address tables with it (IPv6 socket addresses).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quaro::base {

// Returns the 64-bit CityHash of the |length| bytes at |data|.
uint64_t CityHash64(const void* data, size_t length);

}  // namespace quaro::base
