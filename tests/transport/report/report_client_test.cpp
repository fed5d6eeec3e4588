// The report client on a virtual clock, with a recording access point for its edge allocations and
// in-memory transports for its link (the kvt transport the link uses in production cannot be made
// in this build): numbering and caching, allocation and activation, resends in slices,
// acknowledgements, failures, the learnt vid and the quiet-time close.
#include "transport/report/report_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvt/transport/kvt_transport.h"
#include "tests/support/FakeAccessPointManager.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackAccessPointServer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/QuaroLogCapture.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/access_point/access_point_manager.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::report::test {

// Checks how a report client caches, sends and drops packets by playing the access point and the
// edge link around it. A send caches the packet under the next sequence and, with no edge known,
// asks for an allocation; the answer starts a link, its connect sends the cache, and
// acknowledgements empty it. ReportClientTest steps through this by hand on a virtual clock.
// ReportClientLoopbackTest runs the same path through a loopback access point, where the client
// lives on the delegate and tests reach it through Run or Call.
class ReportClientPeer {
 public:
  // Keeps the order of cache_, which the tests read as oldest first.
  static std::vector<uint64_t> Sequences(const ReportClient& client) {
    std::vector<uint64_t> sequences;
    for (const auto& [sequence, packet] : client.cache_) sequences.push_back(sequence);
    return sequences;
  }
  static uint32_t InternalVid(const ReportClient& client) { return client.config_.internalVid; }
};

namespace {

using quaro::test::Packed;
using xq::test::MemoryTransportRecord;

// An allocation answer of the report service naming |servers| (IPv4 texts, port 1) with |vid|.
access_point::AccessPointGenericResponse AllocationAnswer(const std::vector<std::string>& servers,
                                                          const std::string& vid = "") {
  access_point::protocol::UniLbsResponse response;
  response.ticket = "tk";
  // Port 1 is a marker: the link is expected on 8130, which shows that the client does not use the
  // port in the answer.
  for (const std::string& ip : servers) response.servers.push_back({commons::ip::to_vector(ip), 1});
  // The vid travels as text under key 8; without it the answer teaches the client nothing.
  if (!vid.empty()) response.detail[8] = vid;
  access_point::AccessPointGenericResponse answer;
  answer.serviceId = kReportServiceId;
  answer.uri = 2;
  answer.payload = Packed(response);
  return answer;
}

// The sequence field of a sent report packet.
uint32_t SequenceOf(const std::string& bytes) {
  // Offset 4 skips the u16 length and two single bytes, the type and the flag. The client counts
  // in 64 bits, the wire field has 32.
  commons::unpacker in(bytes.data() + 4, 4);
  return in.pop_uint32();
}

uint32_t VidOf(const std::string& bytes) {
  // The vid follows the sequence at 4 and another u32 at 8.
  commons::unpacker in(bytes.data() + 12, 4);
  return in.pop_uint32();
}

std::string Ack(uint32_t sequence) {
  commons::packer out;
  // Uses the same leading layout as a sent packet, so the sequence again lands at offset 4; 41
  // stands where sent packets have their flag, 20.
  out << uint8_t{6} << uint8_t{41} << sequence << uint32_t{0} << uint32_t{0} << uint32_t{0};
  out.pack();
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// The values |from| down or up to |to|, inclusive.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> values;
  if (from <= to) {
    for (uint32_t v = from; v <= to; ++v) values.push_back(v);
  } else {
    // Compares before it decrements, so an unsigned v can count down to 0. Range(2, 0) starts at 3
    // and pushes 2, 1, 0; the next test, 0 > 0, ends the loop.
    for (uint32_t v = from + 1; v-- > to;) values.push_back(v);
  }
  return values;
}

// Keeps events in arrival order across links and allocations, so one list shows the whole history
// of a test.
class RecordingCallback : public ReportClientCallback {
 public:
  void OnNodeAllocated(const std::list<commons::ip::sockaddr_t>& servers) override {
    for (const auto& server : servers) nodes.push_back(commons::ip::to_string(server));
  }
  void OnRemoteConnect(bool connected, const commons::ip::sockaddr_t& remote) override {
    connects.push_back((connected ? "up " : "down ") + commons::ip::to_string(remote));
  }
  void OnPacketRecved(uint64_t sequence) override { acks.push_back(sequence); }
  std::vector<std::string> nodes;
  std::vector<std::string> connects;
  std::vector<uint64_t> acks;
};

class ReportClientTest : public ::testing::Test {
 protected:
  ReportClientTest() {
    helper_.kvt_hook = [this](transport::INetworkTransportObserver* observer, bool, bool,
                              transport::CryptoConfig crypto) -> transport::INetworkTransport* {
      cryptos_.push_back(crypto);
      // A new record for each transport: links_[n] is the n-th connection attempt and stays
      // readable after the client has destroyed its transport.
      links_.push_back(std::make_shared<MemoryTransportRecord>());
      return new xq::test::MemoryTransport(links_.back(), observer);
    };
    config_.token = "test-app";
  }

