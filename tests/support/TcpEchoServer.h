#pragma once
// A loopback TCP server for transport tests: echoes every byte back to its sender, on an
// ephemeral port, from one thread. Can also close every connection on demand.
#include <atomic>
#include <cstdint>
#include <thread>

namespace xq::test {

class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  TcpEchoServer(const TcpEchoServer&) = delete;
  TcpEchoServer& operator=(const TcpEchoServer&) = delete;

  uint16_t port() const { return port_; }
  // Closes every accepted connection (the clients see the peer go away).
  void CloseConnections() { close_requested_ = true; }
  int accepted() const { return accepted_; }

 private:
  void Serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> close_requested_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace xq::test
