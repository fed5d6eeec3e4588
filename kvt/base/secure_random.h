// A random source backed by the crypto library's secure generator: what Random::Create makes, so
// handshake numbers, nonces and connection ids cannot be predicted from the ones seen on the wire.
#pragma once

#include <cstddef>

#include "kvt/base/random.h"

namespace quaro::kvt {

class SecureRandom : public Random {
 public:
  SecureRandom() = default;
  SecureRandom(const SecureRandom&) = delete;
  SecureRandom& operator=(const SecureRandom&) = delete;

  // Fills the |length| bytes at |buffer| from the secure generator (the system's random device
  // should that generator ever fail).
  void RandBytes(void* buffer, size_t length) override;
};

}  // namespace quaro::kvt
