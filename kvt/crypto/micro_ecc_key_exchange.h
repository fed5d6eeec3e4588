// The MECC key exchange: ECDH over secp256r1 with raw points. A private key is 32 big-endian
// bytes; the public value is x then y (32 big-endian bytes each, no format byte); the shared
// secret is the x coordinate of the shared point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kvt/base/random.h"
#include "kvt/crypto/sensitive_buffer.h"
#include "kvt/crypto/synchronous_key_exchange.h"

namespace quaro::kvt {

class MicroEccKeyExchange : public SynchronousKeyExchange {
 public:
  static constexpr size_t kPrivateKeySize = 32;
  static constexpr size_t kPublicValueSize = 64;
  static constexpr size_t kSharedSecretSize = 32;

  // Returns a private key (1 to the order less one) from the system's secure random generator;
  // empty on failure. |random| is not used: key material never comes from the engine's seeded
  // generator.
  static SensitiveBuffer NewPrivateKey(Random* random);
  // Returns an exchange over a new private key.
  static std::unique_ptr<MicroEccKeyExchange> New(Random* random);
  // Returns an exchange over the 32-byte |private_key|; null, with an info line, for another
  // length or a key that is zero or not below the order.
  static std::unique_ptr<MicroEccKeyExchange> New(std::string_view private_key);

  MicroEccKeyExchange(const MicroEccKeyExchange&) = delete;
  MicroEccKeyExchange& operator=(const MicroEccKeyExchange&) = delete;
  ~MicroEccKeyExchange() override;

  // Computes the 32-byte shared secret with the peer's 64-byte point; false for another length or
  // a point that is not on the curve.
  bool CalculateSharedKeySync(std::string_view peer_public_value,
                              std::unique_ptr<const SharedKeyInterface>* shared_key) const override;
  std::string_view public_value() const override {
    return std::string_view(reinterpret_cast<const char*>(public_value_.data()), public_value_.size());
  }
  KvtTag type() const override;

 private:
  MicroEccKeyExchange() = default;

  std::array<uint8_t, kPrivateKeySize> private_key_{};
  std::array<uint8_t, kPublicValueSize> public_value_{};
};

}  // namespace quaro::kvt
