// A symmetric key of up to 64 bytes, shared between key handles and the ciphers given it; its
// bytes are overwritten with random data when the last holder lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/utils/crypto/crypto_tables.h"

namespace quaro::utils::crypto::internal {

class SymmetricKey {
 public:
  static constexpr size_t kMaxLength = 64;

  // Makes a key of random bytes of the key length of |cipher|; empty for a selector without one.
  static std::shared_ptr<SymmetricKey> Create(SYMMETRIC_CIPHER cipher);

  SymmetricKey() = default;
  ~SymmetricKey();
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;

  // Copies |length| bytes of |bytes| (at most 64, a multiple of 8); any other length leaves the key unchanged.
  bool Import(const uint8_t* bytes, size_t length);
  // The 64-byte key buffer.
  const uint8_t* Get() const { return key_; }
  size_t KeyLength() const { return length_; }
  bool IsValid() const { return length_ != 0; }

 private:
  uint8_t key_[kMaxLength] = {};
  size_t length_ = 0;
};

}  // namespace quaro::utils::crypto::internal
