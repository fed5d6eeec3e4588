/*
 * Opens packets in place with one reusable cipher context. SetKey builds that context and has to
 * succeed before DecryptPacket will do anything; each packet then brings its own IV in its
 * associated data, so the IV stored by SetIV plays no part in opening packets. The destructor
 * releases the context and wipes the key.
 */
#include "kvt/crypto/tiny_aes_decrypter.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quaro::kvt {

TinyAesDecrypter::~TinyAesDecrypter() {
  EVP_CIPHER_CTX_free(context_);
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised
  // away.
  OPENSSL_cleanse(key_, sizeof(key_));
}

bool TinyAesDecrypter::SetKey(std::string_view key) {
  if (key.size() != kKeySize) return false;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  std::memcpy(key_, key.data(), kKeySize);
  // The library's own padding is switched off. With it on, EVP_DecryptUpdate would hold back the
  // last block, and the length check in DecryptPacket would fail.
  if (EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key_, iv_) != 1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return false;
  }
  // The previous context is released once its successor is fully set up; freeing null on the first
  // call does nothing.
  EVP_CIPHER_CTX_free(context_);
  context_ = context;
  return true;
}

bool TinyAesDecrypter::SetIV(std::string_view iv) {
  if (iv.size() > kBlockSize) return false;
  std::memset(iv_, 0, sizeof(iv_));
  std::memcpy(iv_, iv.data(), iv.size());
  return true;
}

bool TinyAesDecrypter::DecryptPacket(uint64_t /*packet_number*/, strings::StringPiece associated_data,
                                     strings::StringPiece ciphertext, char* output, size_t* output_length,
                                     size_t max_output_length) {
  const size_t length = ciphertext.size();
  if (context_ == nullptr || output == nullptr || associated_data.size() > kBlockSize) return false;
  // CBC works on whole 16-byte blocks, and the EVP call takes its length as an int, hence the
  // upper bound.
  if (length < kBlockSize || length % kBlockSize != 0 || length > static_cast<size_t>(INT32_MAX)) return false;
  // The output takes the whole ciphertext before the padding is known.
  if (max_output_length != length) return false;
  // Shorter associated data is filled up with zeros: 14 bytes give an IV of those 14 followed by
  // two zero bytes.
  uint8_t iv[kBlockSize] = {};
  if (!associated_data.empty()) std::memcpy(iv, associated_data.data(), associated_data.size());
  auto* out = reinterpret_cast<uint8_t*>(output);
  // memmove allows |output| to overlap |ciphertext|; the decryption then runs in place on the
  // copy.
  std::memmove(out, ciphertext.data(), length);
  int written = 0;
  // Null for cipher and key keeps the key schedule from SetKey and replaces just the IV, which
  // also drops the chaining state left by the previous packet.
  if (EVP_DecryptInit_ex(context_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(context_, out, &written, out, static_cast<int>(length)) != 1 ||
      static_cast<size_t>(written) != length) {
    return false;
  }
  // The last byte's value is stripped as padding, without checking the padding bytes (nothing
  // here is authenticated); only a value beyond the packet is refused.
  const uint8_t pad = out[length - 1];
  if (pad > length) return false;
  // A 32-byte packet whose last byte is 5 yields 27 bytes.
  if (output_length != nullptr) *output_length = length - pad;
  return true;
}

std::string_view TinyAesDecrypter::GetKey() const {
  return std::string_view(reinterpret_cast<const char*>(key_), kKeySize);
}

std::string_view TinyAesDecrypter::GetNoncePrefix() const {
  return std::string_view(reinterpret_cast<const char*>(iv_), kBlockSize);
}

}  // namespace quaro::kvt
