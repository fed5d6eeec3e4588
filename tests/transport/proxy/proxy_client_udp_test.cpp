// The UDP cloud-proxy client over an in-memory datagram transport on a virtual clock: login
// attempts and deadline, keep-alive, session information until confirmed, resets, goodbye, and
// a manager that drops the client from inside its report.
#include "transport/proxy/proxy_client_udp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeSock5Client.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/proxy/proxy_test_support.h"

namespace quaro::transport::test {
namespace {

using namespace proxy::protocol;
using xq::test::MemoryTransportRecord;

// The fixture stands between a real ProxyClientUdp and its surroundings. The client opens its
// transport through helper_, whose hook hands out an in-memory one, and everything it sends lands
// in a record that SentOf filters by message type. Answers go back in as packed bytes through
// Answer, LoginAnswer, ConfigAnswer and Pong, and results show up in visitor_, socks_ and the
// delegate's log. Time moves through delegate_->AdvanceBy, so a test calls Start, answers the
// login, and then advances the clock to make timers fire.
class ProxyClientUdpTest : public ::testing::Test {
 protected:
  ProxyClientUdpTest() {
    helper_.udp_hook = [this](INetworkTransportObserver* observer, bool direct,
                              std::shared_ptr<Sock5ClientInterface> proxy, bool share_link) -> INetworkTransport* {
      EXPECT_TRUE(direct);
      EXPECT_TRUE(share_link);
      EXPECT_EQ(proxy, socks_);
      // The record is shared between the test and the transport, so a test can still read what was
      // sent, and that the transport was destroyed, after the client has dropped it.
      transports_.push_back(std::make_shared<MemoryTransportRecord>());
      return new xq::test::MemoryTransport(transports_.back(), observer, kTransportUdp);
    };
    helper_.sid = "sid-1";
    client_ = std::make_shared<ProxyClientUdp>(&helper_, &visitor_, socks_);
  }

