// The TAES packet decrypter: AES-128-CBC with PKCS#7 padding and no authentication, the
// counterpart of TinyAesEncrypter. The value of a packet's last decrypted byte is stripped as its
// padding; the padding is not otherwise checked.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvt/protocol/crypter.h"

namespace quaro::kvt {

class TinyAesDecrypter : public DecrypterInterface {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kBlockSize = 16;

  TinyAesDecrypter() = default;
  ~TinyAesDecrypter() override;
  TinyAesDecrypter(const TinyAesDecrypter&) = delete;
  TinyAesDecrypter& operator=(const TinyAesDecrypter&) = delete;

  // Installs the 16-byte |key|; other lengths are refused.
  bool SetKey(std::string_view key) override;
  // Accepted and ignored: this cipher has no nonce prefix.
  bool SetNoncePrefix(std::string_view /*nonce_prefix*/) override { return true; }
  // Stores up to 16 bytes of |iv| (zero-padded); longer IVs are refused.
  bool SetIV(std::string_view iv) override;
  // Accepted and ignored: this cipher has no header protection.
  bool SetHeaderProtectionKey(std::string_view /*key*/) override { return true; }
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kBlockSize; }
  // Accepted and ignored: this cipher has no preliminary keys.
  bool SetPreliminaryKey(std::string_view /*key*/) override { return true; }
  // Accepted and ignored: this cipher has no preliminary keys.
  bool SetDiversificationNonce(std::string_view /*nonce*/) override { return true; }
  // Decrypts |ciphertext| with |associated_data| (at most 16 bytes) as the IV into |output| and
  // strips as many bytes as the last decrypted byte says; false unless the ciphertext is whole
  // blocks, |max_output_length| equals its length, a key is installed and that last byte does not
  // exceed the length.
  bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  // Returns an empty mask: this cipher has no header protection.
  std::string GenerateHeaderProtectionMask(DataReader* /*sample_reader*/) override { return std::string(); }
  // The 16 stored key bytes (zeros before SetKey).
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;

 private:
  EVP_CIPHER_CTX* context_ = nullptr;
  uint8_t key_[kKeySize] = {};
  uint8_t iv_[kBlockSize] = {};
};

}  // namespace quaro::kvt