  // Separate from the constructor so that a test can change config_ first.
  void Make() {
    client_ = std::make_unique<ReportClient>(ReportClientContext{&helper_, config_});
    client_->SetReportCallback(&callback_);
    client_->SetEdgeSni("edge.example");
    client_->Initialize(AllocatorConfig{&ap_, {"test-area", ""}});
  }

  // Returns the client's verdict: false for a refused packet, which is neither cached nor
  // numbered.
  bool Send(size_t payload_size = 10, uint8_t type = 6, uint32_t vid = 0) {
    ReportPacket packet;
    packet.type = type;
    packet.flag = 20;
    packet.vid = vid;
    packet.payload.assign(payload_size, 'p');
    return client_->SendReportPacket(packet);
  }

  // Answers the running allocation with |servers| and connects the link that it starts.
  void AllocateAndConnect(const std::vector<std::string>& servers = {"10.0.0.1"}) {
    ap_.Answer(AllocationAnswer(servers));
    // Guards back() on an empty list. A failed ASSERT leaves this helper but not the test that
    // called it.
    ASSERT_FALSE(links_.empty());
    links_.back()->Connected(true);
  }

  // Cumulative for the link, resends included; at() throws if that link was never made.
  std::vector<uint32_t> SentSequences(size_t link = 0) const {
    std::vector<uint32_t> sequences;
    for (const std::string& bytes : links_.at(link)->sent) sequences.push_back(SequenceOf(bytes));
    return sequences;
  }



