// How a connection was made: before any answer from the peer, or after the exchange of hellos.
#pragma once

#include <cstdint>

namespace quaro::kvt {

enum class HandshakeType : uint8_t { kZeroRtt = 0, kOneRtt = 1 };

}  // namespace quaro::kvt
