/*
 * Runs key exchanges on a worker thread and returns the answers to the platform's thread. Callers
 * append requests to one locked queue; the worker takes them in batches, computes outside the
 * lock, and puts answers in a second locked queue before signalling. Key updates travel through
 * the same queue as calculations, so their order decides which keys a calculation uses. Stopping
 * joins the worker before any member is destroyed.
 */
#include "kvt/crypto/key_exchange_calculator.h"

#include <utility>

namespace quaro::kvt {

std::unique_ptr<KeyExchangeCalculator> KeyExchangeCalculator::Create(
    PlatformInterface* platform, std::shared_ptr<KeyExchangePrivateKeyStore> private_keys, uint32_t timeout_ms) {
  if (platform == nullptr) return nullptr;
  std::unique_ptr<Sentinel> sentinel = platform->CreateSentinel();
  if (!sentinel) return nullptr;
  return std::unique_ptr<KeyExchangeCalculator>(
      new KeyExchangeCalculator(platform, std::move(private_keys), timeout_ms, std::move(sentinel)));
}

KeyExchangeCalculator::KeyExchangeCalculator(PlatformInterface* platform,
                                             std::shared_ptr<KeyExchangePrivateKeyStore> private_keys,
                                             uint32_t timeout_ms, std::unique_ptr<Sentinel> sentinel)
    : store_(std::make_unique<KeyExchangeStore>(private_keys.get())),
      clock_(platform->GetClock()),
      timeout_ms_(timeout_ms),
      sentinel_(std::move(sentinel)) {
  // The handler is set before the thread starts, so no signal can come without one. The thread
  // starts last, in the constructor's body, when all members it uses exist.
  sentinel_->SetFunction([this] { OnSharedKeyCalculated(); });
  worker_ = std::thread([this] { Run(); });
}

KeyExchangeCalculator::~KeyExchangeCalculator() { Stop(); }

void KeyExchangeCalculator::CalculateSharedKeyAsync(KvtTag type, std::string_view peer_public_value,
                                                    std::unique_ptr<SharedKeyCallback> callback) {
  KeyExchangeRequest request;
  request.shared_key.emplace();
  request.shared_key->enqueue_time = clock_->Now();
  request.shared_key->type = type;
  request.shared_key->peer_public_value.assign(peer_public_value);
  request.shared_key->callback = std::move(callback);
  AppendRequest(std::move(request));
}

void KeyExchangeCalculator::UpdateKeys(std::shared_ptr<KeyExchangePrivateKeyStore> private_keys) {
  KeyExchangeRequest request;
  request.update_keys.emplace();
  request.update_keys->private_keys = std::move(private_keys);
  AppendRequest(std::move(request));
}

void KeyExchangeCalculator::AppendRequest(KeyExchangeRequest request) {
  // Counting before the push keeps the worker's decrement from coming first and wrapping the
  // unsigned counter below zero.
  ++pending_requests_;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    requests_.push_back(std::move(request));
  }
  request_condition_.notify_one();
}

void KeyExchangeCalculator::Stop() {
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    // Setting the flag under the lock keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    stop_ = true;
  }
  request_condition_.notify_one();
  // The joinable test lets the destructor call this again after an explicit Stop.
  if (worker_.joinable()) worker_.join();
}

void KeyExchangeCalculator::Run() {
  while (true) {
    CircularDeque<KeyExchangeRequest> requests;
    {
      std::unique_lock<std::mutex> lock(request_mutex_);
      request_condition_.wait(lock, [this] { return stop_ || !requests_.empty(); });
      // Stop wins over waiting work: requests still in the queue are not taken, and their
      // callbacks are not called.
      if (stop_) return;
      // Swapping takes the whole queue in one short lock, so callers can append while the batch is
      // computed.
      requests.swap(requests_);
    }
    for (KeyExchangeRequest& request : requests) {
      Process(request);
      --pending_requests_;
    }
  }
}

void KeyExchangeCalculator::Process(KeyExchangeRequest& request) {
  if (request.update_keys.has_value()) {
    // No lock is needed, because the running worker is the only thread that touches |store_|.
    // Earlier requests have already used the old one.
    store_ = std::make_unique<KeyExchangeStore>(request.update_keys->private_keys.get());
  }
  if (!request.shared_key.has_value()) return;
  SharedKeyRequest& shared = *request.shared_key;
  SharedKeyResponse response;
  // A key computed this late would only lengthen the backlog behind it: refuse it instead.
  const int64_t waited_ms = (clock_->Now() - shared.enqueue_time).ToMilliseconds();
  // With a time-out of 100 ms, a wait of 99 is computed and a wait of 100 is refused. A refused
  // request still gets an answer, with |ok| left false.
  if (waited_ms < static_cast<int64_t>(timeout_ms_)) {
    response.ok = store_->CalculateSharedKeySync(shared.type, shared.peer_public_value, &response.shared_key);
  }
  response.callback = std::move(shared.callback);
  {
    std::lock_guard<std::mutex> lock(response_mutex_);
    responses_.push_back(std::move(response));
  }
  // The signal follows the push, so the handler it triggers can find this answer.
  sentinel_->Signal();
}

void KeyExchangeCalculator::OnSharedKeyCalculated() {
  CircularDeque<SharedKeyResponse> responses;
  {
    std::lock_guard<std::mutex> lock(response_mutex_);
    // One run delivers everything finished so far, so a later signal may find the queue empty.
    // Callbacks run from the local queue without the lock, and the worker can keep adding answers
    // meanwhile.
    responses.swap(responses_);
  }
  // A callback may end the handshake and with it this calculator: nothing below touches |this|.
  for (SharedKeyResponse& response : responses) {
    if (response.callback) response.callback->OnSharedKeyCalculated(response.ok, std::move(response.shared_key));
  }
}

}  // namespace quaro::kvt
