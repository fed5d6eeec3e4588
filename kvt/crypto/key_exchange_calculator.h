// One worker thread of the server's key-exchange manager: it computes clients' shared keys off the
// event loop with its own copy of the server's key exchanges and hands each result back to the
// event loop through a platform sentinel. Requests that waited too long are answered false.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kvt/base/circular_deque.h"
#include "kvt/base/clock.h"
#include "kvt/base/kvt_tag.h"
#include "kvt/base/optional.h"
#include "kvt/crypto/key_exchange_manager.h"
#include "kvt/crypto/key_exchange_private_key_store.h"
#include "kvt/crypto/key_exchange_store.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/sentinel.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// The work a calculator queues and the answers it hands back (at namespace scope, so that an
// Optional of them is constructible inside the calculator).
struct UpdateKeyRequest {
  std::shared_ptr<KeyExchangePrivateKeyStore> private_keys;
};
struct SharedKeyRequest {
  time::Time enqueue_time;
  KvtTag type = 0;
  std::string peer_public_value;
  std::unique_ptr<KeyExchangeManager::SharedKeyCallback> callback;
};
struct KeyExchangeRequest {
  Optional<UpdateKeyRequest> update_keys;
  Optional<SharedKeyRequest> shared_key;
};
struct SharedKeyResponse {
  bool ok = false;
  std::unique_ptr<const SharedKeyInterface> shared_key;
  std::unique_ptr<KeyExchangeManager::SharedKeyCallback> callback;
};

class KeyExchangeCalculator {
 public:
  using SharedKeyCallback = KeyExchangeManager::SharedKeyCallback;

  // Returns a running calculator over |private_keys| whose requests expire after |timeout_ms|, or
  // null when |platform| supplies no sentinel (results could not reach its thread).
  static std::unique_ptr<KeyExchangeCalculator> Create(PlatformInterface* platform,
                                                       std::shared_ptr<KeyExchangePrivateKeyStore> private_keys,
                                                       uint32_t timeout_ms);

  // Stops the worker first (see Stop); answers not yet delivered are dropped with their callbacks.
  ~KeyExchangeCalculator();
  KeyExchangeCalculator(const KeyExchangeCalculator&) = delete;
  KeyExchangeCalculator& operator=(const KeyExchangeCalculator&) = delete;

  // Queues the shared key of kind |type| with |peer_public_value| (copied); |callback| is called
  // on the platform's thread, with false when the request waited in the queue for the time-out or
  // longer.
  void CalculateSharedKeyAsync(KvtTag type, std::string_view peer_public_value,
                               std::unique_ptr<SharedKeyCallback> callback);
  // Queues a switch to the exchanges of |private_keys|; requests queued after it use the new keys.
  void UpdateKeys(std::shared_ptr<KeyExchangePrivateKeyStore> private_keys);
  // Tells the worker to stop and waits for it: it finishes the requests it holds and leaves the
  // rest of the queue unprocessed. Call on the platform's thread.
  void Stop();

  // The requests queued or being processed.
  uint32_t pending_requests() const { return pending_requests_.load(); }

 private:
  KeyExchangeCalculator(PlatformInterface* platform, std::shared_ptr<KeyExchangePrivateKeyStore> private_keys,
                        uint32_t timeout_ms, std::unique_ptr<Sentinel> sentinel);

  void AppendRequest(KeyExchangeRequest request);
  // The worker thread's loop.
  void Run();
  void Process(KeyExchangeRequest& request);
  // Run by the sentinel on the platform's thread: delivers every finished answer in order.
  void OnSharedKeyCalculated();

  // Touched by the worker thread only, once it has started.
  std::unique_ptr<KeyExchangeStore> store_;
  const Clock* clock_;
  const uint32_t timeout_ms_;
  std::thread worker_;
  std::mutex request_mutex_;
  std::condition_variable request_condition_;
  bool stop_ = false;                           // guarded by request_mutex_
  CircularDeque<KeyExchangeRequest> requests_;  // guarded by request_mutex_
  std::unique_ptr<Sentinel> sentinel_;
  std::mutex response_mutex_;
  CircularDeque<SharedKeyResponse> responses_;  // guarded by response_mutex_
  std::atomic<uint32_t> pending_requests_{0};
};

}  // namespace quaro::kvt
