// The AESG packet decrypter: AES-128-GCM with a 12-byte tag over the transport library's
// symmetric ciphers, the counterpart of AesSysGcmEncrypter. It can hold a preliminary key that
// refuses every packet until a diversification nonce turns it into the real key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvt/protocol/crypter.h"
#include "transport/utils/crypto/symmetric.h"
#include "transport/utils/crypto/symmetric_key.h"

namespace quaro::kvt {

class AesSysGcmDecrypter : public DecrypterInterface {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kAuthTagSize = 12;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kNoncePrefixSize = kNonceSize - 4;

  AesSysGcmDecrypter() = default;
  AesSysGcmDecrypter(const AesSysGcmDecrypter&) = delete;
  AesSysGcmDecrypter& operator=(const AesSysGcmDecrypter&) = delete;

  // Installs the 16-byte |key|; false (the previous key kept) when it cannot key AES-128-GCM.
  bool SetKey(std::string_view key) override;
  // Installs the 8-byte |nonce_prefix|; any other length is refused.
  bool SetNoncePrefix(std::string_view nonce_prefix) override;
  // Installs the 12-byte |iv| as the start of the nonce; any other length is refused.
  bool SetIV(std::string_view iv) override;
  // Installs the 16-byte header-protection |key|.
  bool SetHeaderProtectionKey(std::string_view key) override;
  size_t GetKeySize() const override { return kKeySize; }
  size_t GetIVSize() const override { return kNonceSize; }
  // Installs |key| and marks it preliminary; the result is SetKey's.
  bool SetPreliminaryKey(std::string_view key) override;
  // With a preliminary key pending, diversifies key and nonce prefix under the 32-byte |nonce|.
  bool SetDiversificationNonce(std::string_view nonce) override;
  // Opens |ciphertext| (data then tag) of |packet_number| with |associated_data| into |output|;
  // false when it is shorter than the tag, a preliminary key is pending, or it does not
  // authenticate.
  bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                     char* output, size_t* output_length, size_t max_output_length) override;
  // Returns the AES encryption of the 16 bytes at |sample_reader| under the header-protection
  // key; empty when fewer remain or without that key.
  std::string GenerateHeaderProtectionMask(DataReader* sample_reader) override;
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;
  // The header is associated data and the number is in the nonce.
  bool AuthenticatesPacketNumber() const override { return true; }

  bool preliminary_key_pending() const { return preliminary_key_pending_; }

 private:
  std::shared_ptr<utils::crypto::internal::SymmetricKey> key_;
  std::shared_ptr<utils::crypto::internal::Symmetric> cipher_;
  std::shared_ptr<utils::crypto::internal::SymmetricKey> header_protection_key_;
  std::shared_ptr<utils::crypto::internal::Symmetric> header_protection_cipher_;
  uint8_t iv_[16] = {};
  bool preliminary_key_pending_ = false;
};

}  // namespace quaro::kvt
