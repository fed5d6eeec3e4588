/*
 * Holds the secret bytes from a finished key exchange and runs HKDF over them on request. Both
 * DeriveKeys overloads end in the longer one, which checks the function type and wraps the HKDF
 * output in a result that owns it. A result therefore stays usable after the shared key is gone.
 */
#include "kvt/crypto/pure_content_shared_key.h"

#include <openssl/crypto.h>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

PureContentSharedKey::~PureContentSharedKey() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimized away.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::string PureContentSharedKey::ToDebugString() const {
  return "shared key of " + std::to_string(bytes_.size()) + " bytes";
}

std::unique_ptr<SharedKeyInterface::KDFResult> PureContentSharedKey::DeriveKeys(KDFType type, std::string_view salt,
                                                                                std::string_view info,
                                                                                size_t key_bytes, size_t iv_bytes,
                                                                                size_t subkey_bytes) const {
  // One key size and one IV size serve both directions: 16 and 4 become 16, 16, 4, 4.
  return DeriveKeys(type, salt, info, key_bytes, key_bytes, iv_bytes, iv_bytes, subkey_bytes);
}

std::unique_ptr<SharedKeyInterface::KDFResult> PureContentSharedKey::DeriveKeys(
    KDFType type, std::string_view salt, std::string_view info, size_t client_key_bytes, size_t server_key_bytes,
    size_t client_iv_bytes, size_t server_iv_bytes, size_t subkey_bytes) const {
  if (type != kHkdfSha224) {
    KVT_LOG(2) << "Unsupported key derivation function : " << static_cast<int>(type);
    return nullptr;
  }
  // This is only a view, so no second copy of the secret is made here.
  const std::string_view secret(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  return std::make_unique<KDFResult>(HKDF(secret, salt, info, client_key_bytes, server_key_bytes, client_iv_bytes,
                                          server_iv_bytes, subkey_bytes));
}

std::unique_ptr<PureContentSharedKey> CreatePureContentSharedKey(std::vector<uint8_t> bytes) {
  return std::make_unique<PureContentSharedKey>(std::move(bytes));
}

}  // namespace quaro::kvt
