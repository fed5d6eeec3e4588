/*
 * Turns private keys into exchanges once, in the constructor; afterwards the map is only searched
 * by tag.
 */
#include "kvt/crypto/key_exchange_store.h"

namespace quaro::kvt {

KeyExchangeStore::KeyExchangeStore(const KeyExchangePrivateKeyStore* private_keys) {
  if (private_keys == nullptr) return;
  for (const auto& [type, key] : private_keys->keys()) {
    auto exchange = CreateLocalSynchronousKeyExchange(type, key);
    // Null exchanges are left out, because the lookups below dereference what they find without a
    // check. If a tag occurs twice, the later key wins.
    if (exchange) exchanges_[type] = std::move(exchange);
  }
}

bool KeyExchangeStore::CalculateSharedKeySync(KvtTag type, std::string_view peer_public_value,
                                              std::unique_ptr<const SharedKeyInterface>* shared_key) const {
  auto it = exchanges_.find(type);
  if (it == exchanges_.end()) return false;
  return it->second->CalculateSharedKeySync(peer_public_value, shared_key);
}

std::string_view KeyExchangeStore::public_value(KvtTag type) const {
  auto it = exchanges_.find(type);
  // The view borrows from the exchange, so it must not outlive this store.
  return it == exchanges_.end() ? std::string_view() : it->second->public_value();
}

KvtTagVector KeyExchangeStore::KeyExchangeTypes() const {
  KvtTagVector types;
  for (const auto& entry : exchanges_) types.push_back(entry.first);
  return types;
}

}  // namespace quaro::kvt