  void Start(uint32_t vid = 77) {
    client_->Initialize("login-sid", "app-id", "ticket-1", vid);
    // A fatal assertion in a helper leaves just the helper, not the calling test. It guards the
    // index below, because transports_ stays empty if Initialize opened no transport.
    ASSERT_EQ(transports_.size(), 1u);
    transports_[0]->Connected(true);
  }
  void Answer(const commons::packet& message) { transports_.back()->Deliver(PackedBytes(message)); }
  // Code 0 accepts the login. The id becomes the connection id that resets are matched against,
  // and detail entry 1 carries the address that the client passes to the relay client as wan_ip.
  void LoginAnswer(uint32_t code = 0, uint32_t id = 42) {
    PProxyUdpLoginResponse answer;
    answer.code = code;
    answer.id = id;
    answer.detail[1] = "198.51.100.7";
    Answer(answer);
  }
  // Looks at the newest transport alone and returns copies in sending order, so back() is the
  // latest message of that type and the result stays valid while the client sends more.
  std::vector<std::string> SentOf(uint16_t uri) const {
    std::vector<std::string> matching;
    for (const std::string& bytes : transports_.back()->sent) {
      if (UriOf(bytes) == uri) matching.push_back(bytes);
    }
    return matching;
  }
  void ConfigAnswer(const std::string& seq, uint16_t code = 0) {
    PProxyUdpConfigResponse answer;
    answer.code = code;
    answer.seq = seq;
    Answer(answer);
  }
  // A pong carries the time stamp of the ping it answers, from which the client can tell how old
  // that ping is.
  void Pong(uint64_t ts) {
    PProxyUdpPong pong;
    pong.ts = ts;
    Answer(pong);
  }

  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  std::shared_ptr<xq::test::FakeSock5Client> socks_ = std::make_shared<xq::test::FakeSock5Client>("10.8.0.1", 443, 4555);
  RecordingVisitor visitor_;
  std::vector<std::shared_ptr<MemoryTransportRecord>> transports_;
  // Declared last so that it is destroyed first: the client was given plain pointers to helper_
  // and visitor_, which must still exist while it shuts down.
  std::shared_ptr<ProxyClientUdp> client_;
};

TEST_F(ProxyClientUdpTest, ConnectsToTheRelayAndLogsIn) {
  Start();
  EXPECT_EQ(commons::ip::to_string(transports_[0]->remote), "127.0.0.1:4555");
  ASSERT_EQ(SentOf(PProxyUdpLoginRequest::kUri).size(), 1u);
  const auto login = ReadAs<PProxyUdpLoginRequest>(SentOf(PProxyUdpLoginRequest::kUri)[0]);
  EXPECT_EQ(login.value, 1u);
  EXPECT_EQ(login.sid, "login-sid");
  EXPECT_EQ(login.ticket, "ticket-1");
  EXPECT_EQ(login.appId, "app-id");
  EXPECT_TRUE(login.detail.empty());
  // The login request is wrapped in one begin and end pair on the relay client, and the pair is
  // closed again by the time Start returns.
  EXPECT_EQ(socks_->begins, 1);
  EXPECT_EQ(socks_->ends, 1);

  LoginAnswer();
  EXPECT_TRUE(client_->IsLoggedIn());
  EXPECT_EQ(visitor_.connected, 1);
  EXPECT_EQ(socks_->wan_ip, "198.51.100.7");
  EXPECT_EQ(socks_->connection_id, 42u);
  EXPECT_EQ(SentOf(PProxyUdpPing::kUri).size(), 1u);
  ASSERT_EQ(SentOf(PProxyUdpConfigRequest::kUri).size(), 1u);
  EXPECT_EQ(ReadAs<PProxyUdpConfigRequest>(SentOf(PProxyUdpConfigRequest::kUri)[0]).detail,
            (std::map<int, std::string>{{0, "1"}, {1, "77"}, {2, "sid-1"}, {3, "0.0.60.11"}}));
  // Three messages have gone out by now, but two begins were counted: one for the login and one
  // for the ping.
  EXPECT_EQ(socks_->begins, 2) << "the configuration is sent outside control sends";
}

TEST_F(ProxyClientUdpTest, ThreeLoginsThenGivesUpAfterTheDeadline) {
  Start();
  // The first request leaves on connecting and two more follow within 400 ms, which makes the
  // three.
  delegate_->AdvanceBy(400);
  EXPECT_EQ(SentOf(PProxyUdpLoginRequest::kUri).size(), 3u);
  delegate_->AdvanceBy(2000);  // 2000 ms after the third request: not yet
  EXPECT_EQ(visitor_.disconnected, 0);
  // The clock now stands at 2600 ms, 2200 ms after the third request. Exactly 2000 ms was still
  // within the deadline, and no fourth request goes out while waiting.
  delegate_->AdvanceBy(200);
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_EQ(SentOf(PProxyUdpLoginRequest::kUri).size(), 3u);
  EXPECT_TRUE(transports_[0]->destroyed);
}

// A repeated answer is possible because the login request may be sent several times. Acting on it
// would start the timers twice and replace connection id 42 with 43, so the timer count and the id
// are compared with their values after the first answer.
TEST_F(ProxyClientUdpTest, LateSecondLoginAnswerIsIgnored) {
  Start();
  LoginAnswer();
  const size_t timers = delegate_->live_timers();
  LoginAnswer(0, 43);
  EXPECT_EQ(delegate_->live_timers(), timers);
  EXPECT_EQ(socks_->connection_id, 42u);
  EXPECT_EQ(visitor_.connected, 1);
}

TEST_F(ProxyClientUdpTest, RefusedLoginEndsTheSession) {
  Start();
  LoginAnswer(5);
  EXPECT_FALSE(client_->IsLoggedIn());
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_TRUE(delegate_->log()->Contains("[proxy-udp] login failed from 10.******.1:443 with code 5, id: 42"));
}

TEST_F(ProxyClientUdpTest, ConfigurationIsResentUntilTheCurrentNumberIsConfirmed) {
  Start();
  LoginAnswer();
  // One request follows the login at once and one more each second, so three seconds make four,
  // numbered 1 to 4.
  delegate_->AdvanceBy(3000);
  ASSERT_EQ(SentOf(PProxyUdpConfigRequest::kUri).size(), 4u);
  // Neither answer stops the resending: 3 is an older number than the current 4, and the answer to
  // 4 carries an error code. The fifth request a second later proves it.
  ConfigAnswer("3");
  ConfigAnswer("4", 7);
  EXPECT_TRUE(delegate_->log()->Contains("[proxy-udp] response config detail with error code: 7, "));
  delegate_->AdvanceBy(1000);
  ASSERT_EQ(SentOf(PProxyUdpConfigRequest::kUri).size(), 5u);
  ConfigAnswer("abc");
  // Twenty nines do not fit in 64 bits, so this passes a digits-only check and still must not be
  // taken for a valid number or bring the client down.
  ConfigAnswer("99999999999999999999");
  // Numbers are compared by value and not as text, so "005" confirms request 5 and the next three
  // seconds bring no sixth.
  ConfigAnswer("005");
  delegate_->AdvanceBy(3000);
  EXPECT_EQ(SentOf(PProxyUdpConfigRequest::kUri).size(), 5u);
}

// With vid 0 the login succeeds but the session information is held back. Once the helper knows a
// vid, the next one-second tick sends it with that value, without a new login.
TEST_F(ProxyClientUdpTest, ConfigurationWaitsForAVid) {
  Start(0);
  LoginAnswer();
  EXPECT_TRUE(SentOf(PProxyUdpConfigRequest::kUri).empty());
  uint32_t vid = 9;
  helper_.SetVid(vid);
  delegate_->AdvanceBy(1000);
  ASSERT_EQ(SentOf(PProxyUdpConfigRequest::kUri).size(), 1u);
  EXPECT_EQ(ReadAs<PProxyUdpConfigRequest>(SentOf(PProxyUdpConfigRequest::kUri)[0]).detail.at(1), "9");
}

struct KeepAliveCase {
  const char* name;
  uint64_t pong_delay_ms;   // how late the pong to each ping comes (0: never)
  int ticks_alive;          // ticks survived before the session ends
};

// WithParamInterface is used because the fixture already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class ProxyClientUdpKeepAliveTest : public ProxyClientUdpTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(ProxyClientUdpKeepAliveTest, SessionEndsOnSilenceOrSlowRoundTrip) {
  const KeepAliveCase& c = GetParam();
  Start();
  LoginAnswer();
  int ticks = 0;
  // The limit of 20 ends the loop if the session never closes, so a broken keep-alive fails the
  // checks below instead of hanging.
  while (visitor_.disconnected == 0 && ticks < 20) {
    const std::vector<std::string> pings = SentOf(PProxyUdpPing::kUri);
    const uint64_t ts = ReadAs<PProxyUdpPing>(pings.back()).ts;
    if (c.pong_delay_ms != 0) {
      delegate_->AdvanceBy(c.pong_delay_ms);
      Pong(ts);
      // Fills up to the next full second. For 2001 ms this adds 1000 - 1 = 999 ms, so one pass of
      // the loop covers 3000 ms and still counts as one tick.
      delegate_->AdvanceBy(1000 - c.pong_delay_ms % 1000);
    } else {
      delegate_->AdvanceBy(1000);
    }
    ++ticks;
  }
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_EQ(ticks, c.ticks_alive);
  EXPECT_EQ(SentOf(PProxyUdpQuit::kUri).size(), 1u) << "goodbye before the end";
}

// Without pongs the session ends in the fifth second. With a 2001 ms round trip it ends in the
// first pass, well before silence alone would have closed it, so the slow pong is the cause.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyClientUdpKeepAliveTest,
                         ::testing::Values(KeepAliveCase{"Silence", 0, 5},
                                           KeepAliveCase{"RoundTripOverTwoSeconds", 2001, 1}),
                         [](const ::testing::TestParamInfo<KeepAliveCase>& info) { return std::string(info.param.name); });

