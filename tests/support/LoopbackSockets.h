#pragma once
// Loopback TCP peers that never answer, for the failure paths of connecting code: a port nobody
// listens on (connects are refused) and a listener that accepts and then stays silent (handshakes
// and logins wait until their time-out).
#include <chrono>
#include <cstdint>
#include <vector>

namespace xq::test {

// A loopback TCP port on which nothing listens.
uint16_t ClosedLoopbackPort();

// Listens on 127.0.0.1 and accepts connections, but never writes, and reads only when a test
// waits for a client to close.
class SilentTcpListener {
 public:
  SilentTcpListener();
  ~SilentTcpListener();
  SilentTcpListener(const SilentTcpListener&) = delete;
  SilentTcpListener& operator=(const SilentTcpListener&) = delete;

  uint16_t port() const { return port_; }
  // Blocks until a client has connected, then keeps that connection open and silent.
  void AcceptOne();
  // Reads and drops what the last accepted client sent until it closes the connection; false
  // when it is still open after |timeout|.
  bool WaitForClose(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> peers_;
};

}  // namespace xq::test
