// A shared secret held as its plain bytes (every key exchange of the handshake gives one), with
// its HKDF key derivation. The bytes are wiped when the key goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/crypto/hkdf.h"
#include "kvt/crypto/shared_key_interface.h"

namespace quaro::kvt {

class PureContentSharedKey : public SharedKeyInterface {
 public:
  // The result of one derivation: it owns the HKDF output its views point into.
  class KDFResult : public SharedKeyInterface::KDFResult {
   public:
    explicit KDFResult(HKDF&& hkdf) : hkdf_(std::move(hkdf)) {}
    std::string_view client_write_key() const override { return hkdf_.client_write_key(); }
    std::string_view client_write_iv() const override { return hkdf_.client_write_iv(); }
    std::string_view server_write_key() const override { return hkdf_.server_write_key(); }
    std::string_view server_write_iv() const override { return hkdf_.server_write_iv(); }
    std::string_view subkey_secret() const override { return hkdf_.subkey_secret(); }
    std::string_view client_hp_key() const override { return hkdf_.client_hp_key(); }
    std::string_view server_hp_key() const override { return hkdf_.server_hp_key(); }

   private:
    HKDF hkdf_;
  };

  // Holds the secret |bytes|.
  explicit PureContentSharedKey(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~PureContentSharedKey() override;
  PureContentSharedKey(const PureContentSharedKey&) = delete;
  PureContentSharedKey& operator=(const PureContentSharedKey&) = delete;

  bool empty() const override { return bytes_.empty(); }
  size_t Length() const override { return bytes_.size(); }
  // Returns "shared key of N bytes".
  std::string ToDebugString() const override;
  // For kHkdfSha224, runs HKDF over the secret with |salt| and |info| for the given sizes; null,
  // with a warning line, for any other |type|.
  std::unique_ptr<SharedKeyInterface::KDFResult> DeriveKeys(KDFType type, std::string_view salt,
                                                            std::string_view info, size_t key_bytes, size_t iv_bytes,
                                                            size_t subkey_bytes) const override;
  // As above with separate client and server key and IV sizes.
  std::unique_ptr<SharedKeyInterface::KDFResult> DeriveKeys(KDFType type, std::string_view salt,
                                                            std::string_view info, size_t client_key_bytes,
                                                            size_t server_key_bytes, size_t client_iv_bytes,
                                                            size_t server_iv_bytes, size_t subkey_bytes) const;

  // The secret bytes, for the key exchanges' tests.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Returns a shared key holding |bytes|.
std::unique_ptr<PureContentSharedKey> CreatePureContentSharedKey(std::vector<uint8_t> bytes);

}  // namespace quaro::kvt
