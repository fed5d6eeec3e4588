/*
 * Carries bytes over a non-blocking TCP socket, optionally under TLS, and makes it look blocking
 * by polling against deadlines. Connecting resolves the host, tries its addresses in turn and,
 * with TLS on, runs a handshake whose certificate check ends at the handler. Sending and receiving
 * may run on different threads: sendLock_ keeps a message whole and sslLock_ guards the TLS object
 * call by call. An eventfd lets disconnect() interrupt a waiting receive, while cleanup() does the
 * actual closing. Where several locks are held, they are taken in the order stateLock_, sendLock_,
 * then sslLock_ or targetLock_.
 */
#include "protocol/ConnectionTCPBase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/XQTimeUtil.h"
#include "protocol/util/NumberText.h"

namespace tenvik::protocol {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPort = 433;

std::string errnoText(int error) { return util::int2string(error) + ": " + std::strerror(error); }

// Keeps SIGPIPE from the host process while TLS writes to a socket the peer may have closed
// (plain writes use MSG_NOSIGNAL): the signal is blocked on this thread and a SIGPIPE raised
// meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers whether a SIGPIPE was already waiting, so that the destructor leaves alone a
    // signal these TLS calls did not cause.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        // The zero time-out makes this a poll: it takes the pending signal or returns at once, and
        // repeats only when another signal interrupts it.
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    // Restoring the mask comes last: unblocking with a SIGPIPE still pending would deliver it, and
    // its default action ends the process.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// The deadline |seconds| from now; a time-out of 0 sets no limit.
Clock::time_point deadlineAfter(int seconds) {
  // time_point::max() serves as the "no limit" mark that remainingMillis() recognises. A negative
  // time-out gives a deadline already past, so the first wait only polls.
  return seconds == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(seconds);
}

// Milliseconds left until |deadline|, for poll: -1 when there is no limit.
int remainingMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline must become 0, because poll takes a negative value as "wait forever".
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool isIpLiteral(const std::string& host) {
  // An in6_addr is large enough for either family's result, and only the return value is used.
  // IPv6 text in square brackets does not count as a literal.
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The numeric address and port of `address`.
std::pair<std::string, int> describe(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
  return {text, ntohs(in4.sin_port)};
}

}  // namespace

ConnectionTCPBase::ConnectionTCPBase(ConnectionDataHandler* handler, int port)
    : ConnectionBase(handler, port), buffer_(kBufferSize + 1, '\0') {
  OPENSSL_init_ssl(0, nullptr);
  // Non-blocking, so that neither signalling nor draining it can hang a thread. It outlives single
  // connections and is closed only by the destructor.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ConnectionTCPBase::~ConnectionTCPBase() {
  // The qualified call spells out that this class's cleanup runs: during destruction an override
  // in a derived class is no longer reachable.
  ConnectionTCPBase::cleanup();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ConnectionTCPBase::setTrustedCertificates(const std::string& pem) {
  std::lock_guard state(stateLock_);
  // Read only when sslConnect() builds a TLS context. A context that already exists keeps its old
  // anchors until cleanup() frees it.
  trustedPem_ = pem;
}

bool ConnectionTCPBase::verifyServerCert(const std::vector<std::string>& chain) {
  return handler_ ? handler_->handleVerifyServerCert(chain) : false;
}

int ConnectionTCPBase::connectSocket(const std::string& host, int timeoutSeconds) {
  log(LOG_DEBUG, "connectSocket() ");
  if (host.empty()) return -5;
  const int fd = connectSocket(host, kDefaultPort, timeoutSeconds);
  // Folds the other overload's failure codes into -4, so here -5 means an empty host and a
  // time-out cannot be told apart.
  return fd >= 0 ? fd : -4;
}

// Returns a connected descriptor that the caller must store and close, or -5 when the name does
// not resolve, -6 when the last address tried timed out, and -4 otherwise. The time-out applies to
// each address and again to its TLS handshake: two addresses at 10 s can take 40 s with TLS,
// besides the name lookup.
int ConnectionTCPBase::connectSocket(const std::string& host, int port, int timeoutSeconds) {
  {
    // Locked only for the assignment, so currentHost() can answer during a slow lookup or connect.
    std::lock_guard target(targetLock_);
    currentHost_ = host;
  }
  currentPort_ = port;
  addrinfo hints{};
  // Accepts IPv4 and IPv6 results alike; they are tried in the order the resolver returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (host.empty() ||
      ::getaddrinfo(host.c_str(), util::int2string(port).c_str(), &hints, &addresses) != 0) {
    return -5;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(addresses, freeaddrinfo);
  int fd = -1;
  int lastError = 0;
  for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  entry->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      log(LOG_ERROR, "getSocket(): getSocket( " + util::int2string(entry->ai_family) + ", " +
                         util::int2string(entry->ai_socktype) + ", " +
                         util::int2string(entry->ai_protocol) + " ) failed. errno: " +
                         errnoText(lastError));
      continue;
    }
    log(LOG_DEBUG, "getSocket(): " + util::int2string(fd));
    // Descriptors at or above the limit are given up and the next address is tried. Resetting
    // lastError keeps a time-out of an earlier address from turning the final result into -6.
    if (fd >= kMaxDescriptor) {
      log(LOG_ERROR, "connectSocket(): getSocket failed,fd >= FD_SETSIZE:" + util::int2string(fd));
      ::close(fd);
      fd = -1;
      lastError = 0;
      continue;
    }
    log(LOG_INFO, "connectSocket(): start to connecting...");
    if (conn_nonb(fd, entry->ai_addr, entry->ai_addrlen, host, timeoutSeconds) == 0) break;
    // Saved before logging, which may overwrite errno. The last failure decides the result: a
    // time-out followed by a refusal gives -4, the reverse gives -6.
    lastError = errno;
    log(LOG_ERROR, "connectSocket(): " + host + " error: " + std::strerror(lastError));
    // A failed handshake leaves its TLS object behind. It is freed here because the next address
    // creates a new one, and freeing it does not close the descriptor, which SSL_set_fd leaves to
    // its owner.
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    ::close(fd);
    fd = -1;
  }
  log(LOG_INFO, "connectSocket(): connect finished");
  if (fd < 0) return lastError == ETIMEDOUT ? -6 : -4;

  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  const auto [localIp, localPort] = describe(local);
  const auto [peerIp, peerPort] = describe(peer);
  log(LOG_ERROR, "connectSocket() OK: fd: " + util::int2string(fd) + " Client:" + localIp + ":" +
                     util::int2string(localPort) + " Server: " + peerIp + ":" +
                     util::int2string(peerPort));
  sessionId_ = XQTimeUtil::strTimestamp() + ":" + util::int2string(fd) + ":" +
               util::int2string(localPort) + ":" + peerIp + ":" + util::int2string(peerPort);
  return fd;
}

