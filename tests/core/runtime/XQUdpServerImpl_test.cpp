// The runtime's UDP socket for the transport library against plain loopback UDP peers: which
// datagrams it delivers and sends, its fixed answers, and which receive failures end it.
#include "src/runtime/XQUdpServerImpl.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/runtime/EventEngineLoop.h"

namespace tenvik::test {

// Stands outside the unnamed namespace so that the runtime's classes can name it as a friend; the
// same goes for the peer class below.
class XQEventEnginePeer {
 public:
  static event* readEvent(const event_udp& socket) { return socket.mEvent; }
};

class XQUdpServerImplPeer {
 public:
  // Marks the server's socket readable although nothing waits in it.
  static void fakeReadiness(XQUdpServerImpl& server) {
    // libevent then runs the read callback as if data had arrived. The server has to be bound,
    // because its socket is dereferenced here.
    event_active(XQEventEnginePeer::readEvent(*server.mSocket), EV_READ, 0);
  }
};

namespace {

using namespace std::chrono_literals;

// A plain UDP socket on a loopback address of |family|, as the peer of the tests.
class UdpPeerSocket {
 public:
  explicit UdpPeerSocket(int family = AF_INET) : family_(family) {
    // Bound to port 0, so the system picks a free port, and getsockname then reads it back for
    // port_. The address length depends on the family, so it is taken from the address.
    fd_ = ::socket(family, SOCK_DGRAM, 0);
    quaro::commons::ip::sockaddr_t address =
        quaro::commons::ip::to_address(family == AF_INET6 ? "::1" : "127.0.0.1", 0);
    socklen_t length = static_cast<socklen_t>(quaro::commons::ip::length_from_address(address));
    ::bind(fd_, &address.sa, length);
    getsockname(fd_, &address.sa, &length);
    port_ = quaro::commons::ip::address_to_port(address);
  }
  ~UdpPeerSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again after an explicit close, when it may
    // already belong to another descriptor.
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  void sendTo(uint16_t port, const std::string& bytes) const {
    const quaro::commons::ip::sockaddr_t to =
        quaro::commons::ip::to_address(family_ == AF_INET6 ? "::1" : "127.0.0.1", port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa,
             static_cast<socklen_t>(quaro::commons::ip::length_from_address(to)));
  }
  // The next datagram, waiting up to 5 s; "<none>" when none came.
  std::string receive(uint16_t* fromPort = nullptr) const {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return "<none>";
    // Larger than the 1500 bytes the server may send, so that an overlong datagram would show its
    // size and not be cut to fit.
    char buffer[4096];
    quaro::commons::ip::sockaddr_t from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, &from.sa, &length);
    if (fromPort != nullptr) *fromPort = quaro::commons::ip::address_to_port(from);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int family_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The local port of a bound descriptor.
uint16_t boundPort(int fd) {
  quaro::commons::ip::sockaddr_t local{};
  socklen_t length = sizeof(local);
  getsockname(fd, &local.sa, &length);
  return quaro::commons::ip::address_to_port(local);
}

class XQUdpServerImplTest : public ::testing::Test {
 protected:
  ~XQUdpServerImplTest() override {
    // The server goes first, on the loop thread its callbacks run on. Left to the member
    // destructors it would outlive the lock and the vectors declared after it, which those
    // callbacks write to.
    loop_.call([this] { server_.reset(); });
  }

  // Makes the server on the loop and binds it to any address of |family|.
  bool makeBound(int family = AF_INET) {
    // A second call replaces the server of the first, also on the loop thread. The result is that
    // of bind.
    return loop_.call([&] {
      quaro::transport::UdpServerCallback callback;
      callback.on_datagram = [this](quaro::transport::UdpServerInterface* server,
                                    const quaro::commons::ip::sockaddr_t& from, const char* data, size_t length) {
        record([&] { datagrams_.emplace_back(data, length); });
        // Added after record has already woken the waiting test, so a test reads sources_ through
        // loop_.call, which runs once this callback has returned.
        sources_.push_back(quaro::commons::ip::address_to_port(from));
        // Comes last and outside the lock, because it may destroy the server and with it this very
        // callback; nothing may be touched afterwards.
        if (onDatagram_) onDatagram_(server);
      };
      callback.on_error = [this](quaro::transport::UdpServerInterface*, int error) {
        record([&] { errors_.push_back(error); });
      };
      server_ = std::make_unique<XQUdpServerImpl>(loop_.engine(), std::move(callback));
      return server_->bind(family);
    });
  }

