#include "protocol/ConnectionTCPClient.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "protocol/util/NumberText.h"

namespace tenvik::protocol {

ConnectionTCPClient::ConnectionTCPClient(const std::string& host, int port)
    : ConnectionTCPClient(nullptr, host, port) {}

ConnectionTCPClient::ConnectionTCPClient(ConnectionDataHandler* handler, const std::string& host,
                                         int port)
    : ConnectionTCPBase(handler, port) {
  (void)host;
}

ConnectionTCPClient::~ConnectionTCPClient() = default;

ConnectionBase* ConnectionTCPClient::newInstance() const {
  return new ConnectionTCPClient(handler_, std::string(), serverPort_);
}

int ConnectionTCPClient::connect(int timeoutSeconds, bool silent) {
  int result = -4;
  {
    std::lock_guard state(stateLock_);
    std::lock_guard send(sendLock_);
    activeTls_ = serverTls_;
    if (!handler_ && !silent) return ConnNotConnected;
    if (socket_ >= 0) {
      if (state_ > kDisconnected) return ConnNoError;
      closeSSLConnect();
    }
    state_ = kConnecting;
    drainWake();
    if (timeoutSeconds == -1) timeoutSeconds = kDefaultTimeoutSeconds;
    if (!serverHost_.empty()) {
      result = serverPort_ == -1 ? connectSocket(serverHost_, timeoutSeconds)
                                 : connectSocket(serverHost_, serverPort_, timeoutSeconds);
    }
    if (result < 0 && !backupHost_.empty()) {
      activeTls_ = backupTls_;
      log(LOG_ERROR, "connect(): first channel fail, use backup server");
      result = backupPort_ == -1 ? connectSocket(backupHost_, timeoutSeconds)
                                 : connectSocket(backupHost_, backupPort_, timeoutSeconds);
    }
    if (backupHost_.empty()) log(LOG_ERROR, "connect(): backup server is empty");
    if (result >= 0) {
      socket_ = result;
      state_ = kConnected;
      stopped_ = false;
    }
  }
  if (result >= 0) {
    if (!silent) handler_->handleConnect(this);
    return ConnNoError;
  }
  switch (result) {
    case -6: log(LOG_ERROR, "connect(): connect timeout"); break;
    case -5: log(LOG_ERROR, "connect(): host not found"); break;
    case -4: log(LOG_ERROR, "connect(): connection refused"); break;
    default: log(LOG_ERROR, "connect(): Unkown error condition"); break;
  }
  const auto code = static_cast<ConnectionError>(-result);
  if (!silent) handler_->handleDisconnect(this, ConnectionErrorInfo(code));
  return code;
}

int ConnectionTCPClient::readFailure(int read) {
  if (read < 0) {
    log(LOG_ERROR, "recv(): recv() failed. errno: " + util::int2string(errno) + ": " +
                       std::strerror(errno));
    cleanup();
    return ConnIoError;
  }
  return ConnStreamClosed;
}

int ConnectionTCPClient::recv(int timeoutMicros) {
  std::unique_lock state(stateLock_);
  if (stopped_ || socket_ < 0 || state_ != kConnected) return ConnNotConnected;
  if (!tlsPending()) {
    const int ready = waitReadable(timeoutMicros);
    if (ready < 0) return stopped_ ? ConnNotConnected : ConnNoError;
    if (ready == 0) return ConnNoError;
  }
  // Reads until the socket (and the TLS layer) hold nothing more; every chunk goes to the
  // handler at once, and the handler may end the connection from inside its call. The handler
  // is called with the state lock released: its work (a whole frame's handling, listeners) must
  // not hold up a clean-up from another thread (a logout), nor wait for one that waits here.
  // A clean-up meanwhile closes the socket, which ends the loop.
  while (socket_ >= 0 && !stopped_) {
    const int read = readChunk(buffer_.data(), kBufferSize);
    if (read == -2) return ConnNoError;
    if (read <= 0) {
      const int code = readFailure(read);
      state.unlock();
      if (handler_) handler_->handleDisconnect(this, ConnectionErrorInfo(static_cast<ConnectionError>(code)));
      return code;
    }
    received_ += read;
    buffer_[static_cast<size_t>(read)] = '\0';
    std::string chunk(buffer_.data(), static_cast<size_t>(read));
    state.unlock();
    if (handler_) handler_->handleReceivedData(this, chunk);
    state.lock();
  }
  return ConnNoError;
}

namespace {

// Microseconds left until `deadline` (0 once it has passed), or -1 without a deadline.
int remainingMicros(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      *deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int ConnectionTCPClient::readExactly(char* into, size_t length,
                                     const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  size_t have = 0;
  while (have < length) {
    const int read = readChunk(into + have, length - have);
    if (read > 0) {
      have += static_cast<size_t>(read);
      continue;
    }
    if (read != -2) return readFailure(read);
    // Every wait shares the one deadline of the frame, so a peer sending a byte now and then
    // cannot stretch the read past the caller's time-out.
    const int left = remainingMicros(deadline);
    if (left == 0 || waitReadable(left) != 1) return ConnNotConnected;
  }
  return ConnNoError;
}

int ConnectionTCPClient::sync_recv(std::string& out, int timeoutMicros) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMicros >= 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutMicros);
  }
  std::lock_guard state(stateLock_);
  if (stopped_ || socket_ < 0 || state_ != kConnected) return ConnNotConnected;
  if (!tlsPending() && waitReadable(remainingMicros(deadline)) != 1) {
    return stopped_ ? ConnNotConnected : ConnNoError;
  }
  unsigned char prefix[4];
  int code = readExactly(reinterpret_cast<char*>(prefix), sizeof prefix, deadline);
  if (code != ConnNoError) return code;
  const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                          (uint32_t{prefix[2]} << 8) | prefix[3];
  if (length > kMaxFrameLength) return ConnNotConnected;
  std::string body(length, '\0');
  code = readExactly(body.data(), length, deadline);
  if (code != ConnNoError) return code;
  received_ += length;
  // The frame is text: it ends at its first zero byte.
  const size_t end = body.find('\0');
  if (end != std::string::npos) body.resize(end);
  out = std::move(body);
  return ConnNoError;
}

}  // namespace tenvik::protocol
