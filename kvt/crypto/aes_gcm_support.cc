/*
 * Provides stateless helpers for packet protection. Ciphers made by MakeKeyedCipher come from the
 * transport library, while the tag of an empty plaintext is computed with OpenSSL directly.
 * Failures are reported as false or an empty string.
 */
#include "kvt/crypto/aes_gcm_support.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace quaro::kvt::aes_gcm_support {

using utils::crypto::internal::Symmetric;
using utils::crypto::internal::SymmetricKey;

// Builds both objects in locals and assigns them together at the end, so a caller never holds a
// new key beside an old cipher.
bool MakeKeyedCipher(std::string_view bytes, int cipher_id, std::shared_ptr<SymmetricKey>* key,
                     std::shared_ptr<Symmetric>* cipher) {
  auto new_key = std::make_shared<SymmetricKey>();
  if (!new_key->Import(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return false;
  auto new_cipher = Symmetric::Create(cipher_id, new_key);
  if (!new_cipher) return false;
  *key = std::move(new_key);
  *cipher = std::move(new_cipher);
  return true;
}

// Bytes of the iv after the fourth are not read. Packet number 0x0102 puts 2 in nonce[4], 1 in
// nonce[5] and 0 in the rest.
void WriteNonce(const uint8_t* iv, uint64_t packet_number, uint8_t* nonce) {
  for (size_t i = 0; i < 4; ++i) nonce[i] = iv[i];
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(packet_number >> (8 * i));
}

bool EmptyPlaintextTag(const uint8_t* key, const uint8_t* nonce, std::string_view aad, uint8_t* tag,
                       size_t tag_length) {
  // The tag limit keeps the final copy inside full_tag, and the INT_MAX limit keeps the cast to
  // OpenSSL's int length exact.
  if (key == nullptr || nonce == nullptr || tag == nullptr || tag_length > 16 || aad.size() > INT_MAX) return false;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  int written = 0;
  uint8_t full_tag[16];
  const bool ok =
      EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, key, nonce) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(context, nullptr, &written, reinterpret_cast<const uint8_t*>(aad.data()),
                                        static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptFinal_ex(context, full_tag, &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, sizeof(full_tag), full_tag) == 1;
  EVP_CIPHER_CTX_free(context);
  // A shorter tag is the leading part of the full 16 bytes; on failure the caller's buffer stays
  // as it was.
  if (ok) std::memcpy(tag, full_tag, tag_length);
  return ok;
}

std::string HeaderProtectionMask(Symmetric* cipher, std::string_view sample) {
  constexpr size_t kSampleSize = 16;
  if (cipher == nullptr || sample.size() != kSampleSize) return std::string();
  // The ECB selector pads, so the library wants room for one more block.
  uint8_t out[2 * kSampleSize];
  const size_t written = cipher->Encrypt(reinterpret_cast<const uint8_t*>(sample.data()), kSampleSize, nullptr, 0,
                                         nullptr, 0, out, sizeof(out), nullptr, 0);
  if (written < kSampleSize) return std::string();
  // Only the first block encrypts the sample; any padding block after it is dropped.
  return std::string(reinterpret_cast<const char*>(out), kSampleSize);
}

}  // namespace quaro::kvt::aes_gcm_support
