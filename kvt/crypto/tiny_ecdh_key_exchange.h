// The TIDH key exchange: ECDH over the binary curve NIST B-163. A private key is 24 bytes read as
// a little-endian number; public values and shared secrets are the x and y coordinates of a
// point, 24 little-endian bytes each.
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

class TinyEcdhKeyExchange : public SynchronousKeyExchange {
 public:
  static constexpr size_t kPrivateKeySize = 24;
  static constexpr size_t kPublicValueSize = 48;
  // A usable private key keeps at least this many significant bits once clamped below the order.
  static constexpr int kMinPrivateKeyBits = 81;

  // Returns 24 bytes of private key from the system's secure random generator. |random| is not
  // used: key material never comes from the engine's seeded generator.
  static SensitiveBuffer NewPrivateKey(Random* random);
  // Returns an exchange over a new private key.
  static std::unique_ptr<TinyEcdhKeyExchange> New(Random* random);
  // Returns an exchange over the 24-byte |private_key|; null for another length or a key with
  // fewer than 81 significant bits once the bits from the order's top bit upward are cleared.
  static std::unique_ptr<TinyEcdhKeyExchange> New(std::string_view private_key);

  TinyEcdhKeyExchange(const TinyEcdhKeyExchange&) = delete;
  TinyEcdhKeyExchange& operator=(const TinyEcdhKeyExchange&) = delete;
  ~TinyEcdhKeyExchange() override;

  // Computes the 48-byte shared point with the peer's 48-byte point; false for another length,
  // a point that is zero, off the curve or outside the base point's subgroup.
  bool CalculateSharedKeySync(std::string_view peer_public_value,
                              std::unique_ptr<const SharedKeyInterface>* shared_key) const override;
  std::string_view public_value() const override {
    return std::string_view(reinterpret_cast<const char*>(public_value_.data()), public_value_.size());
  }
  KvtTag type() const override;

  // The private key as clamped for use.
  std::string_view private_key() const {
    return std::string_view(reinterpret_cast<const char*>(private_key_.data()), private_key_.size());
  }

 private:
  TinyEcdhKeyExchange() = default;

  std::array<uint8_t, kPrivateKeySize> private_key_{};
  std::array<uint8_t, kPublicValueSize> public_value_{};
};

}  // namespace quaro::kvt
