#pragma once
// A UDP endpoint standing in for an edge server: bound to a given port on a loopback address of
// its own (127.a.b.c, so that fixed ports such as the edge port do not collide between tests
// running at the same time), it keeps every datagram it receives and, when asked to, sends each
// one straight back. Its own thread serves the socket.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xq::test {

class UdpEdgePeer {
 public:
  // Binds |port| on a free loopback address; |echo| sends every datagram back to its sender.
  UdpEdgePeer(uint16_t port, bool echo);
  ~UdpEdgePeer();
  UdpEdgePeer(const UdpEdgePeer&) = delete;
  UdpEdgePeer& operator=(const UdpEdgePeer&) = delete;

  // False when no loopback address could be bound.
  bool ok() const { return fd_ >= 0; }
  // The loopback address bound, as text, and its four raw bytes.
  const std::string& ip() const { return ip_; }
  std::vector<uint8_t> ip_bytes() const;
  // Waits up to |timeout| until at least |count| datagrams have arrived.
  bool WaitForDatagrams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The datagrams received so far, in order.
  std::vector<std::string> datagrams() const;

 private:
  void Serve();

  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  bool echo_;
  std::string ip_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> datagrams_;
  std::thread thread_;
};

}  // namespace xq::test
