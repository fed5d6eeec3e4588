// What a path reports besides frames; the connection passes it on to the session.
#pragma once

#include <cstdint>

namespace quaro::kvt {

enum class NetworkEvent : uint8_t {
  // The frames of acknowledged and lost packets were handed back.
  kFramesCallbackDone = 0,
};

}  // namespace quaro::kvt
