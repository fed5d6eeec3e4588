// The server's key exchanges and nonce, kept current from a private-key source: it computes the
// shared key for each client hello and tells its observers (the server-configuration cache) when
// keys or nonce change. Computations run on the caller's (event-loop) thread, or on calculator
// worker threads when the platform supplies sentinels to bring their results back.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/crypto/key_exchange_private_key_source.h"
#include "kvt/crypto/key_exchange_store.h"
#include "kvt/network/platform_interface.h"

namespace quaro::kvt {

class KeyExchangeCalculator;

namespace test {
class KeyExchangeManagerPeer;
}  // namespace test

class KeyExchangeManager : public KeyExchangePrivateKeySource::Visitor {
 public:
  // Told when the manager's keys or nonce changed.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnKeysUpdated(KeyExchangeManager* manager) = 0;
    virtual void OnNonceUpdated(KeyExchangeManager* manager) = 0;
  };

  // Receives the outcome of a shared-key request.
  class SharedKeyCallback {
   public:
    virtual ~SharedKeyCallback() = default;
    // Called once with whether the key was computed and the key (null when not).
    virtual void OnSharedKeyCalculated(bool ok, std::unique_ptr<const SharedKeyInterface> shared_key) = 0;
  };

  // Takes the keys and nonce of |source| (not owned; it must outlive the manager) and registers
  // with it. A |calculator_count| above 0 starts that many worker threads when |platform| supplies
  // sentinels; otherwise the manager logs that it works single-threaded. A request that waited
  // |timeout_ms| or longer for a worker is answered false.
  KeyExchangeManager(PlatformInterface* platform, uint32_t calculator_count, uint32_t timeout_ms,
                     KeyExchangePrivateKeySource* source);
  // Stops and joins the workers first.
  ~KeyExchangeManager() override;
  KeyExchangeManager(const KeyExchangeManager&) = delete;
  KeyExchangeManager& operator=(const KeyExchangeManager&) = delete;

  // Whether shared keys are computed on worker threads.
  bool AsyncSupport() const { return !calculators_.empty(); }
  // Computes the shared key of kind |type| with |peer_public_value| for |callback|: on a worker
  // when there are workers (the callback then runs later, on the platform's thread), otherwise at
  // once, calling |callback| before returning.
  void CalculateSharedKeyPreferAsync(KvtTag type, std::string_view peer_public_value,
                                     std::unique_ptr<SharedKeyCallback> callback);
  // Queues the request to the next worker in turn and returns true; without workers returns false
  // (|callback| is dropped unrun).
  bool CalculateSharedKeyAsync(KvtTag type, std::string_view peer_public_value,
                               std::unique_ptr<SharedKeyCallback> callback);
  // Computes the shared key of kind |type| with |peer_public_value| into |shared_key|.
  bool CalculateSharedKeySync(KvtTag type, std::string_view peer_public_value,
                              std::unique_ptr<const SharedKeyInterface>* shared_key) const;
  // Returns the public value of kind |type|; empty for a kind not held.
  std::string_view PublicValue(KvtTag type) const { return store_->public_value(type); }
  // Returns the kinds held in ascending tag order.
  KvtTagVector KeyExchangeTypes() const { return store_->KeyExchangeTypes(); }
  // Returns the current nonce.
  const std::string& nonce() const { return nonce_; }
  // Asks the source for a new nonce now (the observers hear of it); false when it cannot make one.
  bool RenewNonce() { return source_ != nullptr && source_->RenewNonce(); }
  // Adds |observer|; false when it is registered already.
  bool RegisterObserver(Observer* observer) { return observers_.insert(observer).second; }
  // Removes |observer|; false when it was not registered.
  bool UnRegisterObserver(Observer* observer) { return observers_.erase(observer) != 0; }
  // Stops and joins every worker; answers not yet delivered are dropped with their callbacks,
  // and later requests are computed on the caller's thread.
  void StopCalculators();

  // KeyExchangePrivateKeySource::Visitor: rebuilds the exchanges, passes |store| to the workers,
  // then tells the observers.
  void OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore> store) override;
  // KeyExchangePrivateKeySource::Visitor: keeps |nonce|, then tells the observers.
  void OnNonceUpdated(const std::string& nonce) override;

 private:
  friend class test::KeyExchangeManagerPeer;

  std::vector<std::unique_ptr<KeyExchangeCalculator>> calculators_;
  size_t round_robin_index_ = 0;
  KeyExchangePrivateKeySource* source_;
  std::unique_ptr<KeyExchangeStore> store_;
  std::string nonce_;
  std::set<Observer*> observers_;
};

}  // namespace quaro::kvt
