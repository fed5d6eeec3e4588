/*
 * Generates one key per supported kind and keeps them as tag and key pairs in list order, from
 * which KeyExchangeStore later builds its exchanges.
 */
#include "kvt/crypto/key_exchange_private_key_store.h"

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_tags.h"

namespace quaro::kvt {

// Never destroyed: a connection thread may still shake hands while the process exits.
const KvtTagVector& GetSupportedKeyExchangeTypes() {
  static const KvtTagVector& kAllKeyExchangeTypes = *new const KvtTagVector{kTIDH, kMECC, kP256};
  return kAllKeyExchangeTypes;
}

std::shared_ptr<KeyExchangePrivateKeyStore> KeyExchangePrivateKeyStore::Create(Random* random) {
  auto store = std::make_shared<KeyExchangePrivateKeyStore>();
  for (const KvtTag type : GetSupportedKeyExchangeTypes()) {
    PrivateKey key(type, random);
    if (key.empty()) {
      KVT_LOG(1) << "store " << KvtTagToString(type) << " private key fail";
    }
    // A failed kind is added too, so KeyExchangeTypes can list a kind that has no usable key. One
    // failure does not stop the kinds after it.
    store->keys_.emplace_back(type, std::move(key));
  }
  return store;
}

KvtTagVector KeyExchangePrivateKeyStore::KeyExchangeTypes() const {
  KvtTagVector types;
  for (const auto& entry : keys_) types.push_back(entry.first);
  return types;
}

}  // namespace quaro::kvt
