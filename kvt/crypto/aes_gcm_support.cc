#include "kvt/crypto/aes_gcm_support.h"

namespace quaro::kvt::aes_gcm_support {

using utils::crypto::internal::Symmetric;
using utils::crypto::internal::SymmetricKey;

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

void WriteNonce(const uint8_t* iv, uint64_t packet_number, uint8_t* nonce) {
  for (size_t i = 0; i < 4; ++i) nonce[i] = iv[i];
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(packet_number >> (8 * i));
}

std::string HeaderProtectionMask(Symmetric* cipher, std::string_view sample) {
  constexpr size_t kSampleSize = 16;
  if (cipher == nullptr || sample.size() != kSampleSize) return std::string();
  // The ECB selector pads, so the library wants room for one more block.
  uint8_t out[2 * kSampleSize];
  const size_t written = cipher->Encrypt(reinterpret_cast<const uint8_t*>(sample.data()), kSampleSize, nullptr, 0,
                                         nullptr, 0, out, sizeof(out), nullptr, 0);
  if (written < kSampleSize) return std::string();
  return std::string(reinterpret_cast<const char*>(out), kSampleSize);
}

}  // namespace quaro::kvt::aes_gcm_support
