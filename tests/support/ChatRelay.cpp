/*
 * Joins each accepted client to a server connection of its own and passes whole frames between the
 * two, with one accept thread and one serving thread per link. acceptLoop() creates a Link and
 * starts serve(), which cuts the streams into frames, asks the hook about them and writes them on.
 * mutex_ guards the relay's lists, flags and counters; a link's writeMutex guards writes to its
 * client and the closing of its sockets, and the two are not held together. Other threads end a
 * link by shutting its sockets down, and serve() alone closes them.
 */
#include "tests/support/ChatRelay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tenvik::test {

namespace {

bool relayWriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int relayConnectTo(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    ::freeaddrinfo(found);
    return -1;
  }
  ::freeaddrinfo(found);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Cuts the whole frames off the front of `buffer`.
std::vector<std::string> relayCutFrames(std::string& buffer) {
  std::vector<std::string> frames;
  size_t offset = 0;
  while (buffer.size() - offset >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + offset);
    // The bytes are read as unsigned, so values from 80 hex up do not turn negative: 00 00 01 02
    // gives 258, a frame of 262 bytes with its prefix.
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    if (buffer.size() - offset - 4 < length) break;
    frames.push_back(buffer.substr(offset, 4 + length));
    offset += 4 + length;
  }
  // An unfinished frame stays in the buffer for the next call: after 00 00 00 02 a b 00 00 one
  // 6-byte frame is cut and two bytes remain.
  buffer.erase(0, offset);
  return frames;
}

}  // namespace

// Shared by links_ and the serving thread. Links stay listed after they end, so that
// clientStreams() can still show what they received.
struct ChatRelay::Link {
  int ordinal = 0;
  int clientFd = -1;
  int serverFd = -1;
  std::mutex writeMutex;  // writes toward the client, and closing
  // Once false, the descriptors are closed and their numbers may belong to something else, so
  // check it under writeMutex before using them.
  bool open = true;
  std::string fromClient;  // guarded by the relay's mutex

  // Shuts down without closing: serve() wakes from poll(), sees the end of the stream, closes the
  // sockets and clears open.
  void shutdownBoth() {
    std::lock_guard<std::mutex> lock(writeMutex);
    if (!open) return;
    ::shutdown(clientFd, SHUT_RDWR);
    ::shutdown(serverFd, SHUT_RDWR);
  }
};

ChatRelay::ChatRelay(std::string serverHost, uint16_t serverPort)
    : serverHost_(std::move(serverHost)), serverPort_(serverPort) {}

ChatRelay::~ChatRelay() { stop(); }

bool ChatRelay::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void ChatRelay::stop() {
  {
    // A second call, such as the destructor's after an explicit stop(), returns here. The flag is
    // not cleared again, so a stopped relay cannot be restarted.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Shutting the socket down makes the blocked accept4() return; closing waits for the join, so
  // that the accept thread cannot use a descriptor number already given to something else.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  dropConnections();
  // The threads are joined without mutex_, because serve() needs it before it can finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void ChatRelay::setFrameHook(FrameHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

int ChatRelay::injectToClients(const std::string& bytes) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links = links_;
  }
  int written = 0;
  for (const auto& link : links) {
    std::lock_guard<std::mutex> lock(link->writeMutex);
    if (link->open && relayWriteAll(link->clientFd, bytes.data(), bytes.size())) ++written;
  }
  return written;
}

// Returns before the links have closed; openCount() drops as their serving threads finish, so a
// test waits for that with waitUntil().
void ChatRelay::dropConnections() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links = links_;
  }
  for (const auto& link : links) link->shutdownBoth();
}

void ChatRelay::setRefusing(bool refusing) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusing_ = refusing;
}

void ChatRelay::refuseFor(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseUntil_ = std::chrono::steady_clock::now() + duration;
}

bool ChatRelay::refusingNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusing_ || std::chrono::steady_clock::now() < refuseUntil_;
}

std::vector<std::string> ChatRelay::clientStreams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The bytes are those received, before the hook rewrote or dropped a frame; the connection
  // numbered n is at index n - 1.
  std::vector<std::string> streams;
  for (const auto& link : links_) streams.push_back(link->fromClient);
  return streams;
}

int ChatRelay::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int ChatRelay::openCount() const {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links = links_;
  }
  int open = 0;
  for (const auto& link : links) {
    std::lock_guard<std::mutex> lock(link->writeMutex);
    if (link->open) ++open;
  }
  return open;
}

int ChatRelay::refusedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

bool ChatRelay::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // The condition runs unlocked, so it may call openCount() and the like, which lock mutex_. A
    // notification that falls in this gap is made up for by the 20 ms limit on the wait below.
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    // Re-check now and then too: the condition may read state outside the relay.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return condition();
    }
  }
}

void ChatRelay::changed() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

void ChatRelay::acceptLoop() {
  while (true) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
    }
    if (refusingNow()) {
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      ++refused_;
      changed_.notify_all();
      continue;
    }
    // Connected without the lock, as this can block. A client dropped because the server cannot be
    // reached counts neither as refused nor as a connection.
    const int serverFd = relayConnectTo(serverHost_, serverPort_);
    if (serverFd < 0) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto link = std::make_shared<Link>();
    link->clientFd = fd;
    link->serverFd = serverFd;
    // Held until the iteration ends, so the link is listed and its thread stored before serve()
    // can record its first bytes.
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(link);
    link->ordinal = ++connections_;
    threads_.emplace_back([this, link] { serve(link); });
    changed_.notify_all();
  }
}

void ChatRelay::serve(const std::shared_ptr<Link>& link) {
  std::string fromClient;
  std::string fromServer;
  std::vector<char> chunk(64 * 1024);
  bool running = true;
  while (running) {
    pollfd fds[2] = {{link->clientFd, POLLIN, 0}, {link->serverFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int side = 0; side < 2 && running; ++side) {
      if (fds[side].revents == 0) continue;
      const ssize_t n = ::recv(fds[side].fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        running = false;
        break;
      }
      const bool toServer = side == 0;
      std::string& buffer = toServer ? fromClient : fromServer;
      buffer.append(chunk.data(), static_cast<size_t>(n));
      FrameHook hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (toServer) link->fromClient.append(chunk.data(), static_cast<size_t>(n));
        // Copied so that it runs without mutex_ and may ask the relay for its counts; a hook set
        // meanwhile applies from the next chunk.
        hook = hook_;
      }
      for (std::string& frame : relayCutFrames(buffer)) {
        if (hook && hook(link->ordinal, toServer ? Direction::kToServer : Direction::kToClient, frame) == Action::kDrop) {
          running = false;
          break;
        }
        if (toServer) {
          // This thread is the sole writer toward the server, so no lock is needed; the client's
          // socket is shared with injectToClients().
          running = relayWriteAll(link->serverFd, frame.data(), frame.size());
        } else {
          std::lock_guard<std::mutex> lock(link->writeMutex);
          running = relayWriteAll(link->clientFd, frame.data(), frame.size());
        }
        if (!running) break;
      }
    }
  }
  {
    // Under writeMutex no injected write can be halfway through when the descriptors are closed.
    std::lock_guard<std::mutex> lock(link->writeMutex);
    link->open = false;
    ::shutdown(link->clientFd, SHUT_RDWR);
    ::shutdown(link->serverFd, SHUT_RDWR);
    ::close(link->clientFd);
    ::close(link->serverFd);
  }
  changed();
}

}  // namespace tenvik::test
