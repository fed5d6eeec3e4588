#pragma once
// Sockets and TLS of the blocking chat connection: resolving and connecting with a deadline, the
// TLS handshake with SNI, chain and host-name verification (the final word on the chain goes to
// the data handler), length-prefixed writes, the polling receive step and clean-up.
// ConnectionTCPClient adds the connect policy (primary, then backup) on top.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ConnectionBase.h"
#include "protocol/util/Mutex.h"

namespace tenvik::test {
class ConnectionTCPBasePeer;
}

namespace tenvik::protocol {

class ConnectionTCPBase : public ConnectionBase {
 public:
  static constexpr size_t kBufferSize = 8192;
  // The longest frame body sync_recv accepts.
  static constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;
  // A socket numbered this high or higher is refused and the next address tried.
  static constexpr int kMaxDescriptor = 1024;

  ~ConnectionTCPBase() override;

  bool verifyServerCert(const std::vector<std::string>& chain) override;
  bool send(const std::string& bytes, bool withLength) override;
  int receive() override;
  void disconnect() override;
  void cleanup() override;
  std::string sessionId() const override;
  void getStatistics(long& received, long& sent) override;

  // Adds the PEM certificates `pem` to the system's trust anchors for later TLS connects; an
  // empty text keeps only the system's.
  void setTrustedCertificates(const std::string& pem);
  // How long one send may wait for the socket to take bytes, `timeout`.
  void setSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_ = timeout; }

 protected:
  ConnectionTCPBase(ConnectionDataHandler* handler, int port);

  // Connects to `host` on the default port 433 within `timeoutSeconds`; the descriptor or -4/-5.
  int connectSocket(const std::string& host, int timeoutSeconds);
  // Connects to `host`:`port` within `timeoutSeconds` per address, with TLS when the active TLS
  // flag is set; the descriptor, or -5 (no such host), -6 (timed out), -4 (any other failure).
  int connectSocket(const std::string& host, int port, int timeoutSeconds);
  // Closes the socket and any TLS session; no locking.
  void closeSSLConnect();
  // Waits up to `timeoutMicros` (-1: no limit) for the socket to become readable; 1 readable,
  // 0 timed out, -1 woken by disconnect or failed.
  int waitReadable(int timeoutMicros);
  // One read into the receive buffer: bytes read, 0 when the peer closed, -1 on error, -2 when
  // nothing is available yet.
  int readChunk(char* into, size_t capacity);
  // Whether the TLS layer holds decrypted bytes not read yet.
  bool tlsPending();
  // Drops wake-ups left by a disconnect before a new connect.
  void drainWake();

  util::Mutex sendLock_;
  mutable util::Mutex stateLock_;
  std::vector<char> buffer_;
  std::atomic<int> socket_{-1};
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> sent_{0};
  std::atomic<bool> stopped_{true};
  std::string sessionId_;

 private:
  friend class tenvik::test::ConnectionTCPBasePeer;

  // Connects the non-blocking socket `fd` to `address` within `timeoutSeconds`, then runs the
  // TLS handshake with `host` when the active TLS flag is set, with a budget of the same
  // time-out of its own; a time-out of 0 sets no limit. 0 or -1 with errno set.
  int conn_nonb(int fd, const ::sockaddr* address, unsigned length, const std::string& host, int timeoutSeconds);
  int sslConnect(int fd, const std::string& host, std::chrono::steady_clock::time_point deadline);
  // Waits for `events` on the socket until `deadline`; false on time-out (errno ETIMEDOUT).
  bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);
  // Writes all of `data`; false on failure or after the send time-out.
  bool writeAll(const char* data, size_t length);
  static int verifyCallback(X509_STORE_CTX* store, void* self);
  void reportFailedSend();

  // Serialises every call into the TLS session: reads and writes come from different threads.
  std::mutex sslLock_;
  SSL_CTX* sslContext_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string trustedPem_;
  // Woken by disconnect so that a waiting receive step ends at once.
  int wakeFd_ = -1;
  std::chrono::milliseconds sendTimeout_{5000};
};

}  // namespace tenvik::protocol
