/*
 * Turns passwords into key material in two independent ways. The first chains Digest blocks until
 * the key and IV lengths of a cipher selector are filled; the second resolves the digest row and
 * leaves the work to OpenSSL's PBKDF2.
 */
#include "transport/utils/crypto/key_derivation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "transport/utils/crypto/digest.h"

namespace quaro::utils::crypto::internal {

bool KeyDerivationPBKDF1(SYMMETRIC_CIPHER cipher, DIGEST_ALGORITHM alg, const uint8_t* password,
                         size_t password_length, const uint8_t* salt, size_t count, uint8_t* key, uint8_t* iv) {
  constexpr size_t kSaltLength = 8;
  size_t key_owed = KeyLengthOf(cipher).value_or(0);
  size_t iv_owed = IvLengthOf(cipher).value_or(0);
  if (key_owed > 64 || iv_owed > 16 || password == nullptr) return false;
  uint8_t previous[EVP_MAX_MD_SIZE];
  size_t previous_length = 0;
  bool first = true;
  // Each pass makes one digest block. For selector 9 (32-byte key, 16-byte IV) with SHA-1 (20
  // bytes), pass one gives 20 key bytes, pass two 12 key and 8 IV bytes, pass three the last 8 IV
  // bytes.
  while (key_owed > 0 || iv_owed > 0) {
    auto digest = Digest::Create(alg, false, nullptr, 0);
    if (!digest) {
      OPENSSL_cleanse(previous, sizeof(previous));
      return false;
    }
    const size_t length = digest->DigestLength();
    // Later blocks start with the previous one; without this every block would be the same.
    if (!first) digest->Update(previous, previous_length);
    first = false;
    digest->Update(password, password_length);
    if (salt != nullptr) digest->Update(salt, kSaltLength);
    digest->Final(previous);
    // Starts at 1 because the hash above is the first round, so a |count| of 0 or 1 gives the same
    // result.
    for (size_t round = 1; round < count; ++round) {
      // Needed because Digest ignores Update after Final.
      digest->Reset();
      digest->Update(previous, length);
      digest->Final(previous);
    }
    previous_length = length;
    size_t used = 0;
    while (key_owed > 0 && used < length) {
      if (key != nullptr) *key++ = previous[used];
      ++used;
      --key_owed;
    }
    // |used| carries on from the key loop, so the IV begins at the byte right after the key.
    while (iv_owed > 0 && used < length) {
      if (iv != nullptr) *iv++ = previous[used];
      ++used;
      --iv_owed;
    }
  }
  OPENSSL_cleanse(previous, sizeof(previous));
  return true;
}

bool KeyDerivationPBKDF2(DIGEST_ALGORITHM alg, const uint8_t* password, size_t password_length, const uint8_t* salt,
                         size_t salt_length, size_t iterations, uint8_t* output, size_t output_length) {
  const DigestAlgorithm* row = DigestRowOf(alg);
  if (row == nullptr) return false;
  // OpenSSL takes these as int; a larger value would change in the casts below.
  if (password_length > INT_MAX || salt_length > INT_MAX || output_length > INT_MAX || iterations > INT_MAX) {
    return false;
  }
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), static_cast<int>(password_length), salt,
                           static_cast<int>(salt_length), static_cast<int>(iterations), row->evp(),
                           static_cast<int>(output_length), output) == 1;
}

}  // namespace quaro::utils::crypto::internal
