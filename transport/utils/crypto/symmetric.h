// A symmetric cipher of the qmo_ layer (AES in ECB, CBC, CTR, GCM and XTS): each Encrypt or
// Decrypt is one whole operation with nothing held between calls. Made by Symmetric::Create for a
// cipher selector; used by the flat qmo_symmetric_ functions and, through them, kvt packet protection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/utils/crypto/crypto_tables.h"
#include "transport/utils/crypto/symmetric_key.h"

namespace quaro::utils::crypto::internal {

class Symmetric {
 public:
  // Makes the cipher of selector |cipher|, keyed with |key| when given; empty for a selector
  // without a cipher or a key the cipher refuses.
  static std::shared_ptr<Symmetric> Create(SYMMETRIC_CIPHER cipher, const std::shared_ptr<SymmetricKey>& key);
  // Makes an AES-XTS cipher of selector 7 (32-byte key) or 15 (64-byte key).
  static std::shared_ptr<Symmetric> CreateXts(SYMMETRIC_CIPHER cipher, const std::shared_ptr<SymmetricKey>& key);

  Symmetric() = default;
  virtual ~Symmetric() = default;
  Symmetric(const Symmetric&) = delete;
  Symmetric& operator=(const Symmetric&) = delete;

  // Takes a copy of the bytes of |key|; false (old key kept) for a missing key or a wrong length.
  virtual bool SetKey(const std::shared_ptr<SymmetricKey>& key) = 0;
  // Encrypts |input| of |input_length| bytes with |iv| into |output| of |capacity| bytes, feeding
  // |aad| as authenticated data and writing |tag_length| tag bytes to |tag|; returns the bytes
  // written, 0 on any failure.
  virtual size_t Encrypt(const uint8_t* input, size_t input_length, const uint8_t* iv, size_t iv_length,
                         const uint8_t* aad, size_t aad_length, uint8_t* output, size_t capacity, uint8_t* tag,
                         size_t tag_length) = 0;
  // Decrypts like Encrypt, checking |tag| of |tag_length| bytes; 0 also when authentication fails.
  virtual size_t Decrypt(const uint8_t* input, size_t input_length, const uint8_t* iv, size_t iv_length,
                         const uint8_t* aad, size_t aad_length, uint8_t* output, size_t capacity, uint8_t* tag,
                         size_t tag_length) = 0;
};

}  // namespace quaro::utils::crypto::internal