// Ten seconds is twice what a silent session survives. The count of 11 is the ping sent on login
// plus one for each of the ten ticks.
TEST_F(ProxyClientUdpTest, PromptPongsKeepTheSession) {
  Start();
  LoginAnswer();
  for (int tick = 0; tick < 10; ++tick) {
    Pong(ReadAs<PProxyUdpPing>(SentOf(PProxyUdpPing::kUri).back()).ts);
    delegate_->AdvanceBy(1000);
  }
  EXPECT_EQ(visitor_.disconnected, 0);
  EXPECT_EQ(SentOf(PProxyUdpPing::kUri).size(), 11u);
}

// A reset that names another id, such as one left from an earlier connection, is logged but
// changes nothing. Only id 42, given by the login answer, closes the session.
TEST_F(ProxyClientUdpTest, OnlyAResetOfTheCurrentConnectionEndsTheSession) {
  Start();
  LoginAnswer(0, 42);
  PProxyUdpReset reset;
  reset.id = 41;
  Answer(reset);
  EXPECT_EQ(visitor_.disconnected, 0);
  EXPECT_TRUE(delegate_->log()->Contains("[proxy-udp] connection 41 is reset with code 0 from "));
  reset.id = 42;
  Answer(reset);
  EXPECT_EQ(visitor_.disconnected, 1);
}

