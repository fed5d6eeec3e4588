// Password-based key derivations of the qmo_ layer: the classic bytes-to-key chain (PBKDF1 style,
// key first, then IV) and PBKDF2-HMAC. Used by the flat qmo_key_derivation_ functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/utils/crypto/crypto_tables.h"

namespace quaro::utils::crypto::internal {

// Derives the key and IV lengths of |cipher| from |password| of |password_length| bytes and an
// optional 8-byte |salt| with digest |alg|, each round hashed |count| times; |key| or |iv| may be
// null (their bytes are still consumed). True when every key and IV byte was produced.
bool KeyDerivationPBKDF1(SYMMETRIC_CIPHER cipher, DIGEST_ALGORITHM alg, const uint8_t* password,
                         size_t password_length, const uint8_t* salt, size_t count, uint8_t* key, uint8_t* iv);

// PBKDF2-HMAC of |alg| over |password| and |salt| with |iterations| rounds into |output| of
// |output_length| bytes; false for an unknown digest or a library failure.
bool KeyDerivationPBKDF2(DIGEST_ALGORITHM alg, const uint8_t* password, size_t password_length, const uint8_t* salt,
                         size_t salt_length, size_t iterations, uint8_t* output, size_t output_length);

}  // namespace quaro::utils::crypto::internal
