// Transports carried in channels of the TCP cloud proxy, over a real proxy client whose connection
// to the proxy is in memory: how their operations map onto the client and how the client's events
// become transport events.
#include "transport/proxy/transport_with_tcp_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeTransportHelper.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/TransportEventRecorder.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/proxy/proxy_test_support.h"
#include "transport/proxy/proxy_client_tcp.h"

namespace quaro::transport::test {
namespace {

using namespace proxy::protocol;
using xq::test::MemoryTransportRecord;
using xq::test::TransportEventRecorder;

// Plays the proxy by hand around transports under test. The constructor leaves the client joined;
// a transport's Connect then puts an allocation request into connection_->sent, Allocated()
// answers it by number, and Answer() feeds in other proxy messages. Results are read at both ends:
// the packed messages the client sent, and the events the recorders a_ and b_ collected. Request
// numbers start at 1 for a fresh client, so the order of the Connect calls decides which number a
// test has to answer.
class TransportWithTcpProxyTest : public ::testing::Test {
 protected:
  TransportWithTcpProxyTest() {
    // The hook has to be in place before the client is made: it is what fills connection_, which
    // the constructor dereferences right after Initialize.
    helper_.tcp_hook = [this](INetworkTransportObserver* observer, bool, CryptoConfig) -> INetworkTransport* {
      connection_ = std::make_shared<MemoryTransportRecord>();
      return new xq::test::MemoryTransport(connection_, observer, kTransportTcp);
    };
    client_ = std::make_shared<ProxyClientTcp>(&visitor_, &helper_);
    client_->Initialize(commons::ip::to_address("10.9.0.1", 443), false, "s", "a", "t", 1);
    connection_->Connected(true);
    PJoinRes join;
    // The address under key 1 is what getWanIp() returns while the transport is attached to the
    // client.
    join.detail[1] = "203.0.113.9";
    Answer(join);
  }
  // The body runs before the members go, so transports are destroyed while the client and the
  // recorders they point to still exist.
  ~TransportWithTcpProxyTest() override {
    for (INetworkTransport* transport : transports_) transport->Destroy();
  }

