// UDP transports over the shared link allocator, made through the transport helper and talking
// to raw loopback UDP sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/TransportEventRecorder.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::transport::test {
namespace {

using commons::ip::sockaddr_t;
using xq::test::LibeventTransportDelegate;
using xq::test::TransportEventRecorder;

// A raw UDP socket on 127.0.0.1 for the tests to talk to.
class RawUdpSocket {
 public:
  RawUdpSocket() {
    // Port 0 in the zeroed address makes the kernel pick a free port at the bind, so tests running
    // side by side don't collide. getsockname then reads the real number back, and port_ keeps it
    // in host byte order.
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawUdpSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  sockaddr_t address() const { return commons::ip::to_address("127.0.0.1", port_); }
  void SendTo(uint16_t port, const std::string& bytes) const {
    const sockaddr_t to = commons::ip::to_address("127.0.0.1", port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa, sizeof(sockaddr_in));
  }
  // The next datagram (waiting up to 5 s), with the port it came from.
  std::string Receive(uint16_t* from_port = nullptr) const {
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout or a poll error gives a marker text, so a lost datagram fails the string
    // comparison in the test instead of hanging it.
    if (poll(&pfd, 1, 5000) <= 0) return "<none>";
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // The sender's port is handed out in host order, ready to be passed back to SendTo() for a
    // reply.
    if (from_port) *from_port = ntohs(from.sin_port);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The port the kernel gave the transport's socket, in host order. The tests call this through
// delegate_->Call(), so the transport is touched only on the loop thread.
uint16_t LocalPort(INetworkTransport* transport) {
  sockaddr_t address{};
  socklen_t length = sizeof(address);
  getsockname(transport->SocketFd(), &address.sa, &length);
  return commons::ip::address_to_port(address);
}

// Appends every report instead of keeping the last one, so a port reported twice makes the
// comparison with a one-element vector fail.
class PortRecorder : public IUdpLinkPortNotify {
 public:
  void OnLinkPortsAllocated(const std::list<uint16_t>& ports) override {
    allocated.insert(allocated.end(), ports.begin(), ports.end());
  }
  void OnLinkPortReleased(uint16_t port) override { released.push_back(port); }
  std::vector<uint16_t> allocated;
  std::vector<uint16_t> released;
};

class VisitorCounter : public IUdpLinkAllocatorVisitor {
 public:
  void OnUdpDataReceived() override { ++datagrams; }
  // Atomic because the loop thread counts while the test thread reads.
  std::atomic<int> datagrams{0};
};

// Owns the loop, the helper and the client transports. Test bodies run on the test thread and
// reach the transports through Run() and Call(), which execute on the loop thread. An empty Run()
// serves as a barrier: once it returns, the loop has finished the callback it was in.
class UdpTransportTest : public ::testing::Test {
 protected:
  UdpTransportTest() {
    delegate_->Run([this] { helper_ = std::make_unique<NetworkTransportHelper>(delegate_); });
  }
  // Transports go before the helper that made them, and both are destroyed on the loop thread
  // where they were used.
  ~UdpTransportTest() override {
    delegate_->Run([this] {
      transports_.clear();
      helper_.reset();
    });
  }

  // A connected UDP client transport to |remote| reporting to |recorder|.
  INetworkTransport* Client(TransportEventRecorder& recorder, const sockaddr_t& remote) {
    // transports_ owns the transport and the returned pointer is only borrowed: it is good until
    // its entry is reset or the fixture ends. Connect() runs on the loop, while the wait for its
    // result stays on the test thread so that the loop is free to deliver it.
    INetworkTransport* transport = delegate_->Call([&] {
      INetworkTransport* t = helper_->CreateUdpTransport(&recorder, true, nullptr, true);
      transports_.emplace_back(t);
      EXPECT_TRUE(t->Connect(remote, sockaddr_t{}));
      return t;
    });
    EXPECT_TRUE(recorder.WaitForConnect());
    return transport;
  }

  // Declared first, so it exists before the constructor body uses it and is destroyed after the
  // helper and the transports.
  std::shared_ptr<LibeventTransportDelegate> delegate_ = std::make_shared<LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  std::vector<NetworkTransportPtr> transports_;
};

// On a shared socket the source address is what tells one transport's datagrams from another's.
// Remotes a and b differ only in port, which is enough to share; a second transport to a would be
// ambiguous and gets its own socket.
TEST_F(UdpTransportTest, SharesOneSocketAmongDifferentRemotesButNotForTheSameRemote) {
  RawUdpSocket a, b;
  TransportEventRecorder r1, r2, r3;
  INetworkTransport* t1 = Client(r1, a.address());
  INetworkTransport* t2 = Client(r2, b.address());
  INetworkTransport* t3 = Client(r3, a.address());
  // Exactly one connect report, and a successful one.
  EXPECT_EQ(r1.connects, std::vector<bool>{true});
  const int fd1 = delegate_->Call([&] { return t1->SocketFd(); });
  EXPECT_EQ(delegate_->Call([&] { return t2->SocketFd(); }), fd1);
  EXPECT_NE(delegate_->Call([&] { return t3->SocketFd(); }), fd1);
  EXPECT_EQ(delegate_->Call([&] { return t1->Type(); }), kTransportUdp);
}

TEST_F(UdpTransportTest, ExchangesDatagramsAndKeepsReceivingAfterTheSocketDrained) {
  RawUdpSocket peer;
  TransportEventRecorder recorder;
  INetworkTransport* transport = Client(recorder, peer.address());
  // Success is 0, not the number of bytes sent.
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer("ping", 4); }), 0);
  uint16_t from = 0;
  // The peer learns the transport's local port from the datagram itself and answers to it.
  EXPECT_EQ(peer.Receive(&from), "ping");
  peer.SendTo(from, "one");
  // The argument is a total of bytes, not of datagrams: 3 for "one" here, then 6 once "two" has
  // been added.
  ASSERT_TRUE(recorder.WaitForReceived(3));
  // The socket read until it would block; the next datagram must still arrive.
  peer.SendTo(from, "two");
  ASSERT_TRUE(recorder.WaitForReceived(6));
  EXPECT_EQ(recorder.received, "onetwo");
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(UdpTransportTest, DisabledLinkStillSendsButDropsWhatArrives) {
  RawUdpSocket peer;
  TransportEventRecorder old_recorder, new_recorder;
  INetworkTransport* old_transport = Client(old_recorder, peer.address());
  const uint16_t old_port = delegate_->Call([&] { return LocalPort(old_transport); });
  // Raised between the two clients, so it disables the link of the old transport, while the new
  // transport gets a link made afterwards.
  delegate_->Run([&] { delegate_->events().RaiseNetworkPreChange(); });
  INetworkTransport* new_transport = Client(new_recorder, peer.address());
  const uint16_t new_port = delegate_->Call([&] { return LocalPort(new_transport); });
  EXPECT_NE(new_port, old_port);
  EXPECT_EQ(delegate_->Call([&] { return old_transport->SendBuffer("still", 5); }), 0);
  EXPECT_EQ(peer.Receive(), "still");
  // A drop gives nothing to wait for. The datagram for the old port is therefore sent first, and
  // the arrival of the second one, followed by a pass through the loop, marks the time to check
  // that the old recorder was never called.
  peer.SendTo(old_port, "dropped");
  peer.SendTo(new_port, "taken");
  ASSERT_TRUE(new_recorder.WaitForReceived(5));
  delegate_->Run([] {});
  EXPECT_EQ(old_recorder.data_calls, 0);
}

TEST_F(UdpTransportTest, UnknownSourceReachesOnlyTheVisitor) {
  RawUdpSocket peer, stranger;
  VisitorCounter visitor;
  TransportEventRecorder recorder;
  // Installed before the client connects, so it is in place when the first datagram arrives.
  delegate_->Run([&] { helper_->SetUdpLinkVisitor(&visitor); });
  INetworkTransport* transport = Client(recorder, peer.address());
  const uint16_t port = delegate_->Call([&] { return LocalPort(transport); });
  // Sent from a port no transport has as its remote. The visitor counts both datagrams, 2 in all,
  // while the recorder gets only the 2 bytes of "me".
  stranger.SendTo(port, "who");
  peer.SendTo(port, "me");
  ASSERT_TRUE(recorder.WaitForReceived(2));
  delegate_->Run([] {});
  EXPECT_EQ(recorder.received, "me");
  EXPECT_EQ(visitor.datagrams, 2);
  // The visitor is a local and dies before the fixture's helper does, so the helper must let go of
  // it here.
  delegate_->Run([&] { helper_->SetUdpLinkVisitor(nullptr); });
}

TEST_F(UdpTransportTest, ClosingTheLastUserInsideItsCallbackReleasesThePort) {
  RawUdpSocket peer;
  PortRecorder ports;
  TransportEventRecorder recorder;
  // Must precede Client(), whose connect allocates the port that the test expects to see reported.
  delegate_->Run([&] { helper_->SetUdpLinkPortNotify(&ports); });
  INetworkTransport* transport = Client(recorder, peer.address());
  const uint16_t port = delegate_->Call([&] { return LocalPort(transport); });
  // Set on the loop thread, which calls it: the datagram below reaches it through the kernel.
  delegate_->Run([&] {
    // Destroys the transport while its own data callback is still running, the hardest moment for
    // the link under it. The entry is reset rather than erased, so transports_ keeps its size and
    // the loop over it stays valid.
    recorder.on_data = [&](INetworkTransport* t, const char*, size_t length) {
      for (auto& owned : transports_) {
        if (owned.get() == t) owned.reset();
      }
      return static_cast<int>(length);
    };
  });
  peer.SendTo(port, "bye");
  ASSERT_TRUE(recorder.WaitForReceived(3));
  delegate_->Run([] {});
  // One allocation and one release of the same port: closing inside the callback neither loses the
  // release nor repeats it.
  EXPECT_EQ(ports.allocated, std::vector<uint16_t>{port});
  EXPECT_EQ(ports.released, std::vector<uint16_t>{port});
  // The recorder dies before the helper, so it is detached first.
  delegate_->Run([&] { helper_->SetUdpLinkPortNotify(nullptr); });
}

// Takes every new source. OnAccept() names the observer of the transport to be made, and
// OnAccepted() then receives that transport along with the datagram that caused it.
class AcceptingListener : public INetworkTransportServerListener {
 public:
  explicit AcceptingListener(TransportEventRecorder* peer_observer) : peer_observer_(peer_observer) {}
  void OnLocalPort(uint16_t port) override {
    local_port = port;
    local_ports.push_back(port);
  }
  INetworkTransportObserver* OnAccept(const sockaddr_t&, const char*, size_t) override { return peer_observer_; }
  void OnAccepted(NetworkTransportPtr transport, const std::string& first_datagram) override {
    // The listener becomes the owner; dropping this pointer would close the accepted transport.
    accepted.push_back(std::move(transport));
    first_datagrams.push_back(first_datagram);
  }
  // Atomic so that the test thread can read it directly; the vectors are filled on the loop
  // thread.
  std::atomic<uint16_t> local_port{0};
  std::vector<uint16_t> local_ports;  // read on the loop thread
  std::vector<NetworkTransportPtr> accepted;
  std::vector<std::string> first_datagrams;

