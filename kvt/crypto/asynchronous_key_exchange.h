// A key exchange whose shared-key computation may finish later: the result is written to the
// caller's slot and announced through a callback. The handshake's exchanges all compute at once
// (SynchronousKeyExchange) and call back before returning.
#pragma once

#include <memory>
#include <string_view>

#include "kvt/base/kvt_tag.h"
#include "kvt/crypto/shared_key_interface.h"

namespace quaro::kvt {

class AsynchronousKeyExchange {
 public:
  // Told when a computation has finished.
  class Callback {
   public:
    virtual ~Callback() = default;
    // Called once with whether the shared key was computed.
    virtual void Run(bool ok) = 0;
  };

  virtual ~AsynchronousKeyExchange() = default;

  // Computes the shared key with the peer's |peer_public_value| into |shared_key| (left untouched
  // on failure) and then runs |callback| with the outcome.
  virtual void CalculateSharedKeyAsync(std::string_view peer_public_value,
                                       std::unique_ptr<const SharedKeyInterface>* shared_key,
                                       std::unique_ptr<Callback> callback) const = 0;
  // Returns the tag of the exchange (TIDH, MECC or P256).
  virtual KvtTag type() const = 0;
};

}  // namespace quaro::kvt
