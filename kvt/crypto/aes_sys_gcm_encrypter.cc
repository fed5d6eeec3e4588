/*
 * Seals packets by deriving a nonce from iv_ and the packet number, encrypting, and appending the
 * tag. A packet key must be installed before the first seal, and sealed_ records each number used
 * under it so that no nonce repeats. Header protection runs on its own key and cipher and does not
 * touch that record.
 */
#include "kvt/crypto/aes_sys_gcm_encrypter.h"

#include <cstring>

#include "kvt/crypto/aes_gcm_support.h"

namespace quaro::kvt {

bool AesSysGcmEncrypter::SetKey(std::string_view key) {
  if (key.size() != kKeySize) return false;
  if (!aes_gcm_support::MakeKeyedCipher(key, aes_gcm_support::kAes128Gcm, &key_, &cipher_)) return false;
  // Cleared only after the new key is in place: if keying fails, the old key stays and its used
  // numbers must still be refused.
  sealed_.Clear();
  return true;
}

// Changing the prefix does not clear sealed_, so numbers already used stay refused until SetKey
// succeeds.
bool AesSysGcmEncrypter::SetNoncePrefix(std::string_view nonce_prefix) {
  if (nonce_prefix.size() != kNoncePrefixSize) return false;
  std::memcpy(iv_, nonce_prefix.data(), nonce_prefix.size());
  return true;
}

bool AesSysGcmEncrypter::SetIV(std::string_view iv) {
  if (iv.size() != kNonceSize) return false;
  std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

bool AesSysGcmEncrypter::SetHeaderProtectionKey(std::string_view key) {
  if (key.size() != kKeySize) return false;
  return aes_gcm_support::MakeKeyedCipher(key, aes_gcm_support::kAes128Ecb, &header_protection_key_,
                                          &header_protection_cipher_);
}

bool AesSysGcmEncrypter::EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                                       strings::StringPiece plaintext, char* output, size_t* output_length,
                                       size_t max_output_length) {
  if (!cipher_ || output == nullptr) return false;
  // Comparing the size first keeps the subtraction from wrapping. For 100 bytes of plaintext, a
  // limit of 111 is refused and 112 is just enough.
  if (plaintext.size() > max_output_length || max_output_length - plaintext.size() < kAuthTagSize) return false;
  // Checked before any cipher work, so a repeated number never produces a second ciphertext under
  // the same nonce.
  if (sealed_.Contains(packet_number)) return false;
  uint8_t nonce[kNonceSize];
  aes_gcm_support::WriteNonce(iv_, packet_number, nonce);
  uint8_t tag[kAuthTagSize];
  auto* out = reinterpret_cast<uint8_t*>(output);
  size_t written = 0;
  if (plaintext.size() == 0) {
    // An empty plaintext seals to the tag alone.
    if (!key_ || !aes_gcm_support::EmptyPlaintextTag(key_->Get(), nonce,
                                                     std::string_view(associated_data.data(), associated_data.size()),
                                                     tag, kAuthTagSize)) {
      return false;
    }
  } else {
    // The cipher reports how many bytes it produced, 0 on failure.
    written = cipher_->Encrypt(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), nonce,
                               kNonceSize, reinterpret_cast<const uint8_t*>(associated_data.data()),
                               associated_data.size(), out, max_output_length, tag, kAuthTagSize);
    // A short count would put the tag in the wrong place, so anything but the full length fails.
    if (written != plaintext.size()) return false;
  }
  std::memcpy(out + written, tag, kAuthTagSize);
  // Recorded only after sealing succeeds, so a number whose attempt failed can be tried again.
  sealed_.Insert(packet_number);
  if (output_length != nullptr) *output_length = written + kAuthTagSize;
  return true;
}

std::string AesSysGcmEncrypter::GenerateHeaderProtectionMask(std::string_view sample) {
  return aes_gcm_support::HeaderProtectionMask(header_protection_cipher_.get(), sample);
}

size_t AesSysGcmEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  // Sizes below the tag give 0 instead of wrapping; 1200 gives 1188.
  return ciphertext_size < kAuthTagSize ? 0 : ciphertext_size - kAuthTagSize;
}

std::string_view AesSysGcmEncrypter::GetKey() const {
  if (!key_ || !cipher_) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(key_->Get()), key_->KeyLength());
}

// Returns all eight stored bytes, although the nonce uses only the first four. After SetIV they
// are the start of that iv.
std::string_view AesSysGcmEncrypter::GetNoncePrefix() const {
  return std::string_view(reinterpret_cast<const char*>(iv_), kNoncePrefixSize);
}

}  // namespace quaro::kvt
