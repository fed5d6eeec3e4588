/*
 * Binds a UDP socket to a loopback address found by search, then lets one thread receive on it
 * until the destructor signals through a pipe. The constructor sets the descriptors, address text
 * and echo flag before that thread starts and they stay fixed while it runs, so they are read
 * without a lock. The datagram list is shared between threads and guarded by the mutex, with the
 * condition variable waking waiters.
 */
#include "tests/support/UdpEdgePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace xq::test {

namespace {

// Candidate addresses start from the process id, so that test processes running side by side
// begin their search at different places; a bound address is simply skipped.
uint32_t NextCandidate() {
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(::getpid()) * 7919u};
  const uint32_t n = counter.fetch_add(1);
  // 127.64.0.1 to 127.127.255.254: clear of 127.0.0.0/16, where tests put addresses nobody serves.
  const uint32_t b = 64 + (n / (254 * 256)) % 64;
  // The last byte runs from 1 to 254, so .0 and .255 are never used, and each full run moves the
  // third byte on: n = 253 ends in .0.254, n = 254 in .1.1.
  const uint32_t c = (n / 254) % 256;
  const uint32_t d = 1 + n % 254;
  return (127u << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

UdpEdgePeer::UdpEdgePeer(uint16_t port, bool echo) : echo_(echo) {
  for (int attempt = 0; attempt < 256 && fd_ < 0; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(NextCandidate());
    // An address and port already in use make bind fail; the socket is then closed and the next
    // attempt takes a new one with the next candidate.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      fd_ = fd;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
      ip_ = text;
    } else {
      ::close(fd);
    }
  }
  if (fd_ < 0 || ::pipe(stop_pipe_) != 0) return;
  thread_ = std::thread([this] { Serve(); });
}

UdpEdgePeer::~UdpEdgePeer() {
  if (thread_.joinable()) {
    // Serve blocks in poll with no timeout, so this byte is what wakes it. The join comes before
    // the closes, or the thread could use a closed or reused descriptor.
    const char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {stop_pipe_[0], stop_pipe_[1], fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<uint8_t> UdpEdgePeer::ip_bytes() const {
  in_addr address{};
  ::inet_pton(AF_INET, ip_.c_str(), &address);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
  return {bytes, bytes + 4};
}

bool UdpEdgePeer::WaitForDatagrams(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  // The count covers everything since construction: with one datagram already stored, waiting for
  // 2 needs just one more. False means the timeout passed first.
  return arrived_.wait_for(guard, timeout, [&] { return datagrams_.size() >= count; });
}

std::vector<std::string> UdpEdgePeer::datagrams() const {
  std::lock_guard<std::mutex> guard(lock_);
  return datagrams_;
}

void UdpEdgePeer::Serve() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so a stop wins over datagrams still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    // The echo goes out before the datagram is recorded, so once WaitForDatagrams sees it the
    // reply has already been attempted.
    if (echo_) ::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    {
      std::lock_guard<std::mutex> guard(lock_);
      datagrams_.emplace_back(buffer, static_cast<size_t>(n));
    }
    arrived_.notify_all();
  }
}

}  // namespace xq::test
