/*
 * Opens packets by splitting off the trailing tag, building the nonce from iv_ and the packet
 * number, and letting the keyed cipher verify and decrypt. A key must be installed first, and a
 * preliminary one also needs SetDiversificationNonce before any packet is accepted. Header
 * protection uses a separate key and cipher, so its mask is available independently of the packet
 * key.
 */
#include "kvt/crypto/aes_sys_gcm_decrypter.h"

#include <cstring>

#include "kvt/base/data_reader.h"
#include "kvt/crypto/aes_gcm_support.h"

namespace quaro::kvt {

bool AesSysGcmDecrypter::SetKey(std::string_view key) {
  if (key.size() != kKeySize) return false;
  return aes_gcm_support::MakeKeyedCipher(key, aes_gcm_support::kAes128Gcm, &key_, &cipher_);
}

// Shares iv_ with SetIV, so the later call decides the leading bytes. WriteNonce takes only the
// first four of them.
bool AesSysGcmDecrypter::SetNoncePrefix(std::string_view nonce_prefix) {
  if (nonce_prefix.size() != kNoncePrefixSize) return false;
  std::memcpy(iv_, nonce_prefix.data(), nonce_prefix.size());
  return true;
}

bool AesSysGcmDecrypter::SetIV(std::string_view iv) {
  if (iv.size() != kNonceSize) return false;
  std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

bool AesSysGcmDecrypter::SetHeaderProtectionKey(std::string_view key) {
  if (key.size() != kKeySize) return false;
  return aes_gcm_support::MakeKeyedCipher(key, aes_gcm_support::kAes128Ecb, &header_protection_key_,
                                          &header_protection_cipher_);
}

bool AesSysGcmDecrypter::SetPreliminaryKey(std::string_view key) {
  if (!SetKey(key)) return false;
  // Set only once the key is installed, so a refused key does not start blocking packets. SetKey
  // leaves this flag alone; SetDiversificationNonce is what clears it.
  preliminary_key_pending_ = true;
  return true;
}

bool AesSysGcmDecrypter::SetDiversificationNonce(std::string_view nonce) {
  // Without a pending key this succeeds and changes nothing, so a repeated nonce cannot diversify
  // the key twice.
  if (!preliminary_key_pending_) return true;
  std::string key;
  std::string nonce_prefix;
  // The results go to separate strings because the inputs are views into key_ and iv_, which the
  // two setters below replace.
  DiversifyPreliminaryKey(GetKey(), GetNoncePrefix(), nonce, kKeySize, kNoncePrefixSize, &key, &nonce_prefix);
  if (!SetKey(key) || !SetNoncePrefix(nonce_prefix)) return false;
  preliminary_key_pending_ = false;
  return true;
}

bool AesSysGcmDecrypter::DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                                       strings::StringPiece ciphertext, char* output, size_t* output_length,
                                       size_t max_output_length) {
  if (!cipher_ || output == nullptr || ciphertext.size() < kAuthTagSize || preliminary_key_pending_) return false;
  // The size check above keeps this from wrapping: 40 bytes of ciphertext split into 28 of data
  // and 12 of tag.
  const size_t data_size = ciphertext.size() - kAuthTagSize;
  uint8_t tag[kAuthTagSize];
  std::memcpy(tag, ciphertext.data() + data_size, kAuthTagSize);
  uint8_t nonce[kNonceSize];
  aes_gcm_support::WriteNonce(iv_, packet_number, nonce);
  const size_t written = cipher_->Decrypt(
      reinterpret_cast<const uint8_t*>(ciphertext.data()), data_size, nonce, kNonceSize,
      reinterpret_cast<const uint8_t*>(associated_data.data()), associated_data.size(),
      reinterpret_cast<uint8_t*>(output), max_output_length, tag, kAuthTagSize);
  // A result of 0 is treated as failure, and *output_length is then left unchanged.
  if (written == 0) return false;
  if (output_length != nullptr) *output_length = written;
  return true;
}

std::string AesSysGcmDecrypter::GenerateHeaderProtectionMask(DataReader* sample_reader) {
  std::string_view sample;
  if (sample_reader == nullptr || !sample_reader->ReadString(&sample, 16)) return std::string();
  return aes_gcm_support::HeaderProtectionMask(header_protection_cipher_.get(), sample);
}

// The view points into key_, so it must not be used after another key is installed.
std::string_view AesSysGcmDecrypter::GetKey() const {
  if (!key_ || !cipher_) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(key_->Get()), key_->KeyLength());
}

std::string_view AesSysGcmDecrypter::GetNoncePrefix() const {
  return std::string_view(reinterpret_cast<const char*>(iv_), kNoncePrefixSize);
}

}  // namespace quaro::kvt