  // Declared first, so it is destroyed last and still captures what the client logs while it is
  // being destroyed.
  xq::test::QuaroLogCapture log_;
  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  xq::test::FakeAccessPointManager ap_;
  ReportClientConfig config_;
  RecordingCallback callback_;
  std::vector<std::shared_ptr<MemoryTransportRecord>> links_;
  std::vector<transport::CryptoConfig> cryptos_;
  // Declared last, so it is destroyed first, while the helper, access point, callback and link
  // records it uses still exist.
  std::unique_ptr<ReportClient> client_;
};

TEST_F(ReportClientTest, SequencesStartAtZeroAndRefusedPacketsUseNone) {
  Make();
  EXPECT_FALSE(Send(0));
  // 1300 bytes is the largest payload accepted; 1301 and 0 are refused on either side of it.
  EXPECT_TRUE(Send(1300));
  EXPECT_FALSE(Send(1301));
  EXPECT_TRUE(Send(1));
  EXPECT_EQ(ReportClientPeer::Sequences(*client_), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(client_->CacheListSize(), 2u);
  EXPECT_TRUE(log_.Contains(logging::kError, "[RS]send report with payload size: 1301"));
  EXPECT_TRUE(log_.Contains(logging::kError, "[RS]send report with payload size: 0"));
}

TEST_F(ReportClientTest, CacheKeepsTheNewestPacketsUpToItsLimit) {
  Make();
  // The 1001 packets get sequences 0 to 1000. The limit is 1000, so the last send pushes out
  // sequence 0, although it was never acknowledged.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(Send());
  const std::vector<uint64_t> sequences = ReportClientPeer::Sequences(*client_);
  ASSERT_EQ(sequences.size(), 1000u);
  EXPECT_EQ(sequences.front(), 1u);
  EXPECT_EQ(sequences.back(), 1000u);
}

TEST_F(ReportClientTest, FirstPacketAllocatesAnEdgeAndGoesOutOnceTheLinkConnects) {
  Make();
  EXPECT_TRUE(delegate_->log()->Contains("set specific edge port: 8130"));
  EXPECT_TRUE(ap_.record->requests.empty()) << "Initialize asks nothing yet";
  ASSERT_TRUE(Send());
  ASSERT_EQ(ap_.record->requests.size(), 1u);
  access_point::protocol::UniLbsRequest request;
  const std::string& payload = ap_.record->requests[0].payload;
  commons::unpacker in(payload.data(), payload.size());
  // Skips the length field, which unmarshall does not read.
  in.pop_uint16();
  request.unmarshall(in);
  EXPECT_EQ(request.serviceIds, std::vector<uint32_t>{5});
  EXPECT_EQ(request.token, "test-app");
  // The virtual clock has not moved since the send, so now() still gives the value that went into
  // the id.
  EXPECT_EQ(request.requestId, "report_lbs_" + std::to_string(delegate_->now()));
  EXPECT_EQ(request.requestValue, 0u);

  ap_.Answer(AllocationAnswer({"10.0.0.1"}));
  ASSERT_EQ(links_.size(), 1u);
  EXPECT_EQ(commons::ip::to_string(links_[0]->remote), "10.0.0.1:8130");
  EXPECT_TRUE(cryptos_[0].enable_crypto);
  EXPECT_EQ(cryptos_[0].sni, "edge.example");
  EXPECT_EQ(callback_.nodes, std::vector<std::string>{"10.0.0.1:8130"});
  // Making the link sends nothing; the cache waits for the connect.
  EXPECT_TRUE(links_[0]->sent.empty());
  ASSERT_TRUE(Send());  // waits for the connect
  EXPECT_TRUE(log_.Contains(logging::kVerbose, "[RS]link is activating, wait for connecting, remote: "));

  links_[0]->Connected(true);
  EXPECT_EQ(callback_.connects, std::vector<std::string>{"up 10.0.0.1:8130"});
  EXPECT_EQ(SentSequences(), (std::vector<uint32_t>{0, 1}));
  ASSERT_TRUE(Send());
  EXPECT_EQ(SentSequences(), (std::vector<uint32_t>{0, 1, 2}));

  // Two acknowledgements in one delivery, newest first: both must be split out and handled, and
  // the callback sees them in arrival order.
  links_[0]->Deliver(Ack(1) + Ack(0));
  EXPECT_EQ(ReportClientPeer::Sequences(*client_), std::vector<uint64_t>{2});
  EXPECT_EQ(callback_.acks, (std::vector<uint64_t>{1, 0}));
  // An acknowledgement of a sequence that is not cached still reaches the callback.
  links_[0]->Deliver(Ack(40));
  EXPECT_EQ(callback_.acks.back(), 40u);
  EXPECT_EQ(client_->CacheListSize(), 1u);
}

TEST_F(ReportClientTest, SecondAllocationWhileOneRunsIsSkipped) {
  Make();
  ASSERT_TRUE(Send());
  // The packet is cached all the same; what is skipped is the second request.
  ASSERT_TRUE(Send());
  EXPECT_EQ(ap_.record->requests.size(), 1u);
  EXPECT_TRUE(log_.Contains(logging::kVerbose, "[RS]edge is under requesting now, skipping it"));
  // A fatal allocation error ends the request: the next packet asks again.
  ap_.callback()->OnTimeout();
  EXPECT_TRUE(log_.Contains(logging::kError, "[RS]report server allocate error, Server reached timedout"));
  ASSERT_TRUE(Send());
  EXPECT_EQ(ap_.record->requests.size(), 2u);
}

struct ResendCase {
  const char* name;
  int cached;
  // The first slice goes out at the connect itself, with no time passing. A single slice therefore
  // means that no resend timer is needed.
  std::vector<std::vector<uint32_t>> slices;  // sent at the connect, then after each interval
};

class ReportClientResendTest : public ReportClientTest, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(ReportClientResendTest, CacheIsResentWhenTheLinkConnects) {
  const ResendCase& c = GetParam();
  Make();
  for (int i = 0; i < c.cached; ++i) ASSERT_TRUE(Send());
  AllocateAndConnect();
  std::vector<uint32_t> expected;
  for (size_t slice = 0; slice < c.slices.size(); ++slice) {
    if (slice > 0) delegate_->AdvanceBy(config_.batchResendIntervalMs);
    // The link's record is never cleared, so the expectation grows with it instead of being
    // replaced.
    expected.insert(expected.end(), c.slices[slice].begin(), c.slices[slice].end());
    EXPECT_EQ(SentSequences(), expected) << "slice " << slice;
  }
  // Three further intervals show that the resends have ended and do not start over.
  delegate_->AdvanceBy(config_.batchResendIntervalMs * 3);
  EXPECT_EQ(SentSequences().size(), expected.size());
  // The quit line belongs to the timer, so it must be missing when the whole cache went out at the
  // connect.
  EXPECT_EQ(log_.Contains(logging::kInfo, "[RS]resend timer quit"), c.slices.size() > 1);
}

// A slice holds up to 100 packets. A cache that fits into one goes out oldest first; 250 packets
// go out newest first as 249 to 150, 149 to 50 and 49 to 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ReportClientResendTest,
    ::testing::Values(ResendCase{"HundredAtOnceInOrder", 100, {Range(0, 99)}},
                      ResendCase{"TwoHundredFiftyInSlicesNewestFirst",
                                 250,
                                 {Range(249, 150), Range(149, 50),
                                  Range(49, 0)}}),
    [](const ::testing::TestParamInfo<ResendCase>& info) { return std::string(info.param.name); });

TEST_F(ReportClientTest, SlicesSkipPacketsAcknowledgedMeanwhile) {
  Make();
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(Send());
  AllocateAndConnect();
  EXPECT_EQ(SentSequences().size(), 100u);
  // The connect sent 149 down to 50, so 0 to 39 are acknowledged before their turn. Of the
  // remaining 50 packets just 49 down to 40 are left to send: 100 + 10 = 110, ending with 40.
  for (uint32_t sequence = 0; sequence < 40; ++sequence) links_[0]->Deliver(Ack(sequence));
  delegate_->AdvanceBy(config_.batchResendIntervalMs);
  EXPECT_EQ(SentSequences().size(), 110u);
  EXPECT_EQ(SentSequences().back(), 40u);
  EXPECT_TRUE(log_.Contains(logging::kInfo, "[RS]resend timer quit"));
}

TEST_F(ReportClientTest, QuietLinkIsClosedAfterTheDeactivationInterval) {
  Make();
  ASSERT_TRUE(Send());
  AllocateAndConnect();
  // Unacknowledged packets keep the link.
  delegate_->AdvanceBy(config_.deactivationIntervalMs);
  EXPECT_FALSE(links_[0]->destroyed);
  // Empties the cache, which was all that kept the link open; a full interval later it is closed.
  links_[0]->Deliver(Ack(0));
  delegate_->AdvanceBy(config_.deactivationIntervalMs);
  EXPECT_TRUE(links_[0]->destroyed);
  EXPECT_TRUE(log_.Contains(logging::kInfo, "[RS]deactive report service since no report activity in 120 seconds."));
  // The next packet takes the allocated server again.
  ASSERT_TRUE(Send());
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_EQ(commons::ip::to_string(links_[1]->remote), "10.0.0.1:8130");
  // Still one request: closing for quiet keeps the allocated server, unlike a failure or a network
  // change.
  EXPECT_EQ(ap_.record->requests.size(), 1u);
}

TEST_F(ReportClientTest, StatusLineIsWrittenEveryMinuteWhileActive) {
  Make();
  ASSERT_TRUE(Send());
  // Drops the lines logged so far, so the count below covers the timer's line alone.
  log_.Clear();
  delegate_->AdvanceBy(kReportLogIntervalMs);
  EXPECT_EQ(log_.Count("[RS]report cache list size: 1, remote: "), 1u);
  // The one packet took sequence 0, so the next is 1.
  EXPECT_TRUE(log_.Contains(", next item seq: 1"));
}

TEST_F(ReportClientTest, FailedEdgesAreReportedAndTheNextOneIsTried) {
  Make();
  ASSERT_TRUE(Send());
  ap_.Answer(AllocationAnswer({"10.0.0.1", "10.0.0.2"}));
  ASSERT_EQ(links_.size(), 1u);
  // Moves on to the second server of the same answer without a new allocation.
  links_[0]->Connected(false);
  EXPECT_TRUE(log_.Contains(logging::kWarning, "[RS]connect failure to: "));
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_EQ(commons::ip::to_string(links_[1]->remote), "10.0.0.2:8130");
  links_[1]->Connected(true);
  // The packet was never sent on the failed link, so it is still cached for this one.
  EXPECT_EQ(SentSequences(1), std::vector<uint32_t>{0});
  // Breaks a link that had been up; it counts as a failed edge just like a refused connect.
  links_[1]->Fail(1);
  EXPECT_TRUE(log_.Contains(logging::kWarning, "[RS]connect interrupt to: "));
  EXPECT_EQ(callback_.connects,
            (std::vector<std::string>{"down 10.0.0.1:8130", "up 10.0.0.2:8130", "down 10.0.0.2:8130"}));
  // Both edges failed: a new allocation is asked for.
  EXPECT_EQ(links_.size(), 2u);
  // The new request alone makes no link: links_ stays at 2 until an answer arrives.
  EXPECT_EQ(ap_.record->requests.size(), 2u);
}

TEST_F(ReportClientTest, ConnectTimeLimitCountsAsAFailedEdge) {
  Make();
  ASSERT_TRUE(Send());
  ap_.Answer(AllocationAnswer({"10.0.0.1", "10.0.0.2"}));
  // The link never reports success or failure here; the client's own timer has to give it up.
  delegate_->AdvanceBy(kEdgeLinkConnectionTimeout);
  EXPECT_TRUE(log_.Contains(logging::kWarning, "[RS]connection timeout, remote: "));
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_EQ(commons::ip::to_string(links_[1]->remote), "10.0.0.2:8130");
}

TEST_F(ReportClientTest, InternalVidIsLearntOnceFromTheAllocationAnswer) {
  Make();
  ASSERT_TRUE(Send(10, 6, 0));
  ASSERT_TRUE(Send(10, 6, 5));
  // The answer arrives after both packets were cached, yet it still reaches the first: vid 0 is
  // filled in when the packet is sent, while the explicit 5 is kept.
  ap_.Answer(AllocationAnswer({"10.0.0.1"}, "77"));
  EXPECT_EQ(ReportClientPeer::InternalVid(*client_), 77u);
  EXPECT_TRUE(log_.Contains(logging::kInfo, "[RS]recv response and set internal vid = 77"));
  links_[0]->Connected(true);
  EXPECT_EQ(VidOf(links_[0]->sent.at(0)), 77u);
  EXPECT_EQ(VidOf(links_[0]->sent.at(1)), 5u);

  client_->NetworkChangeEvent();
  // The network change forces a second allocation, whose vid 88 must not replace the 77 already
  // learnt.
  ap_.Answer(AllocationAnswer({"10.0.0.3"}, "88"));
  EXPECT_EQ(ReportClientPeer::InternalVid(*client_), 77u);
}

TEST_F(ReportClientTest, NetworkChangeDropsTheLinkAndAllocatesAgain) {
  Make();
  ASSERT_TRUE(Send());
  AllocateAndConnect({"10.0.0.1"});
  client_->NetworkChangeEvent();
  EXPECT_TRUE(links_[0]->destroyed);
  ASSERT_EQ(ap_.record->requests.size(), 2u);
  // The old server is dropped with the link, so the packet has to wait for this answer.
  ap_.Answer(AllocationAnswer({"10.0.0.4"}));
  ASSERT_EQ(links_.size(), 2u);
  links_[1]->Connected(true);
  EXPECT_EQ(SentSequences(1), std::vector<uint32_t>{0}) << "the unacknowledged packet goes out again";
}

TEST_F(ReportClientTest, UnknownTransportTypeMakesNoLink) {
  config_.transportType = 2;
  Make();
  ASSERT_TRUE(Send());
  ap_.Answer(AllocationAnswer({"10.0.0.1"}));
  EXPECT_TRUE(links_.empty());
  EXPECT_TRUE(log_.Contains(logging::kError, "[RS]activate failed, transport invalid"));
  // The failed activation does not cost the packet: it stays cached.
  EXPECT_EQ(client_->CacheListSize(), 1u);
}

TEST_F(ReportClientTest, DestructionWritesTheStatusLine) {
  Make();
  ASSERT_TRUE(Send());
  log_.Clear();
  // Clearing first proves that the line comes from the destructor, not from the timer.
  client_.reset();
  EXPECT_TRUE(log_.Contains("[RS]report cache list size: 1"));
}

// ---- Over the real access point against a loopback access-point server -------------------------

class ReportClientLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // The access point answers with port 4000, while the link is still expected on 8130.
    AllocateEdge("10.1.2.3", 4000);
    // The client's objects are made on the delegate, where they are also used and destroyed.
    delegate_->Run([this] {
      transport::RegisterKvtTransport();
      helper_ = std::make_unique<transport::NetworkTransportHelper>(delegate_);
      manager_ = access_point::CreateAccessPointManager(delegate_, helper_.get(), nullptr);
      manager_->SetApLinkType(access_point::kLinkUdpTcp);
      manager_->AppendServerList({server_.ip()}, access_point::kRawUdpServer);
      manager_->AppendServerList({server_.ip()}, access_point::kRawTcpServer);
      manager_->CustomizePorts({server_.udpPort()}, access_point::kRawUdpServer);
      manager_->CustomizePorts({server_.tcpPort()}, access_point::kRawTcpServer);
      // Two helpers: helper_ gives the access point real sockets, link_helper_ gives the client
      // links in memory.
      link_helper_ = std::make_unique<xq::test::FakeTransportHelper>(delegate_);
      link_helper_->kvt_hook = [this](transport::INetworkTransportObserver* observer, bool, bool,
                                      transport::CryptoConfig) -> transport::INetworkTransport* {
        // The hook runs on the delegate while the test waits on changed_, so links_ is filled
        // under the lock.
        std::lock_guard<std::mutex> guard(lock_);
        links_.push_back(std::make_shared<MemoryTransportRecord>());
        changed_.notify_all();
        return new xq::test::MemoryTransport(links_.back(), observer);
      };
    });
  }
  // The access point answers report-edge questions with |host|:|port|.
  void AllocateEdge(const std::string& host, uint16_t port) {
    // The script keeps its own copies of host and port, since it runs after this call has
    // returned. A later call replaces it.
    server_.SetScript([host, port](const xq::test::LoopbackAccessPointServer::Request& request) {
      xq::test::LoopbackAccessPointServer::EdgeQuestion question;
      // Tests for an empty list before reading the first question. A question that is not a report
      // allocation gets no answer.
      if (request.questions.empty() ||
          !xq::test::LoopbackAccessPointServer::DecodeEdgeQuestion(request.questions[0].payload, &question) ||
          question.requestId.rfind("report_lbs_", 0) != 0) {
        return xq::test::LoopbackAccessPointServer::Reply::Silent();
      }
      xq::test::LoopbackAccessPointServer::Answer answer;
      answer.serviceId = 5;
      answer.uri = 2;
      // Key 8 carries the vid, as in AllocationAnswer above.
      answer.payload =
          xq::test::LoopbackAccessPointServer::EncodeEdgeAllocationAnswer({{host, port}}, "tk", {{8, "31"}});
      return xq::test::LoopbackAccessPointServer::Reply::With(answer);
    });
  }
  void TearDown() override {
    delegate_->Run([this] {
      // The client goes first because it holds the manager and a helper; the manager goes before
      // the helper it was made with.
      client_.reset();
      manager_.reset();
      helper_.reset();
      link_helper_.reset();
    });
  }

  // A client whose link transports come from |factory|.
  void Make(transport::INetworkTransportHelper* factory) {
    // The closure captures the arguments by reference, so it must have run by the time Run
    // returns.
    delegate_->Run([&] {
      ReportClientConfig config;
      config.token = "test-app";
      client_ = std::make_unique<ReportClient>(ReportClientContext{factory, config});
      client_->Initialize(AllocatorConfig{manager_.get(), {"test-area", ""}});
      ReportPacket packet;
      packet.type = 6;
      packet.flag = 20;
      packet.payload = "envelope";
      // Starts the whole path: without a packet no allocation is asked for.
      client_->SendReportPacket(packet);
    });
  }

  xq::test::QuaroLogCapture log_;
  xq::test::LoopbackAccessPointServer server_;
  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_ =
      std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<transport::NetworkTransportHelper> helper_;
  std::unique_ptr<access_point::IAccessPointManager> manager_;
  std::unique_ptr<xq::test::FakeTransportHelper> link_helper_;
  std::unique_ptr<ReportClient> client_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<MemoryTransportRecord>> links_;
};

