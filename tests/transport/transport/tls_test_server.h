#pragma once
// `openssl s_server` on an ephemeral loopback port for the TLS tests of the transports.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/OpenSslProcess.h"

namespace quaro::transport::test {

class TlsTestServer {
 public:
  // Starts s_server with |args| added (certificate, key, mode) and waits for its port.
  explicit TlsTestServer(const std::vector<std::string>& args) : process_(Args(args)) {
    if (auto line = process_.WaitForLine("ACCEPT", std::chrono::seconds(10))) {
      port_ = static_cast<uint16_t>(xq::test::AcceptedPort(*line));
    }
  }
  // 0 when the server did not start.
  uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  xq::test::OpenSslProcess process_;
  uint16_t port_ = 0;
};

}  // namespace quaro::transport::test
