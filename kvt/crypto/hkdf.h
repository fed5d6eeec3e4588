// The key derivation of the kvt handshake: HKDF extract-and-expand over HMAC-SHA-224, with the
// secret as the HMAC key of the extract step and the salt as its message (the reverse of the
// published roles, which both peers share). The output is cut into the client and server write
// keys and IVs, a subkey secret and the two header-protection keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quaro::kvt {

class HKDF {
 public:
  // The most output bytes one derivation can give: 255 blocks of the 28-byte SHA-224 digest.
  static constexpr size_t kMaxOutputLength = 255 * 28;

  // Derives with equal client and server sizes: |key_bytes| per write key and header-protection
  // key, |iv_bytes| per write IV, and |subkey_bytes| of subkey secret.
  HKDF(std::string_view secret, std::string_view salt, std::string_view info, size_t key_bytes, size_t iv_bytes,
       size_t subkey_bytes);
  // Derives from |secret|, |salt| and |info| the keys, IVs and subkey of the given sizes; on
  // failure (more than kMaxOutputLength bytes asked for) every view is empty.
  HKDF(std::string_view secret, std::string_view salt, std::string_view info, size_t client_key_bytes,
       size_t server_key_bytes, size_t client_iv_bytes, size_t server_iv_bytes, size_t subkey_bytes);
  ~HKDF();
  HKDF(const HKDF&) = delete;
  HKDF& operator=(const HKDF&) = delete;
  // Moves the buffer with its views.
  HKDF(HKDF&& other) noexcept;
  HKDF& operator=(HKDF&& other) noexcept = delete;

  // Returns the |length| bytes of HMAC-SHA-224 HKDF output, extract keyed with |secret| over
  // |salt|, expanded with |info|, into |out|; false (|out| empty) above kMaxOutputLength.
  static bool Derive(std::string_view secret, std::string_view salt, std::string_view info, size_t length,
                     std::vector<uint8_t>* out);

  std::string_view client_write_key() const { return client_write_key_; }
  std::string_view server_write_key() const { return server_write_key_; }
  std::string_view client_write_iv() const { return client_write_iv_; }
  std::string_view server_write_iv() const { return server_write_iv_; }
  std::string_view subkey_secret() const { return subkey_secret_; }
  std::string_view client_hp_key() const { return client_hp_key_; }
  std::string_view server_hp_key() const { return server_hp_key_; }

 private:
  void PointViews(size_t client_key_bytes, size_t server_key_bytes, size_t client_iv_bytes, size_t server_iv_bytes,
                  size_t subkey_bytes);

  std::vector<uint8_t> output_;
  std::string_view client_write_key_;
  std::string_view server_write_key_;
  std::string_view client_write_iv_;
  std::string_view server_write_iv_;
  std::string_view subkey_secret_;
  std::string_view client_hp_key_;
  std::string_view server_hp_key_;
};

}  // namespace quaro::kvt
