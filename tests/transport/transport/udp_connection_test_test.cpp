// The UDP connection test: the edge-allocation request it sends, how it reads the answer into its
// edge list, and the pings that really reach loopback edge servers, one address after the other.
// Its one-second ping timer is stepped by hand; the UDP sockets and the 0 ms timers of the
// transports run on the real loop.
#include "transport/transport/udp_connection_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAccessPointClient.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/UdpEdgePeer.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/transport/ap_event_data.h"
#include "transport/transport/network_transport_helper.h"
#include "transport/transport/p_ping2_et.h"

namespace quaro::transport::test {

// Reads members of the class under test directly. The fixture calls both helpers through
// delegate_->Call, so the reads happen where the object does its work.
class UdpConnectionTestPeer {
 public:
  // Keeps order and duplicates, so an expected list has to name an entry twice when it is stored
  // twice.
  static std::vector<std::string> EdgeList(const UdpConnectionTest& t) {
    std::vector<std::string> texts;
    for (const auto& address : t.edge_list_) texts.push_back(commons::ip::to_string(address));
    return texts;
  }
  // Only tells whether a timer object is held; a timer that was stopped but kept would still count
  // as running.
  static bool PingTimerRunning(const UdpConnectionTest& t) { return t.ping_timer_ != nullptr; }
};

namespace {

using access_point::AccessPointGenericResponse;
using access_point::protocol::EdgeServiceAddress;
using access_point::protocol::UniLbsRequest;
using access_point::protocol::UniLbsResponse;
using xq::test::FakeAccessPointClient;
using xq::test::LibeventTransportDelegate;
using xq::test::UdpEdgePeer;

// The loop delegate with hand-stepped timers: a timer with an interval above 0 runs only when the
// test fires it; 0 ms timers ("soon") stay on the real loop.
class SteppedTimerDelegate : public LibeventTransportDelegate {
 public:
  // A stepped timer is recorded as armed and alive from the moment it is created, so Fire reaches
  // it even if nobody calls Start. The caller owns the returned handle, and the delegate sees the
  // same State through a weak pointer.
  std::unique_ptr<TimerInterface> CreateTimer(std::function<void()>&& fn, uint32_t interval_ms,
                                              bool repeat) override {
    if (interval_ms == 0) return LibeventTransportDelegate::CreateTimer(std::move(fn), interval_ms, repeat);
    auto state = std::make_shared<State>(State{std::move(fn), interval_ms, repeat, true, true});
    timers_.push_back(state);
    return std::make_unique<SteppedTimer>(state);
  }

  // With a |checker|, the delegate is in domain white-list mode and lends it.
  void set_domain_checker(DomainChecker* checker) { checker_ = checker; }
  bool IsDomainWhiteListMode() override { return checker_ != nullptr; }
  DomainChecker* GetDomainChecker() override { return checker_; }

  // Runs every armed timer of |interval_ms| once (call on the loop thread).
  void Fire(uint32_t interval_ms) {
    // The due timers are collected before any callback runs, because a callback may create timers
    // and so grow timers_ during the loop. A timer created by a callback therefore waits for the
    // next Fire, even with the same interval.
    std::vector<std::shared_ptr<State>> due;
    for (const auto& weak : timers_) {
      if (auto state = weak.lock(); state && state->alive && state->armed && state->interval_ms == interval_ms) {
        due.push_back(state);
      }
    }
    for (const auto& state : due) {
      // An earlier callback of this pass may have destroyed this timer; its State is still held by
      // due, so the flag has to be asked again.
      if (!state->alive) continue;
      // A one-shot timer is disarmed before its callback, not after, so that a Start made inside
      // the callback stays in force.
      if (!state->repeat) state->armed = false;
      auto fn = state->fn;  // the callable may destroy its timer
      fn();
    }
  }

 private:
  // Shared by the handle and the delegate: the handle writes the flags and the interval, Fire
  // reads them.
  struct State {
    std::function<void()> fn;
    uint32_t interval_ms;
    bool repeat;
    bool armed;
    bool alive;
  };
  class SteppedTimer : public TimerInterface {
   public:
    explicit SteppedTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Fire may hold the State longer than the handle lives, so the end of the timer is marked
    // explicitly instead of being read from the pointer.
    ~SteppedTimer() override { state_->alive = false; }
    void Start() override { state_->armed = true; }
    void Stop() override { state_->armed = false; }
    // Changes which Fire call reaches the timer, since Fire matches on the interval exactly.
    void UpdateInterval(uint32_t ms) override { state_->interval_ms = ms; }

