/*
 * Echoes loopback connections from a single thread that polls a wake pipe, the listening socket
 * and the accepted sockets. The constructor starts that thread only once the sockets and pipe are
 * ready; otherwise port() stays 0. CloseConnections() just raises a flag for the loop, while the
 * destructor writes to the pipe and joins the thread before closing the descriptors it uses.
 */
#include "tests/support/TcpEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace xq::test {

TcpEchoServer::TcpEchoServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The zeroed sin_port lets the kernel pick a free port, which getsockname then reports.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe(wake_) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TcpEchoServer::~TcpEchoServer() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpEchoServer::Serve() {
  std::vector<int> clients;
  for (;;) {
    // Taking the flag also clears it, so one request closes the connections once.
    if (close_requested_.exchange(false)) {
      for (int fd : clients) ::close(fd);
      clients.clear();
    }
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int fd : clients) fds.push_back({fd, POLLIN, 0});
    // Raising close_requested_ does not wake poll, so the 20 ms limit bounds how long an idle loop
    // overlooks it.
    if (poll(fds.data(), fds.size(), 20) < 0) continue;
    if (fds[0].revents) break;
    std::vector<int> alive;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        alive.push_back(fd);
        ++accepted_;
      }
    }
    // Clients start at index 2, after the pipe and the listener.
    for (size_t i = 2; i < fds.size(); ++i) {
      const int fd = fds[i].fd;
      if (fds[i].revents == 0) {
        alive.push_back(fd);
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        ::close(fd);
        continue;
      }
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      alive.push_back(fd);
    }
    clients.swap(alive);
  }
  for (int fd : clients) ::close(fd);
}

}  // namespace xq::test
