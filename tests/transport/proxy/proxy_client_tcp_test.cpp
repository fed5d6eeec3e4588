// The TCP cloud-proxy client over an in-memory connection on a virtual clock: login, keep-alive,
// session information, link allocation and release, data on links, failures, and a manager that
// drops the client from inside the client's own report.
#include "transport/proxy/proxy_client_tcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeTransportHelper.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/proxy/proxy_test_support.h"

namespace quaro::transport::test {

// Moves the request counter directly, since reaching 65537 through real requests would take 65536
// channels. It stands outside the unnamed namespace, so code in other files can name it.
class ProxyClientTcpPeer {
 public:
  static void SetNextRequestNo(ProxyClientTcp& client, uint32_t value) { client.nextRequestNo = value; }
};

namespace {

using namespace proxy::protocol;
using xq::test::MemoryTransportRecord;

// The client gets its connection from the helper's hook, which returns a MemoryTransport. Tests
// play the proxy by delivering messages to that connection and reading what the client wrote, and
// time moves only when the delegate is told to advance.
class ProxyClientTcpTest : public ::testing::Test {
 protected:
  ProxyClientTcpTest() {
    helper_.tcp_hook = [this](INetworkTransportObserver* observer, bool direct,
                              CryptoConfig crypto) -> INetworkTransport* {
      EXPECT_TRUE(direct);
      cryptos_.push_back(crypto);
      // The record is shared between the test and the transport, so what was sent, and the
      // destroyed mark, can still be read after the client has ended the transport.
      connections_.push_back(std::make_shared<MemoryTransportRecord>());
      return new xq::test::MemoryTransport(connections_.back(), observer, kTransportTcp);
    };
    helper_.sid = "sid-1";
    client_ = std::make_shared<ProxyClientTcp>(&visitor_, &helper_);
  }

  // Brings the client to the point where its login request is out but not answered. A test that
  // needs the connect itself to fail or to time out calls Initialize directly instead.
  void Start(uint32_t vid = 77, bool tls = true) {
    client_->Initialize(kServer, tls, "login-sid", "app-id", "ticket-1", vid);
    ASSERT_EQ(connections_.size(), 1u);
    connections_[0]->Connected(true);
  }
  void Answer(const commons::packet& message) { connections_.back()->Deliver(PackedBytes(message)); }
  // Code 0 accepts the login and any other value refuses it. The address under key 1 is what
  // getWanIp returns afterwards.
  void Join(uint32_t code = 0) {
    PJoinRes join;
    join.code = code;
    join.detail[1] = "203.0.113.9";
    Answer(join);
  }
  // The messages the client wrote, as their bytes.
  const std::vector<std::string>& Sent() const { return connections_.back()->sent; }
  // The sent messages of |uri|.
  std::vector<std::string> SentOf(uint16_t uri) const {
    std::vector<std::string> matching;
    for (const std::string& bytes : Sent()) {
      if (UriOf(bytes) == uri) matching.push_back(bytes);
    }
    return matching;
  }
  // A code other than 0 refuses the request. The request number is what ties the answer to a
  // channel, and the client hands the numbers out from 1.
  void AllocationAnswer(uint32_t request_no, uint16_t link_id, uint16_t code = 0) {
    PAllocateChannelRes answer;
    answer.requestNo = request_no;
    answer.linkId = link_id;
    answer.code = code;
    Answer(answer);
  }

