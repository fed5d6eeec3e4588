/*
 * Answers key length, IV length, cipher and digest lookups from four constant arrays. The two
 * length arrays are indexed directly by selector, while the cipher and digest rows are searched by
 * their first field. A selector can therefore have lengths but no cipher row: 4 gives a 16-byte
 * key, yet CipherRowOf(4) is null.
 */
#include "transport/utils/crypto/crypto_tables.h"

#include <array>

namespace quaro::utils::crypto::internal {
namespace {

// Lengths in bits, indexed by selector 0..18; selector 16 has no row (kNone).
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr std::array<size_t, 19> kKeyBits = {128, 128, 128, 128, 128, 128, 128, 256, 256, 256,
                                             256, 256, 256, 256, 256, 512, kNone, 64, 64};
// Same index as kKeyBits, so both arrays must grow together. Selector 3 reads 96 here, a 12-byte
// IV; 0 means the selector takes no IV, unlike kNone.
constexpr std::array<size_t, 19> kIvBits = {0,   128, 0, 96, 0, 128, 0, 128, 0,     128,
                                            0,   96,  128, 0, 0, 128, kNone, 0, 64};

// Selectors 0 and 2 share a library cipher and differ only in the padding flag, as do 8 and 10.
const SymmetricAlgorithm cipher_to_alg_[] = {
    {0, EVP_aes_128_ecb, 128, 16, false}, {1, EVP_aes_128_cbc, 128, 16, true},
    {2, EVP_aes_128_ecb, 128, 16, true},  {3, EVP_aes_128_gcm, 128, 16, false},
    {5, EVP_aes_128_ctr, 128, 16, false}, {8, EVP_aes_256_ecb, 256, 16, false},
    {9, EVP_aes_256_cbc, 256, 16, true},  {10, EVP_aes_256_ecb, 256, 16, true},
    {11, EVP_aes_256_gcm, 256, 16, false}, {12, EVP_aes_256_ctr, 256, 16, false},
};

const DigestAlgorithm hash_alg_map[] = {
    {1, EVP_md5, 16, 64},     {2, EVP_sha1, 20, 64},    {3, EVP_sha256, 32, 64},
    {4, EVP_sha224, 28, 64},  {5, EVP_sha384, 48, 128}, {6, EVP_sha512, 64, 128},
};

std::optional<size_t> BytesAt(const std::array<size_t, 19>& bits, SYMMETRIC_CIPHER cipher) {
  // The range test must come before the index, since selectors are plain ints from outside.
  if (cipher < 0 || static_cast<size_t>(cipher) >= bits.size() || bits[cipher] == kNone) return std::nullopt;
  return bits[cipher] / 8;
}

}  // namespace

std::optional<size_t> KeyLengthOf(SYMMETRIC_CIPHER cipher) { return BytesAt(kKeyBits, cipher); }

std::optional<size_t> IvLengthOf(SYMMETRIC_CIPHER cipher) { return BytesAt(kIvBits, cipher); }

// The row is static, so the pointer stays valid and is not freed.
const SymmetricAlgorithm* CipherRowOf(SYMMETRIC_CIPHER cipher) {
  for (const auto& row : cipher_to_alg_) {
    if (row.cipher == cipher) return &row;
  }
  return nullptr;
}

const DigestAlgorithm* DigestRowOf(DIGEST_ALGORITHM alg) {
  for (const auto& row : hash_alg_map) {
    if (row.alg == alg) return &row;
  }
  return nullptr;
}

}  // namespace quaro::utils::crypto::internal
