/*
 * A bound but unlistened port serves the refused connections, and a listening socket whose
 * accepted peers are kept open serves the silent ones. Accepted descriptors belong to the listener
 * until its destructor closes them.
 */
#include "tests/support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xq::test {
namespace {

// Binds |fd| to an ephemeral loopback port and returns that port.
uint16_t BindLoopback(int fd) {
  // The port stays zero, which makes the kernel choose a free one; getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

uint16_t ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = BindLoopback(fd);
  ::close(fd);
  return port;
}

SilentTcpListener::SilentTcpListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  port_ = BindLoopback(fd_);
  ::listen(fd_, 8);
}

SilentTcpListener::~SilentTcpListener() {
  for (int peer : peers_) ::close(peer);
  ::close(fd_);
}

void SilentTcpListener::AcceptOne() { peers_.push_back(::accept(fd_, nullptr, nullptr)); }

bool SilentTcpListener::WaitForClose(std::chrono::milliseconds timeout) {
  // A failed accept leaves -1 as the last peer, which counts as not closed.
  if (peers_.empty() || peers_.back() < 0) return false;
  const int peer = peers_.back();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[64 * 1024];
  while (true) {
    // The remaining time is worked out anew each round, so a client that keeps sending cannot
    // stretch the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{peer, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset: closed as well
  }
}

}  // namespace xq::test