   private:
    std::shared_ptr<State> state_;
  };
  // Weak, so the list does not keep a destroyed timer's callback alive. Expired entries stay in
  // the vector and are skipped when lock() returns null.
  std::vector<std::weak_ptr<State>> timers_;
  // Not owned. Null means white-list mode is off, so this one pointer answers both questions the
  // delegate is asked.
  DomainChecker* checker_ = nullptr;
};

// A domain checker that lets addresses through once the test says DNS is ready.
class FakeDomainChecker : public DomainChecker {
 public:
  void AddAddress(const void*, const rtc::protocol::general_address_info& address) override {
    noted.push_back(address.ip);
  }
  // One flag answers for every address; the argument is ignored.
  bool IsAllowed(const commons::ip::sockaddr_t&) override { return dns_ready; }
  // Holds a single callback, so a second wait replaces the first.
  void WaitForDns(const void*, std::function<void(const std::string&)> on_ready) override {
    waiting = std::move(on_ready);
  }
  // Counts every call, even when no callback was stored, so a test that expects 1 also rules out a
  // repeated stop.
  void StopWaiting(const void*) override {
    waiting = nullptr;
    ++stopped;
  }
  void Forget(const void*) override { ++forgotten; }

  bool dns_ready = false;
  std::vector<std::string> noted;
  std::function<void(const std::string&)> waiting;
  int stopped = 0;
  int forgotten = 0;
};

// The default port differs on purpose from the 5888 in the expected lists: an entry that took over
// the port of the answer would show up as 7000.
EdgeServiceAddress Edge(std::vector<uint8_t> ip, uint16_t port = 7000) {
  EdgeServiceAddress edge;
  edge.ip = std::move(ip);
  edge.port = port;
  return edge;
}

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// An access-point answer of service 1 carrying an edge-allocation answer with |edges| and the
// allocation's own error code |error|.
AccessPointGenericResponse EdgeAnswer(const std::vector<EdgeServiceAddress>& edges, uint32_t error = 0) {
  // The error travels inside the packed payload as value1, while the code of the surrounding
  // response keeps its default. Tests that need another envelope change the returned response
  // afterwards.
  UniLbsResponse lbs;
  lbs.value1 = error;
  lbs.ticket = "ticket";
  lbs.servers = edges;
  commons::packer out;
  lbs.pack(out);
  AccessPointGenericResponse response;
  response.server = commons::ip::to_address("127.0.0.1", 8000);
  response.serviceId = 1;
  response.uri = UniLbsResponse::kUri;
  // The length is passed explicitly because the packed bytes may contain zeros, which would end a
  // C string early.
  response.payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
  return response;
}

// The 96-bit prefix 64:ff9b:1:: as the raw bytes an answer carries.
const std::string kNat64Prefix("\x00\x64\xff\x9b\x00\x01\x00\x00\x00\x00\x00\x00", 12);

// The length field comes first on the wire and is popped here, because unmarshall goes on from the
// fields behind it. It is handed back unchecked so that the caller can compare it with the
// datagram size.
rtc::protocol::PPing2ET DecodePing(const std::string& datagram, uint16_t* length) {
  commons::unpacker in(datagram.data(), datagram.size());
  *length = in.pop_uint16();
  rtc::protocol::PPing2ET ping;
  ping.unmarshall(in);
  return ping;
}

// Creates, uses and destroys the object under test through delegate_->Run. Run has to finish
// before it returns, since the lambdas capture locals by reference and the tests read the results
// right after it.
class UdpConnectionTestTest : public ::testing::Test {
 protected:
  UdpConnectionTestTest() {
    delegate_->Run([this] { helper_ = std::make_unique<NetworkTransportHelper>(delegate_); });
  }
  ~UdpConnectionTestTest() override {
    delegate_->Run([this] {
      // The connection test goes first because it holds a raw pointer to the helper. Doing this in
      // the destructor body also means that checker_ still exists when the object calls Forget on
      // it.
      test_.reset();
      helper_.reset();
    });
  }

