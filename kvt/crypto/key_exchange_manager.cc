#include "kvt/crypto/key_exchange_manager.h"

#include <vector>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

KeyExchangeManager::KeyExchangeManager(PlatformInterface* /*platform*/, uint32_t calculator_count,
                                       uint32_t /*timeout_ms*/, KeyExchangePrivateKeySource* source)
    : source_(source) {
  if (calculator_count != 0) {
    KVT_LOG(2) << "[Config] The provided platform interface does not "
               << "support thread safe sentinel, back to single thread";
  }
  std::shared_ptr<KeyExchangePrivateKeyStore> keys;
  if (source_ != nullptr) {
    nonce_ = source_->nonce();
    source_->RegisterVisitor(this);
    keys = source_->GetPrivateKeys();
  }
  store_ = std::make_unique<KeyExchangeStore>(keys.get());
}

KeyExchangeManager::~KeyExchangeManager() {
  if (source_ != nullptr) source_->RegisterVisitor(nullptr);
}

void KeyExchangeManager::CalculateSharedKeyPreferAsync(KvtTag type, std::string_view peer_public_value,
                                                       std::unique_ptr<SharedKeyCallback> callback) {
  std::unique_ptr<const SharedKeyInterface> shared_key;
  const bool ok = CalculateSharedKeySync(type, peer_public_value, &shared_key);
  if (callback) callback->OnSharedKeyCalculated(ok, std::move(shared_key));
}

bool KeyExchangeManager::CalculateSharedKeyAsync(KvtTag /*type*/, std::string_view /*peer_public_value*/,
                                                 std::unique_ptr<SharedKeyCallback> /*callback*/) {
  return false;
}

bool KeyExchangeManager::CalculateSharedKeySync(KvtTag type, std::string_view peer_public_value,
                                                std::unique_ptr<const SharedKeyInterface>* shared_key) const {
  return store_->CalculateSharedKeySync(type, peer_public_value, shared_key);
}

void KeyExchangeManager::OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore> store) {
  store_ = std::make_unique<KeyExchangeStore>(store.get());
  // An observer may unregister itself while it is told.
  const std::vector<Observer*> observers(observers_.begin(), observers_.end());
  for (Observer* observer : observers) {
    if (observers_.count(observer) != 0) observer->OnKeysUpdated(this);
  }
}

void KeyExchangeManager::OnNonceUpdated(const std::string& nonce) {
  nonce_ = nonce;
  const std::vector<Observer*> observers(observers_.begin(), observers_.end());
  for (Observer* observer : observers) {
    if (observers_.count(observer) != 0) observer->OnNonceUpdated(this);
  }
}

}  // namespace quaro::kvt