 private:
  TransportEventRecorder* peer_observer_;
};

TEST_F(UdpTransportTest, ServerAcceptsNewSourcesWithTheirOwnTransport) {
  RawUdpSocket client;
  TransportEventRecorder server_recorder, peer_recorder;
  AcceptingListener listener(&peer_recorder);
  delegate_->Run([&] {
    INetworkTransport* server = helper_->CreateUdpServerTransport(&server_recorder, &listener);
    ASSERT_NE(server, nullptr);
    transports_.emplace_back(server);
    // The remote has a family but no address, since a server has no single peer. Local port 0
    // leaves the choice to the kernel, and the test learns the result through OnLocalPort().
    sockaddr_t any{};
    any.sin.sin_family = AF_INET;
    EXPECT_TRUE(server->Connect(any, commons::ip::to_address("127.0.0.1", 0)));
  });
  ASSERT_TRUE(server_recorder.WaitForConnect());
  ASSERT_NE(listener.local_port, 0);
  client.SendTo(listener.local_port, "hello");
  // The condition is evaluated on the loop thread, which is the one that fills accepted.
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(*delegate_, [&] { return !listener.accepted.empty(); }));
  EXPECT_EQ(listener.first_datagrams, std::vector<std::string>{"hello"});
  INetworkTransport* peer = listener.accepted.front().get();
  EXPECT_EQ(delegate_->Call([&] { return peer->SendBuffer("welcome", 7); }), 0);
  EXPECT_EQ(client.Receive(), "welcome");
  client.SendTo(listener.local_port, "again");
  ASSERT_TRUE(peer_recorder.WaitForReceived(5));
  // "hello" is absent here because the first datagram went to OnAccepted(); the peer's observer
  // sees only what follows. The server's own observer gets no data at all.
  EXPECT_EQ(peer_recorder.received, "again");
  EXPECT_EQ(server_recorder.data_calls, 0);
  // Frees the accepted transports on the loop thread; left to the listener's destructor, they
  // would die on the test thread.
  delegate_->Run([&] { listener.accepted.clear(); });
}

TEST_F(UdpTransportTest, ServerWithoutALinkTellsItsListenerPortZeroAndFailsToConnect) {
  TransportEventRecorder server_recorder, peer_recorder;
  AcceptingListener listener(&peer_recorder);
  delegate_->Run([&] {
    INetworkTransport* server = helper_->CreateUdpServerTransport(&server_recorder, &listener);
    ASSERT_NE(server, nullptr);
    transports_.emplace_back(server);
    // An address of no family: no socket can be bound for it.
    EXPECT_FALSE(server->Connect(sockaddr_t{}, commons::ip::to_address("127.0.0.1", 0)));
  });
  // Waits for a report of either outcome. The failure shows twice: as the return value of
  // Connect() and as a single false given to the observer.
  ASSERT_TRUE(server_recorder.WaitForConnect());
  EXPECT_EQ(server_recorder.Locked([&] { return server_recorder.connects; }), std::vector<bool>{false});
  // The listener is told once, with 0, so it isn't left waiting for a port.
  EXPECT_EQ(delegate_->Call([&] { return listener.local_ports; }), std::vector<uint16_t>{0});
}

TEST(UdpLinkAllocatorTest, ListenerForASocketOfNoLinkGetsPortZero) {
  auto delegate = std::make_shared<LibeventTransportDelegate>();
  // The allocator is created, used and destroyed within one task, so all of its life is on the
  // loop thread.
  delegate->Run([&] {
    UdpLinkAllocator allocator(delegate);
    // Made by the delegate directly and bound, so it is a working socket that the allocator has no
    // link for.
    auto stray = delegate->CreateUdpServer(UdpServerCallback{});
    ASSERT_TRUE(stray->bind(AF_INET));
    struct NoUser : IUdpLinkObserver {
      bool OnData(const sockaddr_t&, const char*, size_t) override { return true; }
      IUdpLinkObserver* OnAccept(const sockaddr_t&, const char*, size_t) override { return nullptr; }
      void OnError() override {}
    } user;
    EXPECT_EQ(allocator.SetLinkListener(&user, stray.get()), 0);
    EXPECT_EQ(allocator.AllocateLink(nullptr, commons::ip::to_address("127.0.0.1", 9), sockaddr_t{}, true), nullptr);
  });
}

}  // namespace
}  // namespace quaro::transport::test
