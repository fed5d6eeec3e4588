#pragma once
// An INetworkTransportObserver for transport tests: records what a transport reports (on the
// delegate's loop thread) and lets the test thread wait for it. A hook can act inside OnData.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"

namespace xq::test {

class TransportEventRecorder : public quaro::transport::INetworkTransportObserver {
 public:
  void OnConnect(quaro::transport::INetworkTransport*, bool ok) override {
    Record([&] { connects.push_back(ok); });
  }
  void OnError(quaro::transport::INetworkTransport*, quaro::transport::TransportErrorType error) override {
    Record([&] { errors.push_back(error); });
  }
  int OnData(quaro::transport::INetworkTransport* transport, const char* data, size_t length) override {
    int consumed = static_cast<int>(length);
    if (on_data) consumed = on_data(transport, data, length);
    Record([&] { received.append(data, static_cast<size_t>(consumed)); ++data_calls; });
    return consumed;
  }
  void OnCanWrite(quaro::transport::INetworkTransport*) override {
    Record([&] { ++can_write_calls; });
  }

  // Waits up to |timeout| until |done| holds (read under the recorder's lock).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, done);
  }
  // Waits up to |timeout| until |done| holds when run on |delegate|'s loop (for state that the
  // loop changes outside this recorder).
  template <typename Delegate>
  static bool WaitOnLoop(Delegate& delegate, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!delegate.Call([&] { return done(); })) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Runs |read| under the recorder's lock, for state the loop may still change.
  template <typename F>
  auto Locked(F read) {
    std::lock_guard<std::mutex> guard(lock);
    return read();
  }
  bool WaitForConnect() {
    return WaitFor([this] { return !connects.empty(); });
  }
  bool WaitForReceived(size_t bytes) {
    return WaitFor([this, bytes] { return received.size() >= bytes; });
  }

  // Set before the transport runs; called on the loop thread, returns the bytes consumed.
  std::function<int(quaro::transport::INetworkTransport*, const char*, size_t)> on_data;

  std::mutex lock;
  std::condition_variable changed;
  std::vector<bool> connects;
  std::vector<int> errors;
  std::string received;
  int data_calls = 0;
  int can_write_calls = 0;

 private:
  template <typename F>
  void Record(F change) {
    // Notified under the lock: a waiter that wakes may end the test and destroy this recorder,
    // which must not happen while the loop thread still touches it.
    std::lock_guard<std::mutex> guard(lock);
    change();
    changed.notify_all();
  }
};

}  // namespace xq::test