// Waits until `fd` is ready for `events`; on failure false with errno set. Error and hang-up
// conditions also count as ready, so the caller's next socket call has to find out what happened.
bool ConnectionTCPBase::waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remainingMillis(deadline));
    if (ready > 0) return true;
    if (ready == 0) {
      // poll leaves errno alone when time runs out, and connectSocket() needs ETIMEDOUT to report
      // -6.
      errno = ETIMEDOUT;
      return false;
    }
    // After a signal the loop recomputes the time left from the same deadline, so interruptions do
    // not lengthen the wait.
    if (errno != EINTR) return false;
  }
}

// Returns 0 when the connection, and the TLS session if wanted, stands; otherwise -1 with the
// cause in errno. The descriptor, and any TLS object, stay for the caller to release.
int ConnectionTCPBase::conn_nonb(int fd, const ::sockaddr* address, unsigned length,
                                          const std::string& host, int timeoutSeconds) {
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return -1;
    if (!waitFor(fd, POLLOUT, deadlineAfter(timeoutSeconds))) return -1;
    // Becoming writable only means the connect attempt has ended. SO_ERROR holds its outcome,
    // which is copied to errno for connectSocket() to read.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  if (activeTls_) {
    // The handshake has a budget of its own, the same time-out again.
    if (sslConnect(fd, host, deadlineAfter(timeoutSeconds)) < 1) return -1;
    log(LOG_ERROR, std::string("tls version:") + SSL_get_version(ssl_));
  }
  return 0;
}