  // The fixture keeps the raw pointer and destroys it at the end, unless the test gave it to
  // Drop() first.
  INetworkTransport* Make(ChannelType type, TransportEventRecorder* observer) {
    transports_.push_back(new TransportWithTcpProxy(observer, client_.get(), type));
    return transports_.back();
  }
  // Takes the transport off the list before destroying it, so that the destructor does not destroy
  // it again. The transport must come from Make(): erasing end() is undefined.
  void Drop(INetworkTransport* transport) {
    transports_.erase(std::find(transports_.begin(), transports_.end(), transport));
    transport->Destroy();
  }
  void Answer(const commons::packet& message) { connection_->Deliver(PackedBytes(message)); }
  // Code 0 opens the channel on link_id; the refusal test passes code 9 with link 0.
  void Allocated(uint32_t request_no, uint16_t link_id, uint16_t code = 0) {
    PAllocateChannelRes answer;
    answer.requestNo = request_no;
    answer.linkId = link_id;
    answer.code = code;
    Answer(answer);
  }
  // Searches all that was sent since the client connected, in sending order, so at(0) is the
  // oldest message with that uri.
  std::vector<std::string> SentOf(uint16_t uri) const {
    std::vector<std::string> matching;
    for (const std::string& bytes : connection_->sent) {
      if (UriOf(bytes) == uri) matching.push_back(bytes);
    }
    return matching;
  }

  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  RecordingVisitor visitor_;
  std::shared_ptr<MemoryTransportRecord> connection_;
  // Declared after the helper and the visitor whose addresses it holds, so it is destroyed before
  // them.
  std::shared_ptr<ProxyClientTcp> client_;
  std::vector<INetworkTransport*> transports_;
  TransportEventRecorder a_, b_;
};

TEST_F(TransportWithTcpProxyTest, UdpChannelCarriesDatagramsBothWays) {
  INetworkTransport* transport = Make(kUdpChannel, &a_);
  EXPECT_EQ(transport->Type(), kTransportUdpTcpProxy);
  ASSERT_TRUE(transport->Connect(kPeerA, commons::ip::sockaddr_t{}));
  // A send without an open channel returns -3 and is not queued: the first PUdpData found below is
  // "ping", not "x".
  EXPECT_EQ(transport->SendBuffer("x", 1), -3) << "before the channel opens";
  EXPECT_FALSE(transport->IsConnected());
  Allocated(1, 7);
  EXPECT_EQ(a_.connects, std::vector<bool>{true});
  EXPECT_TRUE(transport->IsConnected());
  EXPECT_EQ(transport->getWanIp(), "203.0.113.9");

  EXPECT_EQ(transport->SendBuffer("ping", 4), 0);
  const PUdpData sent = ReadAs<PUdpData>(SentOf(PUdpData::kUri).at(0));
  EXPECT_EQ(sent.linkId, 7);
  EXPECT_EQ(commons::ip::to_string(IpToAddress(sent.ip, sent.port)), "10.0.0.1:1000");
  EXPECT_EQ(sent.payload, "ping");

  // The copy keeps link 7 and peer A's address, so the answer comes from the peer that was written
  // to.
  PUdpData back = sent;
  back.payload = "pong";
  Answer(back);
  EXPECT_EQ(a_.received, "pong");
}

TEST_F(TransportWithTcpProxyTest, SendMessageSendsThePackedPacket) {
  INetworkTransport* transport = Make(kTcpChannel, &a_);
  EXPECT_EQ(transport->Type(), kTransportTcpTcpProxy);
  transport->Connect(kPeerA, commons::ip::sockaddr_t{});
  Allocated(1, 2);
  PPing inner;
  inner.ts = 5;
  EXPECT_EQ(transport->SendMessage(inner), 0);
  // The payload is the inner message complete with its own length and header, not just its fields.
  EXPECT_EQ(ReadAs<PTcpData>(SentOf(PTcpData::kUri).at(0)).payload, PackedBytes(inner));
}

TEST_F(TransportWithTcpProxyTest, SecondConnectMovesTheUdpChannel) {
  INetworkTransport* transport = Make(kUdpChannel, &a_);
  transport->Connect(kPeerA, commons::ip::sockaddr_t{});
  transport->Connect(kPeerB, commons::ip::sockaddr_t{});
  // The first route went before the second was made: still one link, one request.
  EXPECT_EQ(SentOf(PAllocateChannelReq::kUri).size(), 2u);
  // Request 1 was for peer A, which the transport has left by now, so link 3 has no user and goes
  // straight back.
  Allocated(1, 3);
  EXPECT_TRUE(a_.connects.empty()) << "the first channel's link is released unused";
  EXPECT_EQ(SentOf(PReleaseChannelReq::kUri).size(), 1u);
  // Request 2 was for peer B; this answer is the one that opens the transport.
  Allocated(2, 4);
  EXPECT_EQ(a_.connects, std::vector<bool>{true});
  EXPECT_EQ(transport->SendBuffer("x", 1), 0);
  EXPECT_EQ(commons::ip::to_string(transport->RemoteAddress()), "10.0.0.2:1000");
}

TEST_F(TransportWithTcpProxyTest, RefusedTcpChannelFailsTheConnect) {
  INetworkTransport* transport = Make(kTcpChannel, &a_);
  transport->Connect(kPeerA, commons::ip::sockaddr_t{});
  Allocated(1, 0, 9);
  // A channel that never opened reports a failed connect; the error event is for channels that
  // were open, as the next test shows.
  EXPECT_EQ(a_.connects, std::vector<bool>{false});
  EXPECT_TRUE(a_.errors.empty());
}

TEST_F(TransportWithTcpProxyTest, ClosedChannelIsAnError) {
  INetworkTransport* transport = Make(kTcpChannel, &a_);
  transport->Connect(kPeerA, commons::ip::sockaddr_t{});
  Allocated(1, 2);
  PChannelStatus status;
  status.linkId = 2;
  status.status = 1;
  Answer(status);
  EXPECT_EQ(a_.errors, std::vector<int>{TransportWithTcpProxy::kErrorChannelClosed});
  EXPECT_FALSE(transport->IsConnected());
}

TEST_F(TransportWithTcpProxyTest, LostProxyDetachesTheTransport) {
  INetworkTransport* open = Make(kUdpChannel, &a_);
  INetworkTransport* opening = Make(kTcpChannel, &b_);
  open->Connect(kPeerA, commons::ip::sockaddr_t{});
  Allocated(1, 2);
  opening->Connect(kPeerB, commons::ip::sockaddr_t{});
  // One lost connection ends both transports, but differently: the open one gets an error, the one
  // still waiting for its link gets a failed connect.
  connection_->Fail(0);
  EXPECT_EQ(a_.errors, std::vector<int>{TransportWithTcpProxy::kErrorProxyDisconnected});
  EXPECT_EQ(b_.connects, std::vector<bool>{false});
  EXPECT_FALSE(open->IsConnected());
  EXPECT_EQ(open->SocketFd(), -1);
  EXPECT_EQ(open->getWanIp(), "");
  EXPECT_FALSE(open->Connect(kPeerA, commons::ip::sockaddr_t{}));
  EXPECT_EQ(open->SendBuffer("x", 1), -3);
  EXPECT_EQ(a_.connects, std::vector<bool>{true}) << "a detached transport reports nothing more";
}

TEST_F(TransportWithTcpProxyTest, DestroyedProxyClientDetachesTheTransport) {
  INetworkTransport* transport = Make(kUdpChannel, &a_);
  transport->Connect(kPeerA, commons::ip::sockaddr_t{});
  Allocated(1, 2);
  // The transport outlives the client here, so the fixture's destructor later destroys it without
  // one.
  client_.reset();
  EXPECT_EQ(a_.errors, std::vector<int>{TransportWithTcpProxy::kErrorProxyDestroyed});
  EXPECT_FALSE(transport->Connect(kPeerA, commons::ip::sockaddr_t{}));
}

TEST_F(TransportWithTcpProxyTest, DestroyingTheLastTransportOfALinkReleasesIt) {
  INetworkTransport* first = Make(kUdpChannel, &a_);
  INetworkTransport* second = Make(kUdpChannel, &b_);
  first->Connect(kPeerA, commons::ip::sockaddr_t{});
  second->Connect(kPeerB, commons::ip::sockaddr_t{});
  // One answer opens both transports: UDP transports share a link, and the address in the datagram
  // tells their peers apart.
  Allocated(1, 5);
  Drop(first);
  EXPECT_TRUE(SentOf(PReleaseChannelReq::kUri).empty()) << "the link still carries the second";
  EXPECT_EQ(second->SendBuffer("x", 1), 0);
  Drop(second);
  ASSERT_EQ(SentOf(PReleaseChannelReq::kUri).size(), 1u);
  EXPECT_EQ(ReadAs<PReleaseChannelReq>(SentOf(PReleaseChannelReq::kUri)[0]).linkId, 5);
}

TEST_F(TransportWithTcpProxyTest, ObserverMayDestroyTheTransportInsideItsEvents) {
  INetworkTransport* transport = Make(kTcpChannel, &a_);
  transport->Connect(kPeerA, commons::ip::sockaddr_t{});
  a_.on_data = [&](INetworkTransport* t, const char*, size_t length) {
    // The transport is gone after this call, so the return value is built from length alone and
    // the caller must not touch the transport again.
    Drop(t);
    return static_cast<int>(length);
  };
  Allocated(1, 2);
  PTcpData data;
  data.linkId = 2;
  data.payload = "bye";
  Answer(data);
  EXPECT_EQ(a_.received, "bye");
  EXPECT_EQ(SentOf(PReleaseChannelReq::kUri).size(), 1u);
}

}  // namespace
}  // namespace quaro::transport::test