  // Constructing the object already sends the first request. The fake client is handed over to it,
  // so the tests follow the client through record_, which both sides share.
  void Start() {
    delegate_->Run([this] {
      test_ = std::make_unique<UdpConnectionTest>(helper_.get(),
                                                  UdpConnectionTest::ApClientPtr(new FakeAccessPointClient(record_)));
    });
  }
  // Plays the access point by passing the response to the observer registered in the record. The
  // stop flag goes in as true and must still be true afterwards, so a handler that clears it fails
  // the test.
  void Answer(const AccessPointGenericResponse& response) {
    delegate_->Run([&] {
      bool stop = true;
      // A failed ASSERT leaves only this lambda, not the calling test; it is here to prevent the
      // null call on the next line.
      ASSERT_NE(record_->observer, nullptr);
      record_->observer->OnPacket(response, &stop);
      EXPECT_TRUE(stop);
    });
  }
  // Stands for one second of ping time without waiting. It does nothing when no ping timer is
  // armed.
  void Tick() {
    delegate_->Run([this] { delegate_->Fire(UdpConnectionTest::kPingIntervalMs); });
  }
  std::vector<std::string> EdgeList() {
    return delegate_->Call([this] { return UdpConnectionTestPeer::EdgeList(*test_); });
  }
  // Matches substrings and counts lines, so a short text also counts longer lines that contain it.
  size_t LinesWith(const std::string& text) {
    const auto lines = delegate_->log()->lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  // Waits for ping number |count| (1-based) at |peer| and checks that it is a well-formed ping
  // with sequence |seq|.
  void ExpectPing(UdpEdgePeer& peer, size_t count, uint16_t seq) {
    // A failure here returns from this helper only; the calling test goes on with its next step.
    ASSERT_TRUE(peer.WaitForDatagrams(count)) << "ping " << seq << " did not arrive at " << peer.ip();
    const std::vector<std::string> datagrams = peer.datagrams();
    // An exact count, so a ping that was sent twice or went to the wrong peer is noticed at the
    // next check of that peer.
    ASSERT_EQ(datagrams.size(), count) << "an extra datagram arrived at " << peer.ip();
    uint16_t length = 0;
    const rtc::protocol::PPing2ET ping = DecodePing(datagrams.back(), &length);
    // The length counts itself: six 16-bit fields make 12 bytes, and with 120 bytes of filler the
    // datagram has 132.
    EXPECT_EQ(length, datagrams.back().size());
    EXPECT_EQ(ping.server_type(), 1);
    EXPECT_EQ(ping.uri(), 113);
    EXPECT_EQ(ping.seq, seq);
    EXPECT_EQ(ping.filler, std::string(120, 'a'));
  }

  // Declared first and so destroyed last, after the objects that were built on it.
  std::shared_ptr<SteppedTimerDelegate> delegate_ = std::make_shared<SteppedTimerDelegate>();
  FakeDomainChecker checker_;  // lent to the delegate by the white-list tests
  std::shared_ptr<FakeAccessPointClient::Record> record_ = std::make_shared<FakeAccessPointClient::Record>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  std::unique_ptr<UdpConnectionTest> test_;
};

// Decodes the recorded payload again instead of comparing bytes, so each field of the request is
// checked by itself. The uri 12 must appear twice, on the request and in the packed header.
TEST_F(UdpConnectionTestTest, AsksTheAccessPointForTheEdgeServersOfServiceOne) {
  Start();
  delegate_->Run([&] {
    EXPECT_EQ(record_->observer, static_cast<access_point::IAccessPointClientCallback*>(test_.get()));
    EXPECT_EQ(record_->strategies, std::vector<int>{2});
    ASSERT_EQ(record_->requests.size(), 1u);
  });
  // Copied out on the loop, so the checks below need no further access to the shared record.
  const FakeAccessPointClient::Request request = delegate_->Call([&] { return record_->requests.front(); });
  EXPECT_EQ(request.uri, 12);
  EXPECT_EQ(request.service_id, 1u);
  EXPECT_EQ(request.app_id, "test-app");
  EXPECT_EQ(request.request_id, "");  // the delegate's generated id

  commons::unpacker in(request.payload.data(), request.payload.size());
  // The leading length covers the whole payload including its own two bytes. Together with the
  // remaining() check below it shows that nothing follows the last field.
  EXPECT_EQ(in.pop_uint16(), request.payload.size());
  UniLbsRequest sent;
  sent.unmarshall(in);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.remaining(), 0);
  EXPECT_EQ(sent.server_type(), 0);
  EXPECT_EQ(sent.uri(), 12);
  EXPECT_EQ(sent.serviceIds, std::vector<uint32_t>{1});
  EXPECT_EQ(sent.token, "test-app");
  EXPECT_EQ(sent.requestId, "test-install");
  // The extra parentheses are needed: the preprocessor would split the macro argument at the
  // commas inside the braces.
  EXPECT_EQ(sent.detail, (std::map<int, std::string>{{11, "test-area"}, {501, ""}}));
  EXPECT_EQ(sent.requestValue, 0u);