  template <typename F>
  void record(F change) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      change();
    }
    // Notifies after the lock is released, so that a woken test does not have to wait for it
    // again.
    changed_.notify_all();
  }
  // The condition runs with lock_ held, so it may read what record changes. It must not use
  // loop_.call, since the loop thread may itself be waiting for that lock in record.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 10s, done);
  }
  uint16_t port() { return loop_.call([&] { return boundPort(server_->get_socket_fd()); }); }

  EventEngineLoop loop_;
  std::unique_ptr<XQUdpServerImpl> server_;
  std::function<void(quaro::transport::UdpServerInterface*)> onDatagram_;  // loop thread
  std::mutex lock_;
  std::condition_variable changed_;
  // Changed only through record, under lock_, as errors_ is; sources_ needs no lock because it
  // stays on the loop thread.
  std::vector<std::string> datagrams_;
  std::vector<uint16_t> sources_;  // loop thread
  std::vector<int> errors_;
};

TEST_F(XQUdpServerImplTest, DeliversDatagramsOfThreeTo1500BytesOnly) {
  ASSERT_TRUE(makeBound());
  UdpPeerSocket peer;
  for (size_t length : {2u, 3u, 1500u, 1501u, 4000u}) peer.sendTo(port(), std::string(length, 'd'));
  // A marker of the smallest size that is delivered, sent last. Once it has arrived, the earlier
  // datagrams have been either delivered or dropped, so sizes 2, 3, 1500, 1501, 4000 and 3 leave
  // 3, 1500 and 3.
  peer.sendTo(port(), "end");
  ASSERT_TRUE(waitFor([&] { return !datagrams_.empty() && datagrams_.back() == "end"; }));
  std::vector<size_t> lengths;
  for (const auto& datagram : datagrams_) lengths.push_back(datagram.size());
  EXPECT_EQ(lengths, (std::vector<size_t>{3, 1500, 3}));
  EXPECT_EQ(loop_.call([&] { return sources_.front(); }), peer.port());
  EXPECT_TRUE(errors_.empty());
}

TEST_F(XQUdpServerImplTest, SendsDatagramsUpTo1500BytesInTheBoundFamily) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    ASSERT_TRUE(makeBound(family));
    UdpPeerSocket peer(family);
    const std::string host = family == AF_INET6 ? "::1" : "127.0.0.1";
    const std::string longest(1500, 'a');
    EXPECT_EQ(loop_.call([&] { return server_->send_buffer(host, peer.port(), longest.data(), longest.size()); }), 0);
    uint16_t from = 0;
    EXPECT_EQ(peer.receive(&from), longest);
    // The datagram has to leave from the bound socket, not from one made for sending.
    EXPECT_EQ(from, port());
    const std::string tooLong(1501, 'a');
    EXPECT_EQ(loop_.call([&] { return server_->send_buffer(host, peer.port(), tooLong.data(), tooLong.size()); }),
              XQUdpServerImpl::kSendTooLong);
  }
}

TEST_F(XQUdpServerImplTest, SendingWithoutABoundSocketGivesTheSystemErrorNegated) {
  loop_.call([&] {
    // Without a bind there is no descriptor to send on, so the system's EBADF comes back as a
    // negative number, distinct from the 0 of a successful send.
    server_ = std::make_unique<XQUdpServerImpl>(loop_.engine(), quaro::transport::UdpServerCallback{});
  });
  UdpPeerSocket peer;
  EXPECT_EQ(loop_.call([&] { return server_->send_buffer("127.0.0.1", peer.port(), "abc", 3); }), -EBADF);
}

TEST_F(XQUdpServerImplTest, AnswersWithTheRuntimesFixedValuesWhateverWasBound) {
  ASSERT_TRUE(makeBound());
  loop_.call([&] {
    EXPECT_TRUE(server_->binded());
    EXPECT_GE(server_->get_socket_fd(), 0);
    // The address and port stay empty and 0 although a port is bound, which is why the fixture's
    // port() asks the descriptor itself.
    EXPECT_EQ(server_->local_ip(), "");
    EXPECT_EQ(server_->local_port(), 0);
    // The answer is the same for 4096 and for 0, so it does not depend on the size asked for.
    EXPECT_EQ(server_->set_socket_buffer_size(4096), 1048576);
    EXPECT_EQ(server_->set_socket_buffer_size(0), 1048576);
    EXPECT_FALSE(server_->bind_device("lo", AF_INET));
  });
}

