#pragma once
// Runs `openssl s_server` on an ephemeral loopback port for TLS tests of our clients: the real
// peer. Its stdout and stderr are read until it reports the port it accepts on.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xq::test {

class OpenSslServer {
 public:
  // Starts `openssl s_server -accept 127.0.0.1:0` with |args| added (certificate, key, mode).
  explicit OpenSslServer(const std::vector<std::string>& args);
  // Kills the server process.
  ~OpenSslServer();
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  // The port it accepts on; 0 when it did not start.
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  uint16_t port_ = 0;
};

}  // namespace xq::test