TEST_F(ProxyClientUdpTest, QuitSaysGoodbyeInsideAControlSend) {
  Start();
  LoginAnswer();
  const int begins = socks_->begins;
  client_->Quit();
  EXPECT_FALSE(client_->IsLoggedIn());
  const std::vector<std::string> quits = SentOf(PProxyUdpQuit::kUri);
  ASSERT_EQ(quits.size(), 1u);
  // The length 6 is passed explicitly because the message contains zero bytes; without it the
  // string would end after the first byte.
  EXPECT_EQ(quits[0], std::string("\x06\x00\x06\x00\x06\x00", 6));
  EXPECT_EQ(socks_->begins, begins + 1);
  EXPECT_EQ(socks_->ends, socks_->begins);
}

TEST_F(ProxyClientUdpTest, FailedConnectIsLoggedAndReported) {
  // Start is not used here because it reports a successful connection. The failure must reach the
  // visitor even though no login was ever sent.
  client_->Initialize("s", "a", "t", 1);
  transports_[0]->Connected(false);
  EXPECT_TRUE(delegate_->log()->Contains("[proxy-udp] udp connect failed with 10.******.1:443"));
  EXPECT_EQ(visitor_.disconnected, 1);
}

TEST_F(ProxyClientUdpTest, ManagerMayDropTheClientFromInsideItsReport) {
  Start();
  LoginAnswer();
  // client_ is the owning pointer the test holds, so this may release the client while one of its
  // own methods is still running. After reporting, the client must not touch its members unless it
  // keeps itself alive for the rest of the call.
  visitor_.on_disconnected = [this] { client_.reset(); };
  transports_[0]->Fail(0);
  EXPECT_EQ(client_, nullptr);
  EXPECT_TRUE(transports_[0]->destroyed);
  EXPECT_TRUE(delegate_->log()->Contains("[proxy-udp] udp socket error with "));
}

// Signs, spaces and the empty string are refused, while leading zeros pass, which is what lets a
// confirmation of "005" count as 5.
TEST(ProxyClientUdpNumberTest, OnlyDigitsMakeANumber) {
  EXPECT_TRUE(ProxyClientUdp::isNum("007"));
  EXPECT_FALSE(ProxyClientUdp::isNum(""));
  EXPECT_FALSE(ProxyClientUdp::isNum("-1"));
  EXPECT_FALSE(ProxyClientUdp::isNum("1 "));
}

}  // namespace
}  // namespace quaro::transport::test
