#pragma once
// A loopback TCP listener for the tests' peers (the HTTP CONNECT proxy and the TCP cloud proxy):
// it accepts on 127.0.0.1, optionally runs the server side of TLS, and serves each connection with
// a handler on a thread of its own. Stopping shuts every connection down so that the handlers'
// blocking reads return. Plus small blocking helpers for the peers' outgoing sockets.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xq::test {

// One accepted connection, plain or TLS; the server owns (and at the end closes) its socket.
class LoopbackStream {
 public:
  LoopbackStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  // Reads up to |n| bytes: the count, 0 when the peer closed or the read failed, -1 when nothing
  // arrived within |timeout_ms| (negative: wait for ever).
  int Read(char* buffer, int n, int timeout_ms = -1);
  // Writes all of |bytes|; false when the connection failed.
  bool WriteAll(const std::string& bytes);
  // True when bytes wait to be read without touching the socket (TLS records already decrypted).
  bool HasBuffered() const;
  int fd() const { return fd_; }
  // Closes the connection (the client sees the peer go away).
  void Shutdown();

 private:
  int fd_;
  SSL* ssl_;
  std::mutex write_lock_;
};

class LoopbackStreamServer {
 public:
  struct Options {
    bool tls = false;
    std::string certificatePem;
    std::string keyPem;
  };
  using Handler = std::function<void(LoopbackStream&)>;

  LoopbackStreamServer(Options options, Handler handler);
  // Stops accepting, shuts every connection down and waits for the handlers.
  ~LoopbackStreamServer();
  LoopbackStreamServer(const LoopbackStreamServer&) = delete;
  LoopbackStreamServer& operator=(const LoopbackStreamServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Accept();

  Options options_;
  Handler handler_;
  SSL_CTX* context_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<int> fds_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A blocking TCP connection to 127.0.0.1:|port| (or |ip|); -1 when it fails.
int ConnectLoopbackTcp(const std::string& ip, uint16_t port);
// Writes all of |bytes| to socket |fd|; false on failure.
bool WriteAllToSocket(int fd, const std::string& bytes);

}  // namespace xq::test
