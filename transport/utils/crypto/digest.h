// A message digest or HMAC of the qmo_ layer (MD5, SHA-1, SHA-2). Made by Digest::Create for a
// digest selector; used by the flat qmo_digest_ functions, PBKDF1 and the kvt proof check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/utils/crypto/crypto_tables.h"

namespace quaro::utils::crypto::internal {

class Digest {
 public:
  // Makes a digest of |alg|, an HMAC under |key| of |key_length| bytes when |hmac| is set; empty
  // for an unknown selector or an HMAC without a key. The object is ready for data.
  static std::shared_ptr<Digest> Create(DIGEST_ALGORITHM alg, bool hmac, const uint8_t* key, size_t key_length);

  Digest() = default;
  virtual ~Digest() = default;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Starts a new computation with the same selector and key.
  virtual void Reset() = 0;
  // Feeds |length| bytes of |data|; ignored after Final until Reset.
  virtual void Update(const uint8_t* data, size_t length) = 0;
  // Writes DigestLength() bytes to |output|; a repeated Final writes the same digest again.
  virtual void Final(uint8_t* output) = 0;
  virtual size_t DigestLength() const = 0;
  virtual size_t BlockSize() const = 0;
};

}  // namespace quaro::utils::crypto::internal
