/*
 * Draws or copies key bytes into a fixed buffer: a new key goes through a stack copy and Import,
 * so both ways of filling a key meet the same length checks.
 */
#include "transport/utils/crypto/symmetric_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "transport/utils/crypto/qmo_crypto.h"

namespace quaro::utils::crypto::internal {

std::shared_ptr<SymmetricKey> SymmetricKey::Create(SYMMETRIC_CIPHER cipher) {
  auto length = KeyLengthOf(cipher);
  if (!length || *length == 0 || *length > kMaxLength) return nullptr;
  uint8_t bytes[kMaxLength];
  if (RAND_bytes(bytes, static_cast<int>(*length)) != 1) return nullptr;
  auto key = std::make_shared<SymmetricKey>();
  const bool ok = key->Import(bytes, *length);
  // The stack copy is wiped whether or not Import accepted it.
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return ok ? key : nullptr;
}

SymmetricKey::~SymmetricKey() { qmo_sec_fill(key_, sizeof(key_)); }

bool SymmetricKey::Import(const uint8_t* bytes, size_t length) {
  // A length of 32 passes, while 20 is refused because it leaves a remainder of 4.
  if (bytes == nullptr || length == 0 || length > kMaxLength || length % 8 != 0) return false;
  std::memcpy(key_, bytes, length);
  length_ = length;
  return true;
}

}  // namespace quaro::utils::crypto::internal
