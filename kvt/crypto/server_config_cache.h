// The server's configurations: one crypto parameter map per (key exchange, packet cipher) pair,
// with the key-exchange manager's public value and nonce and an id (SCID) that is the SHA-256 of
// the rest. Rebuilt whenever the manager's keys or nonce change; the server handshake answers a
// client with the map of the pair it asked for.
#pragma once

#include <cstdint>
#include <map>

#include "kvt/base/kvt_tag.h"
#include "kvt/base/kvt_tag_value_map.h"
#include "kvt/crypto/key_exchange_manager.h"

namespace quaro::kvt {

// The packet ciphers a server offers, in this order: TAES, AESG.
const KvtTagVector& GetSupportedAeadTypes();

class ServerConfigCache : public KeyExchangeManager::Observer {
 public:
  // Registers with |manager| (not owned; must outlive this cache) and builds the maps.
  explicit ServerConfigCache(KeyExchangeManager* manager);
  ~ServerConfigCache() override;
  ServerConfigCache(const ServerConfigCache&) = delete;
  ServerConfigCache& operator=(const ServerConfigCache&) = delete;

  // Returns the map of |key_exchange| and |aead|, or null when that pair is not offered.
  const KvtTagValueMap* GetServerConfig(KvtTag key_exchange, KvtTag aead) const;
  // Rebuilds every map from the manager's key exchanges (without nonce), then their ids.
  void UpdateCache();
  // Recomputes every map's SCID over the rest of the map.
  void UpdateServerConfigId();

  // KeyExchangeManager::Observer: rebuilds the maps.
  void OnKeysUpdated(KeyExchangeManager* manager) override;
  // KeyExchangeManager::Observer: puts the manager's nonce in every map and renews the ids.
  void OnNonceUpdated(KeyExchangeManager* manager) override;

  size_t size() const { return configs_.size(); }

 private:
  static uint64_t Key(KvtTag key_exchange, KvtTag aead) { return (uint64_t{key_exchange} << 32) | aead; }

  KeyExchangeManager* manager_;
  std::map<uint64_t, KvtTagValueMap> configs_;
};

}  // namespace quaro::kvt
