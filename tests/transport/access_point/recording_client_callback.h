#pragma once
// An IAccessPointClientCallback for the access-point client tests: records what the client
// reports (under a lock, so loop-thread tests can wait for it) and can act inside each report.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "transport/access_point/access_point_client_callback.h"

namespace quaro::access_point::test {

class RecordingClientCallback : public IAccessPointClientCallback {
 public:
  void OnPacket(const AccessPointGenericResponse& response, bool* stop) override {
    Record([&] { packets.push_back(response); });
    if (on_packet) on_packet(response, stop);
  }
  void OnTimeout() override {
    Record([&] { ++timeouts; });
    if (on_timeout) on_timeout();
  }
  void OnTransportsTimeout(const std::list<commons::ip::sockaddr_t>& servers) override {
    Record([&] { silent.emplace_back(servers.begin(), servers.end()); });
    if (on_transports_timeout) on_transports_timeout();
  }
  void OnCertVerifyFailed(const commons::ip::sockaddr_t& server, uint32_t code) override {
    Record([&] { cert_failures.emplace_back(server, code); });
  }

  // Waits up to |timeout| until |done| holds (read under the lock).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, done);
  }
  size_t PacketCount() {
    std::lock_guard<std::mutex> guard(lock);
    return packets.size();
  }

  std::function<void(const AccessPointGenericResponse&, bool*)> on_packet;
  std::function<void()> on_timeout;
  std::function<void()> on_transports_timeout;

  std::mutex lock;
  std::condition_variable changed;
  std::vector<AccessPointGenericResponse> packets;
  int timeouts = 0;
  std::vector<std::vector<commons::ip::sockaddr_t>> silent;
  std::vector<std::pair<commons::ip::sockaddr_t, uint32_t>> cert_failures;

 private:
  template <typename F>
  void Record(F change) {
    {
      std::lock_guard<std::mutex> guard(lock);
      change();
    }
    changed.notify_all();
  }
};

}  // namespace quaro::access_point::test