TEST_F(ReportClientLoopbackTest, PacketReachesAnEdgeAllocatedOverTheAccessPoint) {
  Make(link_helper_.get());
  {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate covers a link made before the wait begins; ten seconds bound a failing run.
    ASSERT_TRUE(changed_.wait_for(guard, std::chrono::seconds(10), [&] { return !links_.empty(); }));
  }
  // The lock is released by now. Holding it during Run could block the hook, which takes it on the
  // delegate.
  delegate_->Run([&] {
    EXPECT_EQ(commons::ip::to_string(links_[0]->remote), "10.1.2.3:8130");
    links_[0]->Connected(true);
    // Guards the index below; inside a lambda a failed ASSERT leaves only the lambda.
    ASSERT_EQ(links_[0]->sent.size(), 1u);
    const std::string& bytes = links_[0]->sent[0];
    // The header takes 22 bytes and the payload "envelope" 8.
    EXPECT_EQ(bytes.size(), 22u + 8u);
    EXPECT_EQ(SequenceOf(bytes), 0u);
    EXPECT_EQ(VidOf(bytes), 31u) << "the vid of the allocation answer";
    EXPECT_EQ(bytes.substr(22), "envelope");
    links_[0]->Deliver(Ack(0));
    EXPECT_EQ(client_->CacheListSize(), 0u);
  });
}

TEST_F(ReportClientLoopbackTest, WithTheHelpersKvtTransportTheLinkStartsConnecting) {
  // The transport helper makes a real kvt transport: the edge is allocated (a closed loopback
  // port here, so nothing answers), the link starts connecting and the packet stays cached.
  AllocateEdge("127.0.0.1", xq::test::ClosedLoopbackPort());
  // Passes the real helper, so links_ stays empty and progress can be seen in the log alone.
  Make(helper_.get());
  // The allocation runs on the delegate, so the test waits for the line; the one checked next was
  // logged on the way there.
  ASSERT_TRUE(log_.WaitFor("[RS]start connecting to: "));
  EXPECT_TRUE(log_.Contains("[RS]report server allocated: "));
  EXPECT_FALSE(log_.Contains("[RS]activate failed, transport invalid"));
  // Reads the size on the delegate, where the client changes its cache.
  EXPECT_EQ(delegate_->Call([&] { return client_->CacheListSize(); }), 1u);
}

}  // namespace
}  // namespace quaro::report::test