  // Declared ahead of the helper, which is built from it.
  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  RecordingVisitor visitor_;
  std::vector<std::shared_ptr<MemoryTransportRecord>> connections_;
  std::vector<CryptoConfig> cryptos_;
  // Declared before the client: they outlive it.
  RecordingProxyObserver a_, b_;
  std::shared_ptr<ProxyClientTcp> client_;
};

TEST_F(ProxyClientTcpTest, LogsInAndSendsSessionInformation) {
  Start();
  EXPECT_TRUE(cryptos_[0].enable_crypto);
  // No name of its own: the TLS transport checks the certificate against the address dialled.
  EXPECT_EQ(cryptos_[0].verify_domain, "");
  EXPECT_EQ(commons::ip::to_string(connections_[0]->remote), "10.9.0.1:443");
  ASSERT_EQ(SentOf(PJoinReq::kUri).size(), 1u);
  const PJoinReq join = ReadAs<PJoinReq>(SentOf(PJoinReq::kUri)[0]);
  EXPECT_EQ(join.value, 1u);
  EXPECT_EQ(join.sid, "login-sid");
  EXPECT_EQ(join.ticket, "ticket-1");
  EXPECT_EQ(join.detail, (std::map<int, std::string>{{1, "app-id"}}));
  // A working connection and a login on its way do not count as connected; only the accepted login
  // does.
  EXPECT_FALSE(client_->Connected());

  Join();
  EXPECT_TRUE(client_->Connected());
  EXPECT_EQ(visitor_.connected, 1);
  EXPECT_EQ(client_->getWanIp(), "203.0.113.9");
  const std::vector<std::string> configs = SentOf(PChannelConfig::kUri);
  // Login is followed by two messages: one with the vid and the sid, one with the sid alone. The
  // value under key 0 rises with each message sent, "1", "2" and, for the later sid, "3".
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(ReadAs<PChannelConfig>(configs[0]).detail,
            (std::map<int, std::string>{{0, "1"}, {1, "77"}, {2, "sid-1"}, {3, "0.0.60.11"}}));
  EXPECT_EQ(ReadAs<PChannelConfig>(configs[1]).detail, (std::map<int, std::string>{{0, "2"}, {2, "sid-1"}}));
  // This information concerns the whole session, so it carries kNoLink in place of a link's id.
  EXPECT_EQ(ReadAs<PChannelConfig>(configs[1]).linkId, kNoLink);

  // A new channel session id goes out at once.
  helper_.SignalChannelJoined.emit("sid-2");
  EXPECT_EQ(ReadAs<PChannelConfig>(SentOf(PChannelConfig::kUri).back()).detail,
            (std::map<int, std::string>{{0, "3"}, {2, "sid-2"}}));
}

// A vid of 0 counts as not known yet. The first second finds it still 0 and sends nothing; the
// next finds 31 and sends it. The sid information does not wait for it.
TEST_F(ProxyClientTcpTest, VidInformationWaitsForAVidAndRetriesEverySecond) {
  Start(0);
  Join();
  EXPECT_TRUE(SentOf(PChannelConfig::kUri).size() == 1u) << "only the sid information";
  delegate_->AdvanceBy(1000);
  EXPECT_EQ(SentOf(PChannelConfig::kUri).size(), 1u);
  uint32_t vid = 31;
  helper_.SetVid(vid);
  delegate_->AdvanceBy(1000);
  ASSERT_EQ(SentOf(PChannelConfig::kUri).size(), 2u);
  EXPECT_EQ(ReadAs<PChannelConfig>(SentOf(PChannelConfig::kUri)[1]).detail.at(1), "31");
  delegate_->AdvanceBy(5000);
  EXPECT_EQ(SentOf(PChannelConfig::kUri).size(), 2u) << "a sent information is not repeated";
}

// The channel was asked for before login, so it is waiting when the refusal comes. The visitor is
// told, but the channel's observer hears nothing.
TEST_F(ProxyClientTcpTest, RefusedLoginTellsTheVisitorAndStartsNothing) {
  Start();
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  Join(3);
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_EQ(visitor_.connected, 0);
  EXPECT_TRUE(a_.events.empty());
  // Ten seconds are enough for the ping and for the vid retry to have shown themselves, had the
  // refused login started their timers.
  delegate_->AdvanceBy(10000);
  EXPECT_TRUE(SentOf(PChannelConfig::kUri).empty());
  EXPECT_TRUE(SentOf(PPing::kUri).empty());
  EXPECT_TRUE(SentOf(PAllocateChannelReq::kUri).empty());
}

// The client acts on a tick of one second and pings on every other one. With the first ping at the
// first tick, eight ticks hold pings at 1, 3, 5 and 7 seconds, which makes four.
TEST_F(ProxyClientTcpTest, PingsEveryTwoSecondsWhilePongsArrive) {
  Start();
  Join();
  std::vector<uint64_t> ping_times;
  for (int tick = 0; tick < 8; ++tick) {
    delegate_->AdvanceBy(1000);
    const std::vector<std::string> pings = SentOf(PPing::kUri);
    if (pings.size() > ping_times.size()) {
      ping_times.push_back(ReadAs<PPing>(pings.back()).ts);
      PPong pong;
      // A pong carries the timestamp of the ping it answers. Answering each ping at once keeps the
      // timeout out of this test.
      pong.ts = ping_times.back();
      Answer(pong);
    }
  }
  ASSERT_EQ(ping_times.size(), 4u);
  for (size_t i = 1; i < ping_times.size(); ++i) EXPECT_EQ(ping_times[i] - ping_times[i - 1], 2000u);
}

// In time from the login: a ping at 1000 ms, its pong at 4000, and the session still alive at
// 5000. No other pong follows, so by 11000 the five-second limit has passed and the session ends,
// with one report to the visitor.
TEST_F(ProxyClientTcpTest, UnansweredPingEndsTheSessionAfterFiveSeconds) {
  Start();
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  Join();
  delegate_->AdvanceBy(1000);  // the first ping
  ASSERT_EQ(SentOf(PPing::kUri).size(), 1u);
  const uint64_t ts = ReadAs<PPing>(SentOf(PPing::kUri)[0]).ts;
  delegate_->AdvanceBy(3000);
  PPong late;
  late.ts = ts;
  Answer(late);  // 3000 ms after its ping: still in time
  delegate_->AdvanceBy(1000);
  EXPECT_EQ(visitor_.disconnected, 0);
  delegate_->AdvanceBy(6000);
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_TRUE(delegate_->log()->Contains("[tcp-proxy] ping/pong timeout: "));
  // The allocation was never answered, so the observer goes from "connected" to "disconnected"
  // without a "created".
  EXPECT_EQ(a_.events, (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_FALSE(client_->Connected());
}

// Channels opened before login are only entered in the books. Both peers fit on one link, so login
// sends a single request, and its one answer reports the same link id to both observers.
TEST_F(ProxyClientTcpTest, UdpChannelsOpenedBeforeLoginShareOneLinkRequest) {
  Start();
  EXPECT_TRUE(client_->CreateChannel(&a_, kUdpChannel, kPeerA));
  EXPECT_TRUE(client_->CreateChannel(&b_, kUdpChannel, kPeerB));
  EXPECT_TRUE(SentOf(PAllocateChannelReq::kUri).empty());
  Join();
  const std::vector<std::string> requests = SentOf(PAllocateChannelReq::kUri);
  ASSERT_EQ(requests.size(), 1u);
  const PAllocateChannelReq request = ReadAs<PAllocateChannelReq>(requests[0]);
  EXPECT_EQ(request.requestNo, 1u);
  EXPECT_EQ(request.channelKind, kUdpLinkKind);
  // A UDP link is not bound to one peer, as each datagram carries its own address, so the request
  // leaves ip and port at 0. A TCP request carries its remote.
  EXPECT_EQ(request.ip, 0u);
  EXPECT_EQ(request.port, 0);
  EXPECT_EQ(a_.events, std::vector<std::string>{"connected"});
  AllocationAnswer(1, 12);
  EXPECT_EQ(a_.events.back(), "created 12");
  EXPECT_EQ(b_.events.back(), "created 12");
}

// Here the link already has its id, so no answer from the proxy will come to trigger the report.
// The client sets a timer for it, and the caller is not called back before CreateChannel has
// returned.
TEST_F(ProxyClientTcpTest, UdpChannelJoiningAnAllocatedLinkIsReportedFromATimer) {
  Start();
  Join();
  client_->CreateChannel(&a_, kUdpChannel, kPeerA);
  AllocationAnswer(1, 12);
  EXPECT_TRUE(client_->CreateChannel(&b_, kUdpChannel, kPeerB));
  EXPECT_TRUE(b_.events.empty()) << "never from inside CreateChannel";
  delegate_->RunDue();
  EXPECT_EQ(b_.events, std::vector<std::string>{"created 12"});
  EXPECT_EQ(SentOf(PAllocateChannelReq::kUri).size(), 1u);
}

// Between CreateChannel and the timer the link may close. The timer still comes due, but must then
// say nothing: the observer gets the one event for the close, and no "created" for a link that is
// gone.
TEST_F(ProxyClientTcpTest, UdpChannelWhoseLinkClosesBeforeItsReportIsNeverToldCreated) {
  struct Case {
    const char* name;
    std::function<void()> close;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"status closes the link",
       [this] {
         PChannelStatus status;
         status.linkId = 12;
         status.status = 1;
         Answer(status);
       },
       "closed"},
      {"connection to the proxy fails", [this] { connections_.back()->Fail(); }, "disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the client comes first, because the old one tells its channel owners "destroyed"
    // as it goes; the events are cleared after that. Start expects exactly one connection, so the
    // old record is removed as well.
    client_ = std::make_shared<ProxyClientTcp>(&visitor_, &helper_);
    connections_.clear();
    a_.events.clear();
    b_.events.clear();
    Start();
    Join();
    client_->CreateChannel(&a_, kUdpChannel, kPeerA);
    AllocationAnswer(1, 12);
    ASSERT_TRUE(client_->CreateChannel(&b_, kUdpChannel, kPeerB));
    c.close();
    delegate_->RunDue();
    EXPECT_EQ(b_.events, std::vector<std::string>{c.told});
  }
}

TEST_F(ProxyClientTcpTest, TcpChannelGetsALinkToItsRemote) {
  Start();
  Join();
  EXPECT_TRUE(client_->CreateChannel(&a_, kTcpChannel, kPeerA));
  const PAllocateChannelReq request = ReadAs<PAllocateChannelReq>(SentOf(PAllocateChannelReq::kUri).at(0));
  EXPECT_EQ(request.channelKind, kTcpLinkKind);
  EXPECT_EQ(request.ip, 0x0a000001u);
  EXPECT_EQ(request.port, 1000);
  AllocationAnswer(1, 4);
  EXPECT_EQ(client_->SendTcpBuffer(4, "hello", 5), 0);
  const PTcpData data = ReadAs<PTcpData>(SentOf(PTcpData::kUri).at(0));
  EXPECT_EQ(data.linkId, 4);
  EXPECT_EQ(data.payload, "hello");
  PTcpData back;
  back.linkId = 4;
  back.payload = "world";
  Answer(back);
  EXPECT_EQ(a_.events.back(), "data world");
}

// The id in a refusing answer is not taken over. Closing the channel still succeeds and sends no
// release, as there is no link at the proxy to give back.
TEST_F(ProxyClientTcpTest, RefusedAllocationClosesTheChannel) {
  Start();
  Join();
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  AllocationAnswer(1, 4, 2);
  EXPECT_EQ(a_.events, (std::vector<std::string>{"closed"}));
  EXPECT_TRUE(client_->CloseChannel(kTcpChannel, &a_));
  EXPECT_TRUE(SentOf(PReleaseChannelReq::kUri).empty());
}

// Closing the channel forgets the request, so the answer finds no channel for link 6. The proxy
// has nevertheless set that link aside, and the client gives it back; without the release it would
// stay reserved with nobody using it.
TEST_F(ProxyClientTcpTest, AnswerForAChannelClosedMeanwhileReleasesItsLinkOnce) {
  Start();
  Join();
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  client_->CloseChannel(kTcpChannel, &a_);
  AllocationAnswer(1, 6);
  ASSERT_EQ(SentOf(PReleaseChannelReq::kUri).size(), 1u);
  EXPECT_EQ(ReadAs<PReleaseChannelReq>(SentOf(PReleaseChannelReq::kUri)[0]).linkId, 6);
  EXPECT_TRUE(a_.events.empty());
}

// The client remembers that it asked for link 9 to be released, so the second stray datagram sends
// nothing more. A status for the link ends that memory, and the next stray counts as new, which
// makes two releases for three datagrams.
TEST_F(ProxyClientTcpTest, DataOnAnUnknownLinkIsReleasedOnceUntilItsStatusArrives) {
  Start();
  Join();
  PUdpData stray;
  stray.linkId = 9;
  stray.ip = 0x0a000001;
  stray.payload = "x";
  Answer(stray);
  Answer(stray);
  EXPECT_EQ(SentOf(PReleaseChannelReq::kUri).size(), 1u);
  PChannelStatus status;
  status.linkId = 9;
  Answer(status);
  Answer(stray);
  EXPECT_EQ(SentOf(PReleaseChannelReq::kUri).size(), 2u);
}

// The id is known, but the link was allocated for TCP. The datagram is not delivered, and the link
// is released although a channel still uses it; the observer's only event stays "created 4".
TEST_F(ProxyClientTcpTest, DataOfTheWrongKindReleasesTheLink) {
  Start();
  Join();
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  AllocationAnswer(1, 4);
  PUdpData wrong;
  wrong.linkId = 4;
  wrong.payload = "x";
  Answer(wrong);
  EXPECT_EQ(SentOf(PReleaseChannelReq::kUri).size(), 1u);
  EXPECT_TRUE(delegate_->log()->Contains("[tcp-proxy] receive udp packet from link: 4, which should be tcp channel"));
  EXPECT_EQ(a_.events, std::vector<std::string>{"created 4"});
}

TEST_F(ProxyClientTcpTest, DatagramsGoToTheRouteOfTheirSource) {
  Start();
  Join();
  client_->CreateChannel(&a_, kUdpChannel, kPeerA);
  client_->CreateChannel(&b_, kUdpChannel, kPeerB);
  AllocationAnswer(1, 3);
  PUdpData from_b;
  from_b.linkId = 3;
  from_b.ip = 0x0a000002;
  from_b.port = 1000;
  from_b.payload = "for b";
  Answer(from_b);
  from_b.ip = 0x0a000003;  // no route: dropped
  Answer(from_b);
  EXPECT_EQ(b_.events.back(), "data for b");
  EXPECT_EQ(a_.events.back(), "created 3");
}

// Any status other than 0 for a known link closes it for its channels. With kNoLink the status
// answers the session information instead, so it is logged and touches no channel.
TEST_F(ProxyClientTcpTest, StatusReportingALinkClosedClosesItsChannels) {
  Start();
  Join();
  client_->CreateChannel(&a_, kUdpChannel, kPeerA);
  AllocationAnswer(1, 3);
  PChannelStatus status;
  status.linkId = 3;
  status.status = 5;
  Answer(status);
  EXPECT_EQ(a_.events.back(), "closed");
  status.linkId = kNoLink;
  Answer(status);
  EXPECT_TRUE(delegate_->log()->Contains("[tcp-proxy] send config(vid & sid) info with error: 5"));
}

TEST_F(ProxyClientTcpTest, RequestNumbersBeyondSixteenBitsAreMatchedInFull) {
  Start();
  Join();
  // 65537 is 0x10001, whose low 16 bits are 1. An answer to request 1 would match if the number
  // were cut to 16 bits anywhere on its way.
  ProxyClientTcpPeer::SetNextRequestNo(*client_, 65537);
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  AllocationAnswer(1, 5);  // the low 16 bits only: not this request
  EXPECT_TRUE(a_.events.empty());
  AllocationAnswer(65537, 5);
  EXPECT_EQ(a_.events, std::vector<std::string>{"created 5"});
}

TEST_F(ProxyClientTcpTest, SendsAreRefusedWhenTheyCannotGoOut) {
  // Before Initialize there is no connection to write to, which gives -3. The -2 results below are
  // for arguments that cannot be sent: an IPv6 peer, null data, no bytes, too many bytes.
  EXPECT_EQ(client_->SendUdpBuffer(1, kPeerA, "x", 1), -3);
  Start();
  Join();
  delegate_->AdvanceBy(123);
  EXPECT_EQ(client_->SendUdpBuffer(1, commons::ip::to_address("2001:db8::1", 1), "x", 1), -2);
  // The time of the last send moves even for a refused one: the clock went on by 123 ms after
  // login, and the IPv6 attempt is the only send this test has made since.
  EXPECT_EQ(client_->LastTransportSendTs(), delegate_->now());
  EXPECT_EQ(client_->SendUdpBuffer(1, kPeerA, nullptr, 1), -2);
  EXPECT_EQ(client_->SendTcpBuffer(1, "x", 0), -2);
  const std::string oversized(kMaxUdpDataPayload + 1, 'u');
  EXPECT_EQ(client_->SendUdpBuffer(1, kPeerA, oversized.data(), oversized.size()), -2);
  // The limit itself is still allowed. The link id is not checked on this path, since link 1 was
  // never allocated here.
  EXPECT_EQ(client_->SendUdpBuffer(1, kPeerA, oversized.data(), kMaxUdpDataPayload), 0);
}

// A stream may be cut anywhere, unlike a datagram, which is refused when it is too long. Twice the
// limit plus 10 bytes gives two full messages and one of 10, and joined in the order sent they
// must equal the input.
TEST_F(ProxyClientTcpTest, LongStreamWriteIsCutIntoMessagesThatFit) {
  Start();
  Join();
  const std::string bytes(kMaxTcpDataPayload * 2 + 10, 't');
  EXPECT_EQ(client_->SendTcpBuffer(4, bytes.data(), bytes.size()), 0);
  const std::vector<std::string> sent = SentOf(PTcpData::kUri);
  ASSERT_EQ(sent.size(), 3u);
  std::string joined;
  for (const std::string& message : sent) joined += ReadAs<PTcpData>(message).payload;
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(ReadAs<PTcpData>(sent[2]).payload.size(), 10u);
}

// The connection neither succeeds nor fails here; the client's own limit ends the wait. Channel
// observers are left out of this report, whereas a connect that fails is told to them as well.
TEST_F(ProxyClientTcpTest, ConnectTimeLimitTellsOnlyTheVisitor) {
  client_->Initialize(kServer, false, "s", "a", "t", 1);
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  delegate_->AdvanceBy(ProxyClientTcp::kConnectTimeoutMs);
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_TRUE(a_.events.empty());
  EXPECT_TRUE(delegate_->log()->Contains("[tcp-proxy] connect with 10.******.1:443 timeout"));
  EXPECT_FALSE(cryptos_[0].enable_crypto);
}

TEST_F(ProxyClientTcpTest, FailedConnectTellsObserversAndVisitor) {
  client_->Initialize(kServer, false, "s", "a", "t", 1);
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  connections_[0]->Connected(false);
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_EQ(a_.events, std::vector<std::string>{"disconnected"});
}

// A client does not connect again once it has lost its proxy. It returns false at once, so the
// caller knows that no report will follow; the minute that passes shows that nothing was queued
// for later.
TEST_F(ProxyClientTcpTest, ClientThatLostItsProxyRefusesNewChannels) {
  Start();
  Join();
  connections_.back()->Fail();
  EXPECT_FALSE(client_->CreateChannel(&a_, kUdpChannel, kPeerA));
  EXPECT_FALSE(client_->CreateChannel(&b_, kTcpChannel, kPeerB));
  delegate_->AdvanceBy(60000);
  EXPECT_TRUE(a_.events.empty());
  EXPECT_TRUE(b_.events.empty());
  EXPECT_TRUE(SentOf(PAllocateChannelReq::kUri).empty());
}

TEST_F(ProxyClientTcpTest, ManagerMayDropTheClientFromInsideItsReport) {
  Start();
  client_->CreateChannel(&a_, kTcpChannel, kPeerA);
  Join();
  AllocationAnswer(1, 4);
  // client_ is the test's only owning pointer, so resetting it here drops the client while it is
  // still inside its own disconnect handling. The client has to get through the rest of that call
  // without touching freed members.
  visitor_.on_disconnected = [this] { client_.reset(); };
  connections_[0]->Fail(0);
  EXPECT_EQ(client_, nullptr);
  EXPECT_EQ(visitor_.disconnected, 1);
  // Both ends are told, in this order: first the loss of the connection, then the end of the
  // client, after which the observer must no longer use it.
  EXPECT_EQ(a_.events, (std::vector<std::string>{"connected", "created 4", "disconnected", "destroyed"}));
  EXPECT_TRUE(connections_[0]->destroyed);
}

// Neither allocation has been answered, and still both observers learn that the client is gone. No
// release goes out for open channels: the connection is destroyed with the client, so the count of
// sent messages stays as it was.
TEST_F(ProxyClientTcpTest, DestructionTellsEveryChannelOwnerAndSendsNothing) {
  Start();
  Join();
  client_->CreateChannel(&a_, kUdpChannel, kPeerA);
  client_->CreateChannel(&b_, kTcpChannel, kPeerB);
  const size_t sent = Sent().size();
  auto connection = connections_[0];
  client_.reset();
  EXPECT_EQ(a_.events.back(), "destroyed");
  EXPECT_EQ(b_.events.back(), "destroyed");
  EXPECT_EQ(connection->sent.size(), sent);
  EXPECT_TRUE(connection->destroyed);
}

}  // namespace
}  // namespace quaro::transport::test
