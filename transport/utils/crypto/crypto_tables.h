// Read-only tables of the qmo_ crypto layer: key and IV lengths and the library cipher of each
// symmetric cipher selector, and the library digest of each digest selector. Built once at load;
// read by the symmetric, digest and key-derivation objects.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <optional>

namespace quaro::utils::crypto::internal {

// Plain integer selectors, as the flat functions take them.
using SYMMETRIC_CIPHER = int;
using DIGEST_ALGORITHM = int;

// The digest selector of SHA-256.
inline constexpr DIGEST_ALGORITHM kDigestSha256 = 3;

// One row of the cipher table: the library cipher built for a selector.
struct SymmetricAlgorithm {
  SYMMETRIC_CIPHER cipher;
  const EVP_CIPHER* (*evp)();
  size_t key_bits;
  size_t block_size;
  bool padding;
};

// One row of the digest table.
struct DigestAlgorithm {
  DIGEST_ALGORITHM alg;
  const EVP_MD* (*evp)();
  size_t digest_length;
  size_t block_size;
};

// Key length of |cipher| in bytes; empty for a selector not in the table.
std::optional<size_t> KeyLengthOf(SYMMETRIC_CIPHER cipher);
// IV length of |cipher| in bytes; empty for a selector not in the table.
std::optional<size_t> IvLengthOf(SYMMETRIC_CIPHER cipher);
// The cipher-table row of |cipher|, or null when no generic cipher is built for it.
const SymmetricAlgorithm* CipherRowOf(SYMMETRIC_CIPHER cipher);
// The digest-table row of |alg|, or null for an unknown selector.
const DigestAlgorithm* DigestRowOf(DIGEST_ALGORITHM alg);

}  // namespace quaro::utils::crypto::internal
