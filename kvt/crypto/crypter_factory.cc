// The factories of the packet ciphers and the key diversification, declared with the cipher
// interfaces.
#include <openssl/crypto.h>

#include <string>

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/aes_sys_gcm_decrypter.h"
#include "kvt/crypto/aes_sys_gcm_encrypter.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/hkdf.h"
#include "kvt/crypto/tiny_aes_decrypter.h"
#include "kvt/crypto/tiny_aes_encrypter.h"
#include "kvt/protocol/crypter.h"

namespace quaro::kvt {

// Picks the concrete cipher for an algorithm tag and returns it for the caller to key. An unknown
// tag gives null, which callers must test. The two switches must list the same tags, because a
// connection needs both directions. The last function is independent of them and remixes a server
// write key and nonce prefix with a nonce.
std::unique_ptr<EncrypterInterface> EncrypterInterface::Create(KvtTag algorithm) {
  switch (algorithm) {
    case kAESG:
      return std::make_unique<AesSysGcmEncrypter>();
    case kTAES:
      return std::make_unique<TinyAesEncrypter>();
    default:
      KVT_LOG(4) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

std::unique_ptr<DecrypterInterface> DecrypterInterface::Create(KvtTag algorithm) {
  switch (algorithm) {
    case kAESG:
      return std::make_unique<AesSysGcmDecrypter>();
    case kTAES:
      return std::make_unique<TinyAesDecrypter>();
    default:
      KVT_LOG(4) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

void DecrypterInterface::DiversifyPreliminaryKey(std::string_view preliminary_key, std::string_view nonce_prefix,
                                                  std::string_view nonce, size_t key_size, size_t nonce_prefix_size,
                                                  std::string* out_key, std::string* out_nonce_prefix) {
  static constexpr std::string_view kLabel = "QUIC key diversification";
  std::string secret(preliminary_key);
  secret.append(nonce_prefix);
  // Client sizes are 0, so the server views start the output. With a 16-byte key and a 4-byte
  // prefix, 36 bytes are derived: 0-15 key, 16-19 prefix, 20-35 a header-protection key not read
  // here.
  HKDF hkdf(secret, nonce, kLabel, 0, key_size, 0, nonce_prefix_size, 0);
  if (out_key != nullptr) out_key->assign(hkdf.server_write_key());
  if (out_nonce_prefix != nullptr) out_nonce_prefix->assign(hkdf.server_write_iv());
  OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace quaro::kvt