TEST_F(XQUdpServerImplTest, SetsTheTypeOfServiceOnRequestAndReturnsTheSystemCallsResult) {
  // Without a socket the system call fails, and its result says so.
  EXPECT_EQ(loop_.call([&] {
              XQUdpServerImpl unbound(loop_.engine(), quaro::transport::UdpServerCallback{});
              return unbound.set_socket_ip_tos(true);
            }),
            -1);
  ASSERT_TRUE(makeBound());
  for (const bool on : {true, false}) {
    const auto [result, tos] = loop_.call([&] {
      const int set = server_->set_socket_ip_tos(on);
      // Starts at -1 so that a failing getsockopt cannot pass for the 0 expected when the setting
      // is off.
      int value = -1;
      socklen_t length = sizeof(value);
      getsockopt(server_->get_socket_fd(), IPPROTO_IP, IP_TOS, &value, &length);
      return std::make_pair(set, value);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tos, on ? 160 : 0);
  }
}

// A socket that turns out to have nothing to read stays bound and keeps delivering.
TEST_F(XQUdpServerImplTest, AReadinessWithNothingToReadKeepsTheSocket) {
  ASSERT_TRUE(makeBound());
  loop_.call([&] { XQUdpServerImplPeer::fakeReadiness(*server_); });
  // An empty call gives the loop a turn to handle the activated event before the socket's state is
  // checked.
  loop_.call([] {});
  EXPECT_TRUE(loop_.call([&] { return server_->binded(); }));
  UdpPeerSocket peer;
  // Being bound is not enough: only a delivered datagram shows that the socket is still being
  // read.
  peer.sendTo(port(), "still here");
  ASSERT_TRUE(waitFor([&] { return !datagrams_.empty(); }));
  EXPECT_EQ(datagrams_[0], "still here");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(XQUdpServerImplTest, AReceiveErrorClosesTheSocketAndReportsTheErrorNumberOnce) {
  ASSERT_TRUE(makeBound());
  uint16_t closedPort = 0;
  {
    // Closed at the end of this block, which leaves a port number that nothing listens on.
    UdpPeerSocket gone;
    closedPort = gone.port();
  }
  loop_.call([&] {
    // Errors of earlier sends (the refusal of a closed port) are then read back as receive errors.
    const int on = 1;
    // Linux passes such a refusal to an unconnected UDP socket only with this option set. The send
    // below still returns 0, because the refusal arrives after it.
    setsockopt(server_->get_socket_fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    EXPECT_EQ(server_->send_buffer("127.0.0.1", closedPort, "abc", 3), 0);
  });
  ASSERT_TRUE(waitFor([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, std::vector<int>{ECONNREFUSED});
  loop_.call([&] {
    EXPECT_FALSE(server_->binded());
    EXPECT_EQ(server_->get_socket_fd(), -1);
    // It can be bound again.
    EXPECT_TRUE(server_->bind(AF_INET));
  });
  UdpPeerSocket peer;
  peer.sendTo(port(), "again");
  ASSERT_TRUE(waitFor([&] { return !datagrams_.empty(); }));
  // Still one error after the new socket has delivered a datagram, so the old failure was not
  // reported a second time.
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(XQUdpServerImplTest, ItsOwnerMayDestroyItInsideTheDatagramCallback) {
  ASSERT_TRUE(makeBound());
  // Runs inside the server's own read, so the server has to finish that read without touching its
  // destroyed members.
  onDatagram_ = [&](quaro::transport::UdpServerInterface*) { server_.reset(); };
  UdpPeerSocket peer;
  peer.sendTo(port(), "last");
  ASSERT_TRUE(waitFor([&] { return !datagrams_.empty(); }));
  // The wait above may end before the reset, because the datagram is recorded first. This call
  // runs on the loop after the callback has returned, so it sees the final pointer.
  EXPECT_EQ(loop_.call([&] { return server_ == nullptr; }), true);
}

}  // namespace
}  // namespace tenvik::test
