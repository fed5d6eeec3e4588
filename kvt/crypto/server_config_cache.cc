/*
 * Keeps the configuration maps and the record of client offers in step with the key-exchange
 * manager. A key change rebuilds the maps, a nonce change writes the nonce into the existing ones,
 * and both paths end in UpdateServerConfigId, which renews the ids and empties the offer record.
 * RecordClientOffer can itself ask the manager for a new nonce, so OnNonceUpdated may run in the
 * middle of it.
 */
#include "kvt/crypto/server_config_cache.h"

#include "kvt/crypto/crypto_tags.h"
#include "transport/utils/crypto/digest.h"

namespace quaro::kvt {

// Never destroyed: a connection thread may still shake hands while the process exits.
const KvtTagVector& GetSupportedAeadTypes() {
  static const KvtTagVector& kAllAeadTypes = *new const KvtTagVector{kTAES, kAESG};
  return kAllAeadTypes;
}

ServerConfigCache::ServerConfigCache(KeyExchangeManager* manager) : manager_(manager) {
  manager_->RegisterObserver(this);
  // The maps must exist before the nonce step, since OnNonceUpdated only fills maps already
  // present.
  UpdateCache();
  OnNonceUpdated(manager_);
}

ServerConfigCache::~ServerConfigCache() { manager_->UnRegisterObserver(this); }

// The returned pointer refers into the map itself, so it must not be kept across UpdateCache,
// which destroys the entries.
const KvtTagValueMap* ServerConfigCache::GetServerConfig(KvtTag key_exchange, KvtTag aead) const {
  auto it = configs_.find(Key(key_exchange, aead));
  return it == configs_.end() ? nullptr : &it->second;
}

void ServerConfigCache::UpdateCache() {
  configs_.clear();
  seen_offers_.clear();
  for (const KvtTag aead : GetSupportedAeadTypes()) {
    for (const KvtTag key_exchange : manager_->KeyExchangeTypes()) {
      // Each pair gets its own map: three key exchanges with the two ciphers would give six.
      KvtTagValueMap& config = configs_[Key(key_exchange, aead)];
      config.set_tag(kKEXS, key_exchange);
      config.set_tag(kAEAD, aead);
      config.set_tag(kPUBS, manager_->PublicValue(key_exchange));
    }
  }
  UpdateServerConfigId();
}

void ServerConfigCache::UpdateServerConfigId() {
  // New ids come with new keys or a new nonce: offers seen before lead to new keys now.
  seen_offers_.clear();
  for (auto& [key, config] : configs_) {
    // The old id is taken out first so that the hash covers only the other tags; otherwise each id
    // would depend on the one before.
    config.remove_tag(kSCID);
    memory::MemSlice serialized;
    // A map that can't be serialized or hashed is left without an id, and the loop goes on with
    // the others.
    if (!config.SerializeTo(&serialized)) continue;
    auto digest = utils::crypto::internal::Digest::Create(utils::crypto::internal::kDigestSha256, false, nullptr, 0);
    if (!digest) continue;
    digest->Update(serialized.Data(), serialized.Length());
    uint8_t id[32];
    digest->Final(id);
    config.set_tag(kSCID, std::string_view(reinterpret_cast<const char*>(id), sizeof(id)));
  }
}

std::string ServerConfigCache::OfferDigest(KvtTag key_exchange, KvtTag aead, std::string_view client_public_value,
                                           std::string_view client_nonce) {
  auto digest = utils::crypto::internal::Digest::Create(utils::crypto::internal::kDigestSha256, false, nullptr, 0);
  if (!digest) return std::string();
  const uint32_t tags[2] = {key_exchange, aead};
  digest->Update(reinterpret_cast<const uint8_t*>(tags), sizeof(tags));
  // The length marks where the public value ends. Without it, value "ab" with nonce "c" would hash
  // the same as value "a" with nonce "bc".
  const uint32_t public_length = static_cast<uint32_t>(client_public_value.size());
  digest->Update(reinterpret_cast<const uint8_t*>(&public_length), sizeof(public_length));
  digest->Update(reinterpret_cast<const uint8_t*>(client_public_value.data()), client_public_value.size());
  digest->Update(reinterpret_cast<const uint8_t*>(client_nonce.data()), client_nonce.size());
  uint8_t hash[32];
  digest->Final(hash);
  // Only the first 16 of the 32 hash bytes are kept, which halves the digest size in a record of
  // up to 65536 offers.
  return std::string(reinterpret_cast<const char*>(hash), 16);
}

bool ServerConfigCache::RecordClientOffer(KvtTag key_exchange, KvtTag aead, std::string_view client_public_value,
                                          std::string_view client_nonce) {
  std::string digest = OfferDigest(key_exchange, aead, client_public_value, client_nonce);
  // An offer that can't be identified is refused, because a repeat of it could not be noticed.
  if (digest.empty()) return false;
  if (seen_offers_.find(digest) != seen_offers_.end()) return false;
  if (seen_offers_.size() >= kMaxRememberedOffers) {
    // An offer forgotten under the same keys and nonce could be replayed into the keys it led to
    // before: a full record is cleared only by a new nonce (OnNonceUpdated).
    manager_->RenewNonce();
    // A successful renewal has emptied the record through OnNonceUpdated by now, so a record that
    // is still full means no new nonce came. The digest computed above stays valid, as it covers
    // only what the client sent.
    if (seen_offers_.size() >= kMaxRememberedOffers) return false;
  }
  seen_offers_.emplace(std::move(digest), true);
  return true;
}

void ServerConfigCache::ForgetClientOffer(KvtTag key_exchange, KvtTag aead, std::string_view client_public_value,
                                          std::string_view client_nonce) {
  const std::string digest = OfferDigest(key_exchange, aead, client_public_value, client_nonce);
  if (!digest.empty()) seen_offers_.erase(digest);
}

void ServerConfigCache::OnKeysUpdated(KeyExchangeManager* /*manager*/) { UpdateCache(); }

void ServerConfigCache::OnNonceUpdated(KeyExchangeManager* manager) {
  // The nonce goes in before the ids are recomputed, because each id also covers the nonce.
  for (auto& entry : configs_) entry.second.set_tag(kNONC, manager->nonce());
  UpdateServerConfigId();
}

}  // namespace quaro::kvt