int ConnectionTCPBase::sslConnect(int fd, const std::string& host, Clock::time_point deadline) {
  // Built once and reused for further addresses until cleanup() frees it.
  if (!sslContext_) {
    sslContext_ = SSL_CTX_new(TLS_client_method());
    if (sslContext_) {
      SSL_CTX_set_verify(sslContext_, SSL_VERIFY_PEER, nullptr);
      // This callback replaces the library's own chain check, so verifyCallback() has to run that
      // check itself. It receives `this`, so the context must not outlive the connection.
      SSL_CTX_set_cert_verify_callback(sslContext_, &ConnectionTCPBase::verifyCallback, this);
      SSL_CTX_set_default_verify_paths(sslContext_);
      // Partial writes let SSL_write report the part already sent, which writeAll() adds to its
      // progress.
      SSL_CTX_set_mode(sslContext_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      X509_STORE* store = SSL_CTX_get_cert_store(sslContext_);
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(trustedPem_.data(), static_cast<int>(trustedPem_.size())), BIO_free);
      // The read loop ends on a parse error at the end of the text, and that error is cleared
      // below so a later TLS call does not mistake it for its own. The store takes its own
      // reference, hence the free.
      while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      ERR_clear_error();
    }
  }
  ssl_ = sslContext_ ? SSL_new(sslContext_) : nullptr;
  if (!ssl_) {
    log(LOG_ERROR, "create ssl point fail ");
    errno = ECONNREFUSED;
    return -1;
  }
  SSL_set_fd(ssl_, fd);
  SSL_set_connect_state(ssl_);
  // The server must prove the name we dialled: SNI asks for it, the verification checks it.
  if (isIpLiteral(host)) {
    // SNI carries host names only, so for an address just the certificate's IP entries are
    // checked.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  SigpipeBlock noSigpipe;
  int result = 0;
  int error = SSL_ERROR_NONE;
  bool timedOut = false;
  while (true) {
    // On a non-blocking socket the handshake advances in steps: each call goes as far as it can,
    // then names the direction to wait for.
    result = SSL_connect(ssl_);
    error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    if (!waitFor(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      timedOut = true;  // fails as any other handshake failure does: refused
      break;
    }
  }
  log(LOG_DEBUG, "sslConnect: after do while, handshakeErrorCode : " + util::int2string(result));
  if (result == 1) {
    log(LOG_DEBUG, std::string("sslConnect success, millistimeout : ") +
                       util::int2string(std::max(remainingMillis(deadline), 0)) + " tlsVersion:" + SSL_get_version(ssl_));
    return 1;
  }
  log(LOG_ERROR, "sslConnect fail, millistimeout : " + util::int2string(timedOut ? 0 : std::max(remainingMillis(deadline), 0)) +
                     "  get_error:" + util::int2string(error));
  const char* file = nullptr;
  int line = 0;
  if (error == SSL_ERROR_SSL) {
    if (const unsigned long queued = ERR_peek_error_all(&file, &line, nullptr, nullptr, nullptr)) {
      char reason[256];
      ERR_error_string_n(queued, reason, sizeof reason);
      log(LOG_ERROR, std::string("sslConnect fail, SSL_ERROR_SSL: ") + reason + "  file:" + (file ? file : "") +
                         " line:" + util::int2string(line));
    }
  }
  ERR_clear_error();
  // Set last, after logging. connectSocket() therefore reports a handshake that ran out of time as
  // -4, not -6.
  errno = ECONNREFUSED;
  return -1;
}

// Runs inside SSL_connect on the connecting thread; returning 0 makes the handshake fail.
int ConnectionTCPBase::verifyCallback(X509_STORE_CTX* store, void* self) {
  auto* connection = static_cast<ConnectionTCPBase*>(self);
  if (!connection) return 0;
  // The library checks the chain against the trust anchors and the dialled name; only a chain
  // that passes goes on to the handler, which may still refuse it.
  if (X509_verify_cert(store) != 1) {
    connection->log(LOG_ERROR, "X509_STORE_CTX error. error code: " +
                                   util::int2string(X509_STORE_CTX_get_error(store)));
    return 0;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  if (!chain) {
    connection->log(LOG_ERROR, "not found validated chain pointer .");
    return 0;
  }
  // The handler judges as many certificates of the built chain as the server sent.
  int count = sk_X509_num(chain);
  // The built chain may end in a local root the server never sent. With leaf, intermediate and
  // root built but only two certificates sent, count is min(3, 2) = 2 and the handler gets leaf
  // and intermediate.
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    count = std::min(count, static_cast<int>(sk_X509_num(sent)));
  }
  std::vector<std::string> der;
  for (int i = 0; i < count; ++i) {
    unsigned char* bytes = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed once the bytes
    // are copied.
    const int length = i2d_X509(sk_X509_value(chain, i), &bytes);
    if (length <= 0) continue;
    der.emplace_back(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
  }
  return connection->verifyServerCert(der) ? 1 : 0;
}

// Writes all `length` bytes or returns false, possibly after sending a part. The caller holds
// sendLock_, which keeps cleanup() from freeing the TLS object meanwhile. One deadline covers the
// whole call, however many partial writes it takes.
bool ConnectionTCPBase::writeAll(const char* data, size_t length) {
  const auto deadline = Clock::now() + sendTimeout_;
  const int fd = socket_;
  size_t written = 0;
  while (written < length) {
    short waitEvents = 0;
    if (ssl_) {
      int result;
      int error;
      {
        // Covers the write and the error query that belongs to it, but not the wait below, so a
        // receiving thread can use the TLS object while this one waits.
        std::lock_guard tls(sslLock_);
        SigpipeBlock noSigpipe;
        result = SSL_write(ssl_, data + written, static_cast<int>(length - written));
        error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      }
      if (result > 0) {
        written += static_cast<size_t>(result);
        continue;
      }
      if (error == SSL_ERROR_WANT_WRITE) {
        waitEvents = POLLOUT;
      } else if (error == SSL_ERROR_WANT_READ) {
        waitEvents = POLLIN;
      } else {
        ERR_clear_error();
        return false;
      }
    } else {
      const ssize_t result = ::send(fd, data + written, length - written, MSG_NOSIGNAL);
      if (result > 0) {
        written += static_cast<size_t>(result);
        continue;
      }
      if (result < 0 && errno == EINTR) continue;
      if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitEvents = POLLOUT;
      } else {
        return false;
      }
    }
    if (!waitFor(fd, waitEvents, deadline)) return false;
  }
  return true;
}

bool ConnectionTCPBase::send(const std::string& bytes, bool withLength) {
  bool ok;
  {
    // Held across prefix and body, so messages from several threads cannot interleave.
    std::lock_guard lock(sendLock_);
    if (bytes.empty() || socket_ < 0 || state_ != kConnected) return false;
    ok = true;
    if (withLength) {
      const auto n = static_cast<uint32_t>(bytes.size());
      // Most significant byte first: a 300-byte message gets the prefix 0, 0, 1, 44, as 300 = 1 *
      // 256 + 44.
      const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
      ok = writeAll(prefix, sizeof prefix);
    }
    if (ok) {
      // Counts the payload alone and before it is written: 300 bytes add 300, although 304 go out
      // with the prefix.
      sent_ += static_cast<int64_t>(bytes.size());
      ok = writeAll(bytes.data(), bytes.size());
    }
  }
  log(LOG_DEBUG, "<----- send out data length: " + util::long2string(static_cast<long>(bytes.size())));
  // Must come after sendLock_ is released, because the report runs cleanup(), which takes
  // stateLock_ and then sendLock_.
  if (!ok) reportFailedSend();
  return ok;
}

void ConnectionTCPBase::reportFailedSend() {
  const int error = errno;
  log(LOG_INFO, "ConnectionTCPBase::send m_socket: " + util::int2string(socket_.load()));
  // Closing precedes the handler call, so the handler finds the connection already disconnected.
  // errno was saved above because closing may change it.
  cleanup();
  log(LOG_ERROR, "send(): send() failed. errno: " + errnoText(error));
  if (handler_) handler_->handleDisconnect(this, ConnectionErrorInfo(ConnIoError));
}

// Returns 1 when a read is worth trying, 0 when nothing arrived in time and -1 on a stop or poll
// failure.
int ConnectionTCPBase::waitReadable(int timeoutMicros) {
  const int fd = socket_;
  pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // Rounded up to poll's milliseconds: 1500 microseconds become 2 ms, and 1 becomes 1 ms instead
  // of a 0 that would not wait at all.
  const int timeoutMillis = timeoutMicros < 0 ? -1 : (timeoutMicros + 999) / 1000;
  int ready;
  do {
    ready = ::poll(entries, 2, timeoutMillis);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (entries[1].revents & POLLIN) {
    uint64_t drained;
    (void)!::read(wakeFd_, &drained, sizeof drained);
    // Reading has reset the event. If stopped_ is not set, the wake-up is ignored and the socket's
    // own state decides.
    if (stopped_) return -1;
  }
  // Hang-up and error count as readable so that the following read reports the end or the cause.
  return (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

// Returns the number of bytes read, 0 when the peer closed, -2 when nothing is available yet and
// -1 on failure.
int ConnectionTCPBase::readChunk(char* into, size_t capacity) {
  if (ssl_) {
    std::lock_guard tls(sslLock_);
    SigpipeBlock noSigpipe;  // reading may answer a key update with a write
    const int result = SSL_read(ssl_, into, static_cast<int>(capacity));
    if (result > 0) return result;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return -2;
    // The checks below need errno as the read left it and the reason from the error queue, so both
    // are kept before the queue is cleared for the next TLS call.
    const int savedErrno = errno;
    const unsigned long reason = ERR_peek_error();
    ERR_clear_error();
    errno = savedErrno;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // An end of stream without close_notify is still the peer closing (newer TLS libraries
    // report it as a TLS error with its own reason, older ones as a system error without errno).
    if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (error == SSL_ERROR_SSL && ERR_GET_LIB(reason) == ERR_LIB_SSL &&
        ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return 0;
    }
#else
    (void)reason;
#endif
    if (error == SSL_ERROR_SYSCALL && errno == EAGAIN) return -2;
    return -1;
  }
  while (true) {
    const ssize_t result = ::recv(socket_, into, capacity, 0);
    if (result >= 0) return static_cast<int>(result);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
}

bool ConnectionTCPBase::tlsPending() {
  std::lock_guard tls(sslLock_);
  // Decrypted bytes may already sit inside the TLS object, where polling the socket cannot see
  // them.
  return ssl_ && SSL_pending(ssl_) > 0;
}

void ConnectionTCPBase::drainWake() {
  uint64_t drained;
  // Works only because the eventfd is non-blocking: the first read resets the counter and the next
  // fails, ending the loop.
  while (::read(wakeFd_, &drained, sizeof drained) > 0) {
  }
}

int ConnectionTCPBase::receive() {
  if (socket_ < 0) return ConnNotConnected;
  while (!stopped_) {
    // Steps of one second, given in microseconds, so stopped_ is looked at again at least between
    // steps. ConnNoError means carry on; any other code ends the loop and goes to the caller.
    const int result = recv(1000 * 1000);
    if (result != ConnNoError) return result;
  }
  return ConnNotConnected;
}

void ConnectionTCPBase::disconnect() {
  // No lock: a receive step waiting under the state lock must see this at once.
  stopped_ = true;
  // An eventfd takes an 8-byte count. Writing after stopped_ is set ensures that the thread woken
  // in waitReadable() sees the stop.
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void ConnectionTCPBase::closeSSLConnect() {
  // Swapping in -1 first means a repeated call finds no descriptor and cannot close a number the
  // system has since reused.
  const int fd = socket_.exchange(-1);
  {
    std::lock_guard tls(sslLock_);
    if (ssl_) {
      SigpipeBlock noSigpipe;
      // Sends the close notice without waiting for the peer's, and has to happen while the
      // descriptor is still open.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
      ERR_clear_error();
    }
  }
  if (fd >= 0) {
    log(LOG_INFO, "closeSocket() " + util::int2string(fd));
    ::shutdown(fd, SHUT_RDWR);
    if (::close(fd) != 0) {
      log(LOG_ERROR, "closeSocket() failed. errno: " + errnoText(errno));
    }
  }
}

// May be called repeatedly. It resets everything tied to the current connection but keeps the
// configured servers, handler and trusted certificates for the next connect.
void ConnectionTCPBase::cleanup() {
  log(LOG_INFO, "cleanup() " + util::int2string(socket_.load()));
  std::lock_guard state(stateLock_);
  // Waits for a running send to finish, so the socket and TLS object do not vanish under
  // writeAll().
  std::lock_guard send(sendLock_);
  closeSSLConnect();
  if (sslContext_) {
    SSL_CTX_free(sslContext_);
    sslContext_ = nullptr;
  }
  sessionId_.clear();
  state_ = kDisconnected;
  stopped_ = true;
  currentPort_ = 0;
  received_ = 0;
  sent_ = 0;
  std::lock_guard target(targetLock_);
  currentHost_.clear();
}

std::string ConnectionTCPBase::sessionId() const {
  // cleanup() clears this string under the same lock, so the copy is never taken halfway through.
  std::lock_guard state(stateLock_);
  return sessionId_;
}

void ConnectionTCPBase::getStatistics(long& received, long& sent) {
  // The two counters are read one after the other, so during traffic they need not belong to the
  // same instant.
  received = static_cast<long>(received_.load());
  sent = static_cast<long>(sent_.load());
}

}  // namespace tenvik::protocol
