/*
 * Pads and seals packets in place with one reusable cipher context, at most once per packet number
 * and key. SetKey must succeed first; it also empties the set of sealed numbers that EncryptPacket
 * consults and fills. GetCiphertextSize fixes the padded length, and callers can use it to size
 * their output buffer. The IV comes from each packet's associated data, not from SetIV.
 */
#include "kvt/crypto/tiny_aes_encrypter.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quaro::kvt {

TinyAesEncrypter::~TinyAesEncrypter() {
  EVP_CIPHER_CTX_free(context_);
  OPENSSL_cleanse(key_, sizeof(key_));
}

bool TinyAesEncrypter::SetKey(std::string_view key) {
  if (key.size() != kKeySize) return false;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  std::memcpy(key_, key.data(), kKeySize);
  // Library padding is off because EncryptPacket writes the padding itself, so one update call
  // produces the whole ciphertext and no final call is needed.
  if (EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key_, iv_) != 1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return false;
  }
  EVP_CIPHER_CTX_free(context_);
  context_ = context;
  // Packet numbers sealed under the old key may be used again under the new one.
  sealed_.Clear();
  return true;
}

bool TinyAesEncrypter::SetIV(std::string_view iv) {
  if (iv.size() > kBlockSize) return false;
  std::memset(iv_, 0, sizeof(iv_));
  std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

bool TinyAesEncrypter::EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                                     strings::StringPiece plaintext, char* output, size_t* output_length,
                                     size_t max_output_length) {
  if (context_ == nullptr || output == nullptr || plaintext.empty() || associated_data.size() > kBlockSize) {
    return false;
  }
  const size_t padded = GetCiphertextSize(plaintext.size());
  if (padded > max_output_length || padded > static_cast<size_t>(INT32_MAX)) return false;
  // A number is sealed once per key. A caller that wants to send the same packet again has to keep
  // the sealed bytes rather than seal anew.
  if (sealed_.Contains(packet_number)) return false;
  uint8_t iv[kBlockSize] = {};
  if (!associated_data.empty()) std::memcpy(iv, associated_data.data(), associated_data.size());
  auto* out = reinterpret_cast<uint8_t*>(output);
  std::memmove(out, plaintext.data(), plaintext.size());
  // The padding is 1 to 16 bytes, each holding the padding length. A 20-byte plaintext grows to 32
  // bytes with twelve bytes of value 12, and a 16-byte one also grows to 32, with sixteen bytes of
  // value 16.
  const auto pad = static_cast<uint8_t>(padded - plaintext.size());
  std::memset(out + plaintext.size(), pad, pad);
  int written = 0;
  if (EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(context_, out, &written, out, static_cast<int>(padded)) != 1 ||
      static_cast<size_t>(written) != padded) {
    return false;
  }
  // Recorded after success, so a failed call does not use up the number.
  sealed_.Insert(packet_number);
  if (output_length != nullptr) *output_length = padded;
  return true;
}

// At least one byte of the last block is padding, so 32 bytes of ciphertext hold at most 31 of
// plaintext; less than one block holds nothing.
size_t TinyAesEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  return ciphertext_size < kBlockSize ? 0 : ciphertext_size - 1;
}

// Rounds up to the next block boundary and adds a full block when already on one: 15 gives 16, 16
// gives 32. Zero gives zero, in line with EncryptPacket refusing an empty plaintext.
size_t TinyAesEncrypter::GetCiphertextSize(size_t plaintext_size) const {
  if (plaintext_size == 0) return 0;
  return (plaintext_size / kBlockSize + 1) * kBlockSize;
}

std::string_view TinyAesEncrypter::GetKey() const {
  return std::string_view(reinterpret_cast<const char*>(key_), kKeySize);
}

std::string_view TinyAesEncrypter::GetNoncePrefix() const {
  return std::string_view(reinterpret_cast<const char*>(iv_), kBlockSize);
}

}  // namespace quaro::kvt
