// The AESG packet encrypter: AES-128-GCM with a 12-byte tag over the transport library's
// symmetric ciphers. The nonce is the first four bytes of the 8-byte nonce prefix followed by the
// packet number (8 bytes, little-endian). The key schedule (CryptoUtils::DeriveKeys) keys it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvt/crypto/sealed_packet_numbers.h"
#include "kvt/protocol/crypter.h"
#include "transport/utils/crypto/symmetric.h"
#include "transport/utils/crypto/symmetric_key.h"

namespace quaro::kvt {

class AesSysGcmEncrypter : public EncrypterInterface {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kAuthTagSize = 12;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kNoncePrefixSize = kNonceSize - 4;

  AesSysGcmEncrypter() = default;
  AesSysGcmEncrypter(const AesSysGcmEncrypter&) = delete;
  AesSysGcmEncrypter& operator=(const AesSysGcmEncrypter&) = delete;

  // Installs the 16-byte |key|; false (the previous key kept) when it cannot key AES-128-GCM.
  // A new key starts a new nonce space.
  bool SetKey(std::string_view key) override;
  // Installs the 8-byte |nonce_prefix|; any other length is refused.
  bool SetNoncePrefix(std::string_view nonce_prefix) override;
  // Installs the 12-byte |iv| as the start of the nonce; any other length is refused.
  bool SetIV(std::string_view iv) override;
  // Installs the 16-byte header-protection |key|.
  bool SetHeaderProtectionKey(std::string_view key) override;
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kNonceSize; }
  // Seals |plaintext| of |packet_number| with |associated_data| into |output| followed by the tag;
  // false when no key is installed, the output is too small, or |packet_number| was sealed under
  // this key before (a nonce is never used twice).
  bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  // Returns the AES encryption of the 16-byte |sample| under the header-protection key; empty
  // for another length or without that key.
  std::string GenerateHeaderProtectionMask(std::string_view sample) override;
  size_t GetNoncePrefixSize() const override { return kNoncePrefixSize; }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size + kAuthTagSize; }
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;
  bool HasSealed(uint64_t packet_number) const override { return sealed_.Contains(packet_number); }

 private:
  std::shared_ptr<utils::crypto::internal::SymmetricKey> key_;
  std::shared_ptr<utils::crypto::internal::Symmetric> cipher_;
  std::shared_ptr<utils::crypto::internal::SymmetricKey> header_protection_key_;
  std::shared_ptr<utils::crypto::internal::Symmetric> header_protection_cipher_;
  uint8_t iv_[16] = {};
  SealedPacketNumbers sealed_;
};

}  // namespace quaro::kvt
