/*
 * Routes each shared-key request either to a worker, chosen in turn, or to the exchanges in store_
 * on the caller's thread. The source calls back through the two update methods, which replace the
 * manager's own state before telling observers, so an observer that reads the manager sees the new
 * values. No lock guards the members, so requests, updates and observer changes must not run at
 * the same time.
 */
#include "kvt/crypto/key_exchange_manager.h"

#include <vector>

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/key_exchange_calculator.h"

namespace quaro::kvt {

KeyExchangeManager::KeyExchangeManager(PlatformInterface* platform, uint32_t calculator_count,
                                       uint32_t timeout_ms, KeyExchangePrivateKeySource* source)
    : source_(source) {
  // The count is tested first, so a manager asked for no workers never touches the platform. The
  // sentinel is made only to see whether the platform can supply one.
  if (calculator_count != 0 && (platform == nullptr || platform->CreateSentinel() == nullptr)) {
    KVT_LOG(2) << "[Config] The provided platform interface does not "
               << "support thread safe sentinel, back to single thread";
    calculator_count = 0;
  }
  std::shared_ptr<KeyExchangePrivateKeyStore> keys;
  if (source_ != nullptr) {
    nonce_ = source_->nonce();
    source_->RegisterVisitor(this);
    keys = source_->GetPrivateKeys();
  }
  // Without a source keys is still null, and the store then holds no exchanges: every synchronous
  // request fails and every public value is empty. The store reads the pointer only during
  // construction.
  store_ = std::make_unique<KeyExchangeStore>(keys.get());
  for (uint32_t i = 0; i < calculator_count; ++i) {
    // A platform whose sentinels run out leaves the manager with the workers it could start.
    std::unique_ptr<KeyExchangeCalculator> calculator = KeyExchangeCalculator::Create(platform, keys, timeout_ms);
    if (calculator) calculators_.push_back(std::move(calculator));
  }
}

KeyExchangeManager::~KeyExchangeManager() {
  StopCalculators();
  // The source outlives the manager and would otherwise keep calling a destroyed visitor.
  if (source_ != nullptr) source_->RegisterVisitor(nullptr);
}

void KeyExchangeManager::StopCalculators() {
  calculators_.clear();
  round_robin_index_ = 0;
}

void KeyExchangeManager::CalculateSharedKeyPreferAsync(KvtTag type, std::string_view peer_public_value,
                                                       std::unique_ptr<SharedKeyCallback> callback) {
  if (!calculators_.empty()) {
    CalculateSharedKeyAsync(type, peer_public_value, std::move(callback));
    return;
  }
  std::unique_ptr<const SharedKeyInterface> shared_key;
  const bool ok = CalculateSharedKeySync(type, peer_public_value, &shared_key);
  // The callback is optional; without one the result is dropped.
  if (callback) callback->OnSharedKeyCalculated(ok, std::move(shared_key));
}

bool KeyExchangeManager::CalculateSharedKeyAsync(KvtTag type, std::string_view peer_public_value,
                                                 std::unique_ptr<SharedKeyCallback> callback) {
  if (calculators_.empty()) return false;
  calculators_[round_robin_index_]->CalculateSharedKeyAsync(type, peer_public_value, std::move(callback));
  // With three workers the index runs 0, 1, 2, 0. The early return above keeps the divisor from
  // being zero.
  round_robin_index_ = (round_robin_index_ + 1) % calculators_.size();
  return true;
}

bool KeyExchangeManager::CalculateSharedKeySync(KvtTag type, std::string_view peer_public_value,
                                                std::unique_ptr<const SharedKeyInterface>* shared_key) const {
  return store_->CalculateSharedKeySync(type, peer_public_value, shared_key);
}

void KeyExchangeManager::OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore> store) {
  // Views handed out earlier by PublicValue can point into the exchanges destroyed here (a MECC
  // one does), so callers must not keep them across a key update.
  store_ = std::make_unique<KeyExchangeStore>(store.get());
  for (const auto& calculator : calculators_) calculator->UpdateKeys(store);
  // An observer may unregister itself while it is told.
  const std::vector<Observer*> observers(observers_.begin(), observers_.end());
  // The loop walks a copy, because erasing from the set would break an iterator over it. The
  // lookup in the live set skips an observer that an earlier one removed, and one added during the
  // loop first hears of the next update.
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
