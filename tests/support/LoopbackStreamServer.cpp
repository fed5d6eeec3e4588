/*
 * An acceptor thread takes connections and gives each a handler thread, which does the TLS
 * handshake when there is a context, wraps the socket in a LoopbackStream and runs the caller's
 * handler. The descriptors and threads are listed under lock_. A served descriptor is only shut
 * down while handlers run and is closed after they are joined, so its number cannot be reused
 * under a running thread.
 */
#include "tests/support/LoopbackStreamServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace xq::test {

LoopbackStream::~LoopbackStream() {
  // SSL_set_fd does not pass on ownership of the descriptor, so this leaves the socket open for
  // the server to close.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool LoopbackStream::HasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

// Returns the number of bytes read, -1 when no data came yet and the caller may try again, or 0
// when the connection ended or failed.
int LoopbackStream::Read(char* buffer, int n, int timeout_ms) {
  if (!HasBuffered()) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready == 0) return -1;
    if (ready < 0) return errno == EINTR ? -1 : 0;
  }
  if (ssl_ == nullptr) {
    const ssize_t got = ::recv(fd_, buffer, static_cast<size_t>(n), 0);
    return got > 0 ? static_cast<int>(got) : 0;
  }
  const int got = SSL_read(ssl_, buffer, n);
  if (got > 0) return got;
  const int error = SSL_get_error(ssl_, got);
  // OpenSSL's error queue belongs to the thread, and a stale entry would mislead a later
  // SSL_get_error.
  ERR_clear_error();
  return error == SSL_ERROR_WANT_READ ? -1 : 0;
}

bool LoopbackStream::WriteAll(const std::string& bytes) {
  // Held for the whole text, so that two writers cannot mix their bytes.
  std::lock_guard<std::mutex> guard(write_lock_);
  if (ssl_ == nullptr) return WriteAllToSocket(fd_, bytes);
  size_t written = 0;
  while (written < bytes.size()) {
    const int n = SSL_write(ssl_, bytes.data() + written, static_cast<int>(bytes.size() - written));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

// Shutting down instead of closing also wakes a thread that is blocked on this socket.
void LoopbackStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

LoopbackStreamServer::LoopbackStreamServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (options_.tls) {
    context_ = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(options_.certificatePem.data(), static_cast<int>(options_.certificatePem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(options_.keyPem.data(), static_cast<int>(options_.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool ok = context_ != nullptr && cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(context_, cert) == 1 && SSL_CTX_use_PrivateKey(context_, key) == 1;
    // The context holds its own references, so the local ones are released on success and failure
    // alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    // With unusable PEM no thread starts, and the destructor copes through its joinable() check.
    if (!ok) return;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, so the thread finds the socket, the pipe and the context ready.
  acceptor_ = std::thread([this] { Accept(); });
}

LoopbackStreamServer::~LoopbackStreamServer() {
  stopping_ = true;
  if (acceptor_.joinable()) {
    // The acceptor polls without a time-out; this byte is what wakes it.
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    acceptor_.join();
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Handlers blocked in a read or a handshake return once their socket is shut down, which lets
    // the joins below finish.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& handler : handlers_) handler.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (context_ != nullptr) SSL_CTX_free(context_);
}

void LoopbackStreamServer::Accept() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the listener, so stopping wins over a connection that is already waiting.
    if (fds[0].revents != 0) return;
    // After an interrupted poll both revents are zero, and the loop polls again.
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> guard(lock_);
    // A connection accepted while the server is stopping gets no handler.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      if (context_ != nullptr) {
        ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        // The handshake runs on the handler's thread, so a client that stays silent holds up only
        // itself.
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::shutdown(fd, SHUT_RDWR);
          return;  // the descriptor is closed with the others
        }
      }
      LoopbackStream stream(fd, ssl);
      handler_(stream);
      stream.Shutdown();
    });
  }
}

// The caller owns the returned descriptor. Only dotted IPv4 text is taken: "localhost" gives -1.
int ConnectLoopbackTcp(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (fd < 0 || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAllToSocket(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace xq::test