  const auto lines = delegate_->log()->lines();
  const auto listed = std::find(lines.begin(), lines.end(), "[uct] initialized ap list");
  const auto sent_line = std::find(lines.begin(), lines.end(), "[uct] Send AP Request, service_id = 1");
  ASSERT_NE(listed, lines.end());
  ASSERT_NE(sent_line, lines.end());
  // Both iterators point into the same copy of the log, so comparing them compares the order of
  // the lines.
  EXPECT_LT(listed, sent_line);
}

// Neither the constructor nor an explicit RequireVoetAddr may depend on a client being there.
TEST_F(UdpConnectionTestTest, WithoutAClientSendsNothing) {
  delegate_->Run([&] {
    test_ = std::make_unique<UdpConnectionTest>(helper_.get(), nullptr);
    test_->RequireVoetAddr();
  });
  EXPECT_EQ(LinesWith("Send AP Request"), 0u);
}

// The change is a plain function pointer, so the lambdas in the table cannot capture anything.
struct UnusableAnswerCase {
  const char* name;
  void (*change)(AccessPointGenericResponse&);
  const char* line;  // the line it logs; null when the answer is ignored without a word
};

class UnusableAnswerTest : public UdpConnectionTestTest, public ::testing::WithParamInterface<UnusableAnswerCase> {};

// Each case starts from an answer that would be accepted and spoils it in one way, so an empty
// list can be traced to that change.
TEST_P(UnusableAnswerTest, LeavesTheEdgeListEmpty) {
  Start();
  // Taken after Start, so the lines logged for the request do not count as a reaction to the
  // answer.
  const size_t lines_before = delegate_->log()->lines().size();
  AccessPointGenericResponse response = EdgeAnswer({Edge(V4(127, 0, 0, 9))});
  GetParam().change(response);
  Answer(response);
  EXPECT_TRUE(EdgeList().empty());
  // No timer may be created either, since there is no edge to ping.
  EXPECT_FALSE(delegate_->Call([&] { return UdpConnectionTestPeer::PingTimerRunning(*test_); }));
  const auto lines = delegate_->log()->lines();
  const std::vector<std::string> added(lines.begin() + static_cast<long>(lines_before), lines.end());
  if (GetParam().line == nullptr) {
    EXPECT_TRUE(added.empty());
  } else {
    // Compares the whole list of new lines, so an additional line fails the case just as a missing
    // one does.
    EXPECT_EQ(added, std::vector<std::string>{GetParam().line});
  }
}

// The case name becomes part of the test name, and GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    Answers, UnusableAnswerTest,
    ::testing::Values(
        UnusableAnswerCase{"OtherService", [](AccessPointGenericResponse& r) { r.serviceId = 14; }, nullptr},
        UnusableAnswerCase{"OtherUri", [](AccessPointGenericResponse& r) { r.uri = 11; }, nullptr},
        UnusableAnswerCase{"EmptyPayload", [](AccessPointGenericResponse& r) { r.payload.clear(); }, nullptr},
        UnusableAnswerCase{"ErrorCode",
                           [](AccessPointGenericResponse& r) { r = EdgeAnswer({Edge(V4(127, 0, 0, 9))}, 7); },
                           "[uct] ap failed with code 7"},
        UnusableAnswerCase{"NoAddress", [](AccessPointGenericResponse& r) { r = EdgeAnswer({}); },
                           "[uct] ap return with no address"}),
    [](const auto& info) { return std::string(info.param.name); });

// The edge-allocation answer's own error code decides whether the allocation failed; the result
// code of the access-point answer around it is not read here.
TEST_F(UdpConnectionTestTest, AnswerWithANonZeroResultCodeButNoErrorIsUsed) {
  Start();
  AccessPointGenericResponse response = EdgeAnswer({Edge(V4(127, 0, 0, 9))});
  // Contrast with the ErrorCode case above, where the number is set inside the payload and the
  // answer is refused.
  response.code = 5;
  Answer(response);
  EXPECT_EQ(EdgeList(), (std::vector<std::string>{"127.0.0.9:5888", "127.0.0.9:5888"}));
}

// One answer of a sequence; nat64 says whether it carries the prefix.
struct AnswerStep {
  std::vector<EdgeServiceAddress> edges;
  bool nat64;
};

// The answers go to the same object one after the other, and only the list after the last one is
// compared. This is how a case shows what an earlier answer leaves behind.
struct EdgeListCase {
  const char* name;
  std::vector<AnswerStep> answers;
  std::vector<std::string> expected;
};

class EdgeListTest : public UdpConnectionTestTest, public ::testing::WithParamInterface<EdgeListCase> {};

TEST_P(EdgeListTest, HoldsTheAnsweredAddressesOnTheEdgePort) {
  Start();
  for (const AnswerStep& step : GetParam().answers) {
    AccessPointGenericResponse response = EdgeAnswer(step.edges);
    if (step.nat64) response.nat64Prefix = kNat64Prefix;
    Answer(response);
  }
  EXPECT_EQ(EdgeList(), GetParam().expected);
}

// Without a prefix the adapted address is the address itself, so it stands in the list twice.
INSTANTIATE_TEST_SUITE_P(
    Answers, EdgeListTest,
    ::testing::Values(
        EdgeListCase{"RepeatsAndOddLengthsSkipped",
                     {{{Edge(V4(127, 0, 0, 11)), Edge(V4(127, 0, 0, 12)), Edge(V4(127, 0, 0, 11)),
                        Edge({127, 0, 0, 13, 1})},
                       false}},
                     {"127.0.0.11:5888", "127.0.0.11:5888", "127.0.0.12:5888", "127.0.0.12:5888"}},
        EdgeListCase{"FirstNat64AnswerEmptiesTheList",
                     {{{Edge(V4(127, 0, 0, 10))}, false},
                      {{Edge(V4(127, 0, 0, 11)), Edge(V4(127, 0, 0, 12))}, true}},
                     {"[64:ff9b:1::7f00:b]:5888", "127.0.0.12:5888", "[64:ff9b:1::7f00:c]:5888"}},
        EdgeListCase{"AfterNat64PlainAnswersAddOnlyThePlainAddress",
                     {{{Edge(V4(127, 0, 0, 11))}, true}, {{Edge(V4(127, 0, 0, 12))}, false}},
                     {"[64:ff9b:1::7f00:b]:5888", "127.0.0.12:5888"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpConnectionTestTest, LogsWhereTheAnswerCameFromAndWhatItHeld) {
  Start();
  AccessPointGenericResponse response = EdgeAnswer({Edge(V4(127, 0, 0, 11)), Edge(V4(127, 0, 0, 12))});
  // Accounts for the "/t" in the expected tag; the other log lines checked here carry a plain
  // [uct].
  response.overTcp = true;
  Answer(response);
  // The separator follows every address, including the last, so the expected text ends with a
  // comma and a space.
  const std::string expected = "[uct/t] ap " + commons::ip::to_desensitize_string(response.server) +
                               " return with 2 address: " + commons::ip::to_desensitize_string("127.0.0.11") + ", " +
                               commons::ip::to_desensitize_string("127.0.0.12") + ", ";
  EXPECT_EQ(LinesWith(expected), 1u);
}

TEST_F(UdpConnectionTestTest, PingsEachEdgeEntryThreeTimesThenTheNextAndWrapsAround) {
  // Both peers use the same port because the edge list always carries the edge port; only their
  // addresses tell them apart.
  UdpEdgePeer a(UdpConnectionTest::kEdgePort, false);
  UdpEdgePeer b(UdpConnectionTest::kEdgePort, false);
  ASSERT_TRUE(a.ok() && b.ok());
  Start();
  Answer(EdgeAnswer({Edge(a.ip_bytes()), Edge(b.ip_bytes())}));
  // The entries are a, a, b, b (see the edge-list cases). An entry's first ping goes out as
  // soon as its new transport connects, the next two on the ticks, and the fourth tick moves on.
  std::vector<UdpEdgePeer*> targets(6, &a);
  // The index is the sequence number: 0 to 5 go to a, 6 to 11 to b and 12 to a again. Each run of
  // six is two entries with three pings each.
  targets.insert(targets.end(), 6, &b);
  targets.push_back(&a);  // wrapped around
  std::map<UdpEdgePeer*, size_t> received;
  // The sequence number keeps counting across transports, while received counts per peer: number
  // 12 is the seventh datagram at a. Waiting for each ping before the next tick keeps the real
  // sockets in step with the manual timer.
  for (uint16_t seq = 0; seq < targets.size(); ++seq) {
    if (seq > 0) Tick();
    ExpectPing(*targets[seq], ++received[targets[seq]], seq);
  }
  // Thirteen pings at three per entry open five transports: four full entries and the one started
  // by the wrap-around.
  EXPECT_EQ(LinesWith("[uct] connecting to server: "), 5u);
}

TEST_F(UdpConnectionTestTest, LogsThePongOfAnEdgeServer) {
  UdpEdgePeer edge(UdpConnectionTest::kEdgePort, true);
  ASSERT_TRUE(edge.ok());
  Start();
  Answer(EdgeAnswer({Edge(edge.ip_bytes())}));
  // The pong arrives through a real socket at some later time, so the test waits for the line
  // instead of reading the log at once.
  EXPECT_TRUE(delegate_->log()->WaitForLine("[uct] received pong in autofallback tcp mode."));
}

TEST_F(UdpConnectionTestTest, PassesOverAnAddressNoSocketCanBeOpenedFor) {
  UdpEdgePeer edge(UdpConnectionTest::kEdgePort, false);
  ASSERT_TRUE(edge.ok());
  Start();
  // 0.0.0.0 has no text form and so no address family: connecting to it fails at once.
  Answer(EdgeAnswer({Edge(V4(0, 0, 0, 0)), Edge(edge.ip_bytes())}));
  Tick();  // the second entry of 0.0.0.0 fails as well
  Tick();  // the edge server's entry
  // The sequence number is still 0, so the two failed connections used none up.
  ExpectPing(edge, 1, 0);
}

TEST(PPing2ETTest, PacksSequenceTimeAndAHundredAndTwentyLetters) {
  commons::packer out;
  // Two different bytes in each argument make a swapped byte order visible: 0x0102 must come out
  // as 02 01.
  rtc::protocol::PPing2ET(0x0102, 0x0304).pack(out);
  const std::string bytes(reinterpret_cast<const char*>(out.data()), out.length());
  // Expected bytes assembled with Python's struct.pack("<HHHHHH", 132, 1, 113, 0x0102, 0x0304, 120)
  // followed by 120 "a": length, server type, uri, sequence, time and the counted filler.
  const std::string header("\x84\x00\x01\x00\x71\x00\x02\x01\x04\x03\x78\x00", 12);
  EXPECT_EQ(bytes, header + std::string(120, 'a'));
}

TEST_F(UdpConnectionTestTest, InWhiteListModeWaitsUntilDnsIsReadyForTheEdge) {
  UdpEdgePeer edge(UdpConnectionTest::kEdgePort, false);
  ASSERT_TRUE(edge.ok());
  FakeDomainChecker& checker = checker_;
  // Set before Start, so the object is in white-list mode from its construction on.
  delegate_->set_domain_checker(&checker);
  Start();
  Answer(EdgeAnswer({Edge(edge.ip_bytes())}));
  delegate_->Run([&] {
    // The address is reported to the checker once, although an answer without a prefix puts it in
    // the edge list twice.
    EXPECT_EQ(checker.noted, std::vector<std::string>{edge.ip()});
    ASSERT_TRUE(checker.waiting);
    EXPECT_EQ(LinesWith("[uct] blocked by domain check, will continue when DNS is ready"), 1u);
    EXPECT_EQ(LinesWith("[uct] connecting to server: "), 0u);
    auto ready = checker.waiting;  // the checker drops its copy when the test stops waiting
    ready("127.0.0.1");            // another address: still waiting
    EXPECT_EQ(checker.stopped, 0);
    // IsAllowed returns this flag, so it is set before the callback runs; a check made from inside
    // the callback then passes.
    checker.dns_ready = true;
    ready(edge.ip());
    EXPECT_EQ(checker.stopped, 1);
  });
  ExpectPing(edge, 1, 0);
  delegate_->Run([&] {
    // Destroyed here instead of in the fixture so that the Forget call can be observed; the later
    // reset finds null and does nothing.
    test_.reset();
    EXPECT_EQ(checker.forgotten, 1);
  });
}

// The timeout is fired by its interval, so nothing waits for real. The checker never becomes ready
// in this test, which leaves the timeout as the only way forward.
TEST_F(UdpConnectionTestTest, AsksTheAccessPointAgainWhenTheDomainCheckTimesOut) {
  FakeDomainChecker& checker = checker_;
  delegate_->set_domain_checker(&checker);
  Start();
  Answer(EdgeAnswer({Edge(V4(127, 0, 0, 11))}));
  delegate_->Run([&] {
    ASSERT_TRUE(checker.waiting);
    delegate_->Fire(UdpConnectionTest::kDomainCheckTimeoutMs);
    EXPECT_EQ(LinesWith("[uct] domain check timeout, will request ap again"), 1u);
    EXPECT_EQ(checker.stopped, 1);
    // One request from Start and one from the timeout.
    EXPECT_EQ(record_->requests.size(), 2u);
    // The timer went with the timeout.
    delegate_->Fire(UdpConnectionTest::kDomainCheckTimeoutMs);
    EXPECT_EQ(record_->requests.size(), 2u);
  });
}

struct ErrCodeCase {
  int32_t error;
  int expected;
};

TEST(ConvertAPErrCodeTest, MapsAccessPointErrorsToReportCodes) {
  // Covers 0 to 14 without a gap, plus -1 and 1000 on either side, which must give 105 like most
  // of the others. Several inputs share a result, such as 5 and 11 with 101, so the code cannot be
  // mapped back.
  const ErrCodeCase cases[] = {{0, 0},    {1, 105},   {2, 105},   {3, 105},  {4, 105},  {5, 101},
                               {6, 105},  {7, 102},   {8, 105},   {9, 110},  {10, 109}, {11, 101},
                               {12, 110}, {13, 109},  {14, 105},  {-1, 105}, {1000, 105}};
  for (const ErrCodeCase& c : cases) {
    EXPECT_EQ(ConvertAPErrCode(static_cast<access_point::protocol::AccessPointError>(c.error)), c.expected)
        << "error " << c.error;
  }
}

TEST(ConvertToAPEventDataTest, FillsTheEventFromBothAnswers) {
  AccessPointGenericResponse response;
  response.serverType = 3;
  response.code = 7;
  response.overTcp = true;
  response.uri = 2;
  response.serviceId = 14;
  response.wanIp = "203.0.113.5";
  response.embeddedServer = true;
  UniLbsResponse lbs;
  lbs.value1 = 4;
  lbs.value2 = 9;

  rtc::signal::APEventData event;
  // The value before filling, so the 102 below is known to come from the conversion.
  EXPECT_EQ(event.errorCode, -1);
  ConvertToAPEventData(&event, lbs, response);
  // The event keeps the address of the response, not a copy, so the response has to outlive each
  // use of that pointer.
  EXPECT_EQ(event.response, &response);
  // Server type 3 and code 7 give 3 * 10000 + 7.
  EXPECT_EQ(event.responseCode, 30007);
  // Taken from the response code: 7 maps to 102 in the table above, whereas the 4 in lbs.value1
  // would map to 105. That value is only passed on as lbsValue1.
  EXPECT_EQ(event.errorCode, 102);
  EXPECT_EQ(event.linkType, 2);
  EXPECT_EQ(event.uri, 2);
  EXPECT_EQ(event.serviceId, 14u);
  EXPECT_EQ(event.wanIp, "203.0.113.5");
  EXPECT_EQ(event.lbsValue1, 4u);
  EXPECT_EQ(event.lbsValue2, 9u);
  EXPECT_EQ(event.answered, 1);
  EXPECT_EQ(event.serverSource, 1);

  response.overTcp = false;
  response.embeddedServer = false;
  // Fills the same event again, which shows that old values are overwritten: linkType goes from 2
  // to 1 and serverSource from 1 to 2.
  ConvertToAPEventData(&event, lbs, response);
  EXPECT_EQ(event.linkType, 1);
  EXPECT_EQ(event.serverSource, 2);
  ConvertToAPEventData(nullptr, lbs, response);  // nothing to fill
}

}  // namespace
}  // namespace quaro::transport::test
