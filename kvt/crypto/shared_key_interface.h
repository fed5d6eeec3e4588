// The secret a key exchange yields, and what the key schedule derives from it. The key
// exchanges make one per handshake; CryptoUtils::DeriveKeys turns it into the packet keys.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quaro::kvt {

class SharedKeyInterface {
 public:
  // The key derivation functions; HKDF over HMAC-SHA-224 is the only one.
  enum KDFType : int { kHkdfSha224 = 0 };

  // The seven outputs of one derivation, viewing a buffer the result owns; an output whose size
  // was zero is empty.
  class KDFResult {
   public:
    virtual ~KDFResult() = default;
    virtual std::string_view client_write_key() const = 0;
    virtual std::string_view client_write_iv() const = 0;
    virtual std::string_view server_write_key() const = 0;
    virtual std::string_view server_write_iv() const = 0;
    virtual std::string_view subkey_secret() const = 0;
    virtual std::string_view client_hp_key() const = 0;
    virtual std::string_view server_hp_key() const = 0;
  };

  virtual ~SharedKeyInterface() = default;

  // True when the secret has no bytes.
  virtual bool empty() const = 0;
  // Returns the number of secret bytes.
  virtual size_t Length() const = 0;
  // Returns a description for logs; it never contains the secret.
  virtual std::string ToDebugString() const = 0;
  // Derives with |type| from the secret, |salt| and |info| keys of |key_bytes|, IVs of |iv_bytes|
  // and a subkey of |subkey_bytes|; null for an unsupported |type|.
  virtual std::unique_ptr<KDFResult> DeriveKeys(KDFType type, std::string_view salt, std::string_view info,
                                                size_t key_bytes, size_t iv_bytes, size_t subkey_bytes) const = 0;
};

}  // namespace quaro::kvt
