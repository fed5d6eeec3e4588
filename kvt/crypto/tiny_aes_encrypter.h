// The TAES packet encrypter: AES-128-CBC with PKCS#7 padding and no authentication, for peers
// whose platform offers no AEAD. The CBC IV is the associated data (the packet header), zero-padded
// to 16 bytes. Kept for peers that ask for it; the client prefers AESG whenever it can.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvt/crypto/sealed_packet_numbers.h"
#include "kvt/protocol/crypter.h"

namespace quaro::kvt {

class TinyAesEncrypter : public EncrypterInterface {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kBlockSize = 16;

  TinyAesEncrypter() = default;
  ~TinyAesEncrypter() override;
  TinyAesEncrypter(const TinyAesEncrypter&) = delete;
  TinyAesEncrypter& operator=(const TinyAesEncrypter&) = delete;

  // Installs the 16-byte |key|; other lengths are refused. A new key starts a new IV space.
  bool SetKey(std::string_view key) override;
  // Accepted and ignored: this cipher has no nonce prefix.
  bool SetNoncePrefix(std::string_view /*nonce_prefix*/) override { return true; }
  // Stores up to 16 bytes of |iv| (zero-padded); longer IVs are refused. Packets use their own IV.
  bool SetIV(std::string_view iv) override;
  // Accepted and ignored: this cipher has no header protection.
  bool SetHeaderProtectionKey(std::string_view /*key*/) override { return true; }
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kBlockSize; }
  // Pads |plaintext| and encrypts it in CBC mode with |associated_data| (at most 16 bytes) as the
  // IV into |output|; false for an empty plaintext, a too-small output, longer associated data, no
  // key, or a |packet_number| already sealed under this key.
  bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  // Returns |sample| unchanged: this cipher has no header protection.
  std::string GenerateHeaderProtectionMask(std::string_view sample) override { return std::string(sample); }
  size_t GetNoncePrefixSize() const override { return 0; }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override;
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;
  bool HasSealed(uint64_t packet_number) const override { return sealed_.Contains(packet_number); }

 private:
  EVP_CIPHER_CTX* context_ = nullptr;
  uint8_t key_[kKeySize] = {};
  uint8_t iv_[kBlockSize] = {};
  SealedPacketNumbers sealed_;
};

}  // namespace quaro::kvt
