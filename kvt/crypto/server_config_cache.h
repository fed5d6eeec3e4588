// The server's configurations: one crypto parameter map per (key exchange, packet cipher) pair,
// with the key-exchange manager's public value and nonce and an id (SCID) that is the SHA-256 of
// the rest. Rebuilt whenever the manager's keys or nonce change; the server handshake answers a
// client with the map of the pair it asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kvt/base/kvt_tag.h"
#include "kvt/base/kvt_tag_value_map.h"
#include "kvt/base/simple_linked_hash_map.h"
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

  // Remembers the client offer (|key_exchange|, |aead|, |client_public_value|, |client_nonce|);
  // false when the same offer was seen before under the current keys and nonce. Each offer
  // determines the connection's keys, so a repeated one (a replayed hello) would make the server
  // seal under keys and packet numbers it has used before. At most kMaxRememberedOffers are
  // kept: when they are all taken the manager's nonce is renewed, which forgets them (every offer
  // leads to new keys now), or, when no new nonce can be had, new offers are refused until the
  // next rotation.
  bool RecordClientOffer(KvtTag key_exchange, KvtTag aead, std::string_view client_public_value,
                         std::string_view client_nonce);
  // Forgets an offer recorded before: its attempt ended without a connection, so a hello that
  // carries it again (the client still retrying) is a new attempt, not a replay.
  void ForgetClientOffer(KvtTag key_exchange, KvtTag aead, std::string_view client_public_value,
                         std::string_view client_nonce);

  // KeyExchangeManager::Observer: rebuilds the maps.
  void OnKeysUpdated(KeyExchangeManager* manager) override;
  // KeyExchangeManager::Observer: puts the manager's nonce in every map and renews the ids.
  void OnNonceUpdated(KeyExchangeManager* manager) override;

  size_t size() const { return configs_.size(); }

  static constexpr size_t kMaxRememberedOffers = 65536;

 private:
  static uint64_t Key(KvtTag key_exchange, KvtTag aead) { return (uint64_t{key_exchange} << 32) | aead; }
  // The digest that identifies an offer; empty when no digest can be made.
  static std::string OfferDigest(KvtTag key_exchange, KvtTag aead, std::string_view client_public_value,
                                 std::string_view client_nonce);

  KeyExchangeManager* manager_;
  std::map<uint64_t, KvtTagValueMap> configs_;
  // Digests of the client offers seen under the current keys and nonce.
  SimpleLinkedHashMap<std::string, bool> seen_offers_;
};

}  // namespace quaro::kvt
