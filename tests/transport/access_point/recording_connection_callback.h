/*
 * Keeps what a connection manager reports in vectors and a counter, in order of arrival, for a
 * test to check after it has driven the transports. Nothing here takes a lock, so reports and
 * checks belong on one thread.
 */
#pragma once
// An IConnectionCallback for the connection-manager tests: records answers, failures and new
// address notices, and can act inside an answer.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "transport/access_point/connection_callback.h"

namespace quaro::access_point::test {

class RecordingConnectionCallback : public IConnectionCallback {
 public:
  struct Failure {
    uint64_t op_id;
    commons::ip::sockaddr_t server;
    uint32_t code;
  };

  void OnConnectionManagerDestroyed() override { ++destroyed; }
  void OnSetDns(NetLinkType link) override { dns.push_back(link); }
  void OnError(uint64_t op_id, const commons::ip::sockaddr_t& server, uint32_t code) override {
    failures.push_back({op_id, server, code});
    // The failure is stored before the hook runs, so a hook that reads the list finds it there; an
    // unset hook is skipped.
    if (on_error) on_error(op_id);
  }
  void OnResponse(uint64_t op_id, ConnectionResponse&& response) override {
    responses.emplace_back(op_id, std::move(response));
  }

  std::vector<std::pair<uint64_t, ConnectionResponse>> responses;
  std::vector<Failure> failures;
  std::vector<NetLinkType> dns;
  int destroyed = 0;
  std::function<void(uint64_t)> on_error;
};

}  // namespace quaro::access_point::test
