// A key exchange that computes the shared key at once: one own key pair, its public value for
// the hello, and the shared key with a peer's public value. The client makes one per connection
// attempt; the server keeps one per kind for all clients (KeyExchangeStore).
#pragma once

#include <memory>
#include <string_view>

#include "kvt/base/kvt_tag.h"
#include "kvt/base/random.h"
#include "kvt/crypto/asynchronous_key_exchange.h"
#include "kvt/crypto/shared_key_interface.h"

namespace quaro::kvt {

class PrivateKey;

class SynchronousKeyExchange : public AsynchronousKeyExchange {
 public:
  // Computes synchronously and runs |callback| before returning.
  void CalculateSharedKeyAsync(std::string_view peer_public_value, std::unique_ptr<const SharedKeyInterface>* shared_key,
                               std::unique_ptr<Callback> callback) const final;
  // Computes the shared key with |peer_public_value| into |shared_key|; false, |shared_key|
  // untouched, when the peer's value is not a valid public value of this exchange.
  virtual bool CalculateSharedKeySync(std::string_view peer_public_value,
                                      std::unique_ptr<const SharedKeyInterface>* shared_key) const = 0;
  // Returns the own public value in this exchange's wire form.
  virtual std::string_view public_value() const = 0;
};

// Returns a fresh exchange of kind |type| (a new private key); null, with a fatal-level log line,
// for an unknown tag.
std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(KvtTag type, Random* random);
// Returns an exchange over |private_key|; |type| is not used (the key knows its kind).
std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(KvtTag type, const PrivateKey& private_key);

}  // namespace quaro::kvt
