/*
 * Answers length-prefixed requests over loopback TCP. One thread takes connections one at a time:
 * it reads a single request, records it, sends the scripted answer if there is one, and closes.
 * The records and the answer are shared with test threads under a mutex, and a pipe polled beside
 * the listening socket tells the thread to stop.
 */
#include "tests/support/TestTcpConfigServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tenvik::test {

namespace {

// Applies to each wait for data, not to the whole read: every piece that arrives starts it anew.
constexpr int kReadTimeoutMs = 5000;

// Reads exactly |length| bytes into |out|; false when the peer closes or stays silent too long.
bool readExactly(int fd, char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kReadTimeoutMs) <= 0) return false;
    const ssize_t got = ::recv(fd, out + done, length - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

std::string frame(const std::string& text) {
  // The prefix is four bytes in network order: "abc" is sent as 00 00 00 03 and then the text.
  const uint32_t length = htonl(static_cast<uint32_t>(text.size()));
  return std::string(reinterpret_cast<const char*>(&length), 4) + text;
}

}  // namespace

TestTcpConfigServer::TestTcpConfigServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe(wake_) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TestTcpConfigServer::~TestTcpConfigServer() {
  // No thread was started if the constructor returned early.
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TestTcpConfigServer::setAnswer(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(text);
}

std::vector<std::string> TestTcpConfigServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TestTcpConfigServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply repeated.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        HandleConnection(fd);
        ::close(fd);
      }
    }
  }
}

void TestTcpConfigServer::HandleConnection(int fd) {
  char header[4];
  if (!readExactly(fd, header, sizeof(header))) return;
  uint32_t length = 0;
  memcpy(&length, header, sizeof(length));
  length = ntohl(length);
  // Limits the allocation a peer can ask for: 1048576 bytes still pass, one more closes the
  // connection unrecorded.
  if (length > (1u << 20)) return;
  std::string request(length, '\0');
  if (!readExactly(fd, request.data(), length)) return;
  std::optional<std::string> answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer goes out, so a client that has its answer will find its request
    // in requests().
    requests_.push_back(request);
    answer = answer_;
  }
  // Without an answer the client sees the connection close with no bytes sent.
  if (answer) writeAll(fd, frame(*answer));
}

}  // namespace tenvik::test
