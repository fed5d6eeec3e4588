#include "kvt/network/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/session/session_test_endpoint.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// The engine's reliable stream type.
constexpr uint16_t kReliable = 2;

memory::MemSliceSpan Bytes(const std::string& text) { return memory::MemSliceSpan(text.data(), text.size()); }

// A frame that opens stream |id| as a reliable stream, as part of bidirectional stream
// |bidirectional_id| when one is given.
StreamFrame OpeningFrame(uint16_t id, std::optional<uint16_t> bidirectional_id = std::nullopt) {
  StreamFrame frame(id);
  Options options;
  options.SetOption(StreamBase::kOptionTypeId, kReliable);
  if (bidirectional_id) options.SetOption(StreamBase::kOptionBidirectionalStreamId, *bidirectional_id);
  std::vector<uint8_t> bytes;
  options.SerializeTo(&bytes);
  frame.set_opt(bytes);
  return frame;
}

// The engine's factory, made to refuse incoming streams on demand.
class RefusingStreamFactory : public DefaultStreamFactory {
 public:
  StreamBase* CreateStream(uint16_t stream_id, StreamBaseVisitor* visitor, uint16_t type_id, std::vector<uint8_t> meta,
                           const Clock* clock, Direction direction, uint64_t value,
                           std::optional<uint16_t> bidirectional_stream_id) override {
    if (refuse_incoming && direction == kDirectionIncoming) return nullptr;
    return DefaultStreamFactory::CreateStream(stream_id, visitor, type_id, std::move(meta), clock, direction, value,
                                              bidirectional_stream_id);
  }

  bool refuse_incoming = false;
};

class SessionTest : public testing::Test {
 protected:
  void MakeSessions(const KvtConfig* config = nullptr) {
    client_ = std::make_unique<SessionTestEndpoint>(&platform_, &link_, 0, &factory_, config);
    server_ = std::make_unique<SessionTestEndpoint>(&platform_, &link_, 1, &factory_, config);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }
  Session* client() { return client_->session(); }
  Session* server() { return server_->session(); }

  VirtualEventLoop loop_;
  FakePlatform platform_{&loop_, 3};
  InMemoryLink link_{&loop_, 5};
  RefusingStreamFactory factory_;
  std::unique_ptr<SessionTestEndpoint> client_;
  std::unique_ptr<SessionTestEndpoint> server_;
};

TEST_F(SessionTest, OneWayStreamsCarryDataBothWaysWithIdsOfEachSide) {
  MakeSessions();
  StreamInterface* up = client()->CreateOutgoingStream(kReliable, {}, 0);
  StreamInterface* second = client()->CreateOutgoingStream(kReliable, {}, 0);
  ASSERT_NE(up, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(up->stream_id(), 2);
  EXPECT_EQ(second->stream_id(), 4);
  EXPECT_EQ(client()->GetStream(2), up);
  EXPECT_EQ(up->SendStreamData(Bytes("hello "), 0, 4, 0).code(), WriteResult::kOk);
  EXPECT_EQ(up->SendStreamData(Bytes("server"), 0, 4, 0).code(), WriteResult::kOk);
  StreamInterface* down = server()->CreateOutgoingStream(kReliable, {'m'}, 0);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->stream_id(), 1);
  EXPECT_EQ(down->SendStreamData(Bytes("hi client"), 0, 4, 0).code(), WriteResult::kOk);
  loop_.AdvanceBy(Ms(300));

  EXPECT_TRUE(server_->visitor.Saw("incoming created 2"));
  EXPECT_EQ(server_->visitor.received[2], "hello server");
  EXPECT_EQ(client_->visitor.received[1], "hi client");
  ASSERT_EQ(client_->visitor.incoming.size(), 1u);
  EXPECT_EQ(client_->visitor.incoming[0]->meta(), std::vector<uint8_t>{'m'});
  EXPECT_EQ(client()->QueueingBytes(), 0u);
}

TEST_F(SessionTest, BidirectionalStreamAnswersOnTheSameStream) {
  MakeSessions();
  StreamInterface* local = client()->CreateBidirectionalStream(kReliable, {}, 0);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->StreamDirection(), kDirectionBidirectional);
  std::string answer;
  IncomingStreamVisitor reader;
  reader.on_data = [&](const memory::MemSlice& data) {
    answer.append(reinterpret_cast<const char*>(data.Buffer()->Data() + data.BeginOffset()), data.Length());
    return true;
  };
  local->RegisterIncomingStreamVisitor(std::move(reader), StreamInterface::TriggerMode::kLevelTriggered);
  EXPECT_EQ(local->SendStreamData(Bytes("question"), 0, 4, 0).code(), WriteResult::kOk);
  loop_.AdvanceBy(Ms(300));

  ASSERT_EQ(server_->visitor.bidirectional.size(), 1u);
  StreamInterface* remote = server_->visitor.bidirectional[0];
  EXPECT_EQ(remote->stream_id(), local->stream_id());
  EXPECT_EQ(server_->visitor.received[local->stream_id()], "question");
  EXPECT_EQ(remote->SendStreamData(Bytes("answer"), 0, 4, 0).code(), WriteResult::kOk);
  loop_.AdvanceBy(Ms(300));
  EXPECT_EQ(answer, "answer");

  // Closing both directions here reaches the peer's stream as a close of both of its directions.
  client()->DestroyBidirectionalStream(local->stream_id(), ErrorCode::kNoError, "", kDirectionBidirectional,
                                       DestroyStreamOption{true, false, false});
  loop_.AdvanceBy(Ms(3000));
  EXPECT_EQ(client()->GetStream(2), nullptr);
  EXPECT_TRUE(server_->visitor.Saw("bidirectional closed 2 0"));
}

// The id of a bidirectional stream this side opened is handed back once the peer has closed both
// directions, in either order: a peer that finishes its answer first closes this side's outgoing
// half last.
class BidirectionalIdRetirementTest : public SessionTest, public testing::WithParamInterface<bool> {};

TEST_P(BidirectionalIdRetirementTest, TheIdIsRetiredWhicheverHalfThePeerClosesLast) {
  const bool outgoing_half_last = GetParam();
  MakeSessions();
  StreamInterface* local = client()->CreateBidirectionalStream(kReliable, {}, 0);
  ASSERT_NE(local, nullptr);
  const uint16_t id = local->stream_id();
  ASSERT_EQ(local->SendStreamData(Bytes("question"), 0, 4, 0).code(), WriteResult::kOk);
  loop_.AdvanceBy(Ms(300));
  ASSERT_EQ(server_->visitor.bidirectional.size(), 1u);
  ASSERT_EQ(server_->visitor.bidirectional[0]->SendStreamData(Bytes("answer"), 0, 4, 0).code(), WriteResult::kOk);
  loop_.AdvanceBy(Ms(300));
  const size_t available = SessionPeer::ids(client()).available_count();

  // The peer's directions: its outgoing one is this side's incoming half.
  const Direction first = outgoing_half_last ? kDirectionOutgoing : kDirectionIncoming;
  const Direction last = outgoing_half_last ? kDirectionIncoming : kDirectionOutgoing;
  server()->DestroyBidirectionalStream(id, ErrorCode::kNoError, "", first, DestroyStreamOption{true, true, false});
  loop_.AdvanceBy(Ms(1000));
  server()->DestroyBidirectionalStream(id, ErrorCode::kNoError, "", last, DestroyStreamOption{true, true, false});
  loop_.AdvanceBy(Ms(3000));
  EXPECT_EQ(client()->GetStream(id), nullptr);
  EXPECT_EQ(SessionPeer::closing_outgoing(client()), 0u);
  EXPECT_EQ(SessionPeer::ids(client()).available_count(), available + 1);
}

INSTANTIATE_TEST_SUITE_P(Orders, BidirectionalIdRetirementTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OutgoingHalfLast" : "IncomingHalfLast";
                         });

TEST_F(SessionTest, AStreamClosedByThePeerIsReportedButALocalCloseIsNotReportedAgain) {
  MakeSessions();
  StreamInterface* stream = client()->CreateOutgoingStream(kReliable, {}, 0);
  ASSERT_EQ(stream->SendStreamData(Bytes("data"), 0, 4, 0).code(), WriteResult::kOk);
  loop_.AdvanceBy(Ms(300));
  ASSERT_TRUE(server_->visitor.Saw("incoming created 2"));

  client()->DestroyOutgoingStream(2, ErrorCode::kReset, "done", DestroyStreamOption{true, true, false});
  loop_.AdvanceBy(Ms(500));
  EXPECT_TRUE(server_->visitor.Saw("incoming closed 2 2"));
  EXPECT_TRUE(client_->visitor.events.empty());
  EXPECT_EQ(SessionPeer::closing_outgoing(client()), 0u);
  EXPECT_EQ(client()->GetStream(2), nullptr);

  // Late frames for the id are dropped while it rests; afterwards the id opens a new stream.
  server()->OnStreamFrameReceived(OpeningFrame(2));
  EXPECT_EQ(server_->visitor.incoming.size(), 1u);
  loop_.AdvanceBy(Ms(3000));
  server()->OnStreamFrameReceived(OpeningFrame(2));
  EXPECT_EQ(server_->visitor.incoming.size(), 2u);
}

TEST_F(SessionTest, FramesOfIdsThePeerMayNotOpenAreDroppedAndUnopenedIdsExpire) {
  MakeSessions();
  // A client's own ids are even: the server may not open one.
  client()->OnStreamFrameReceived(OpeningFrame(4));
  EXPECT_TRUE(client_->visitor.incoming.empty());
  // A frame without options waits for its stream's first frame, and fails the session when that
  // never comes.
  client()->OnStreamFrameReceived(StreamFrame(7));
  loop_.AdvanceBy(Ms(4000));
  EXPECT_TRUE(client_->visitor.events.empty());
  loop_.AdvanceBy(Ms(3000));
  EXPECT_TRUE(client_->visitor.Saw("session closed self 4"));
  EXPECT_TRUE(client()->closed());
  EXPECT_EQ(client()->CreateOutgoingStream(kReliable, {}, 0), nullptr);
  loop_.AdvanceBy(Ms(300));
  EXPECT_TRUE(server_->visitor.Saw("session closed peer 4"));
}

// A frame opening stream |id| with |option| set to |value|.
StreamFrame FrameWithOption(uint16_t id, uint64_t option, uint64_t value) {
  StreamFrame frame(id);
  Options options;
  options.SetOption(option, value);
  std::vector<uint8_t> bytes;
  options.SerializeTo(&bytes);
  frame.set_opt(bytes);
  return frame;
}

// One kind of frame a peer may send again and again that the session can only drop with a warning.
struct RepeatedWarningCase {
  const char* warning;
  std::function<void(Session* client, Session* server)> receive;
};

// A peer repeating a frame the session drops does not flood the log: each warning is written at
// most ten times however often it comes.
TEST_F(SessionTest, WarningsAboutDroppedPeerFramesAreLimitedToTenLines) {
  MakeSessions();
  const std::vector<RepeatedWarningCase> cases = {
      {"invalid incoming stream id", [](Session* c, Session*) { c->OnStreamFrameReceived(OpeningFrame(4)); }},
      {"fail to find type id",
       [](Session* c, Session*) {
         c->OnStreamFrameReceived(FrameWithOption(9, StreamBase::kOptionBidirectionalStreamId, 9));
       }},
      {"Fail to create incoming stream id",
       [](Session* c, Session*) { c->OnStreamFrameReceived(FrameWithOption(11, StreamBase::kOptionTypeId, 999)); }},
      {"Fail to find stream for WindowUpdate frame",
       [](Session*, Session* s) {
         s->OnControlFrameReceived(ControlFrame(ControlFrameType::kWindowUpdate, 0, 999, 5));
       }},
      {"Fail to find stream for Blocked frame",
       [](Session*, Session* s) { s->OnControlFrameReceived(ControlFrame(ControlFrameType::kBlocked, 0, 999, 5)); }},
      {"Fail to find stream for Finish frame",
       [](Session*, Session* s) { s->OnControlFrameReceived(ControlFrame(ControlFrameType::kFinish, 0, 999, 5)); }},
      {"Fail to find stream for Options frame",
       [](Session*, Session* s) { s->OnControlFrameReceived(ControlFrame(Options(), 999)); }},
  };
  for (const RepeatedWarningCase& one : cases) {
    LogCapture log;
    for (int i = 0; i < 100; ++i) one.receive(client(), server());
    int written = 0;
    for (const auto& [severity, line] : log.lines()) written += line.find(one.warning) != std::string::npos ? 1 : 0;
    EXPECT_LE(written, 10) << one.warning;
  }
}

TEST_F(SessionTest, CachedFramesAreHandedOverBeforeTheOpeningFrame) {
  MakeSessions();
  client()->OnStreamFrameReceived(StreamFrame(9));
  client()->OnStreamFrameReceived(StreamFrame(9));
  client()->OnStreamFrameReceived(OpeningFrame(9));
  ASSERT_EQ(client_->visitor.incoming.size(), 1u);
  EXPECT_EQ(client_->visitor.incoming[0]->stream_id(), 9);
  // Nothing is left to expire.
  loop_.AdvanceBy(Ms(8000));
  EXPECT_FALSE(client_->visitor.Saw("session closed self 4"));
}

TEST_F(SessionTest, MetaUpTo512BytesIsAccepted) {
  MakeSessions();
  EXPECT_NE(client()->CreateOutgoingStream(kReliable, std::vector<uint8_t>(512, 1), 0), nullptr);
  EXPECT_EQ(client()->CreateOutgoingStream(kReliable, std::vector<uint8_t>(513, 1), 0), nullptr);
  EXPECT_EQ(client()->CreateBidirectionalStream(kReliable, std::vector<uint8_t>(513, 1), 0), nullptr);
  EXPECT_EQ(client()->CreateOutgoingStream(999, {}, 0), nullptr);
  // A refusal by the factory leaves the session able to open streams.
  EXPECT_NE(client()->CreateOutgoingStream(kReliable, {}, 0), nullptr);
}

TEST_F(SessionTest, IdsOfStreamsTheFactoryRefusedAreNeverUsedUp) {
  MakeSessions();
  // More refusals than one side has ids: each refused id is handed out again at once.
  for (int i = 0; i < 30001; ++i) ASSERT_EQ(client()->CreateOutgoingStream(999, {}, 0), nullptr);
  StreamInterface* stream = client()->CreateOutgoingStream(kReliable, {}, 0);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->stream_id(), 2);
}

// Every bidirectional stream the peer opens takes one of this side's ids for its outgoing half.
TEST_F(SessionTest, StreamsThePeerOpensLeaveThisSideIdsOfItsOwn) {
  MakeSessions();
  // A frame of the peer's last stream outruns its opening frame.
  constexpr uint16_t kLast = StreamIdManager::kMaxStreamId;
  client()->OnStreamFrameReceived(StreamFrame(kLast));
  // As many streams as this side has ids, one frame each.
  for (int id = 1; id <= kLast; id += 2) {
    client()->OnStreamFrameReceived(OpeningFrame(static_cast<uint16_t>(id), static_cast<uint16_t>(id)));
  }
  // One more frame sent before the peer hears that its stream was refused.
  client()->OnStreamFrameReceived(StreamFrame(kLast));
  const size_t accepted = client_->visitor.bidirectional.size();
  EXPECT_LT(accepted, static_cast<size_t>(StreamIdManager::kMaxIdsPerSide));
  EXPECT_NE(client()->CreateOutgoingStream(kReliable, {}, 0), nullptr);
  EXPECT_NE(client()->CreateBidirectionalStream(kReliable, {}, 0), nullptr);

  // Only the streams the peer holds count: once they are closed it may open new ones.
  std::vector<uint16_t> ids;
  for (StreamInterface* stream : client_->visitor.bidirectional) ids.push_back(stream->stream_id());
  for (uint16_t id : ids) {
    client()->DestroyBidirectionalStream(id, ErrorCode::kNoError, "", kDirectionBidirectional,
                                         DestroyStreamOption{true, true, false});
  }
  loop_.AdvanceBy(Ms(3000));
  client()->OnStreamFrameReceived(OpeningFrame(kLast - 2, kLast - 2));
  EXPECT_EQ(client_->visitor.bidirectional.size(), accepted + 1);
  // The refused stream's frames were not kept to fail the session.
  loop_.AdvanceBy(Ms(5000));
  EXPECT_FALSE(client()->closed());
}

// One road to a bidirectional stream whose incoming half the factory refuses.
struct RefusedHalfCase {
  const char* name;
  std::function<void(Session* client)> open;
};

// The outgoing half made first is taken out again and its id handed back.
TEST_F(SessionTest, ABidirectionalStreamWithoutItsIncomingHalfLeavesNothingBehind) {
  const RefusedHalfCase cases[] = {
      {"opened here", [](Session* c) { EXPECT_EQ(c->CreateBidirectionalStream(kReliable, {}, 0), nullptr); }},
      {"opened by the peer", [](Session* c) { c->OnStreamFrameReceived(OpeningFrame(1, 1)); }},
  };
  for (const RefusedHalfCase& c : cases) {
    client_.reset();
    server_.reset();
    MakeSessions();
    factory_.refuse_incoming = true;
    c.open(client());
    factory_.refuse_incoming = false;
    EXPECT_EQ(client()->GetStream(2), nullptr) << c.name;
    StreamInterface* stream = client()->CreateOutgoingStream(kReliable, {}, 0);
    ASSERT_NE(stream, nullptr) << c.name;
    EXPECT_EQ(stream->stream_id(), 2) << c.name;
  }
}

TEST_F(SessionTest, PaddingWithoutStreamDataCarriesAFullFillerPayload) {
  MakeSessions();
  StreamFrame frame;
  client()->OnPaddingPacket(&frame, 300);
  EXPECT_EQ(frame.payload_size(), 300u);
}

TEST_F(SessionTest, RefusedWritesKeepTheSessionBlockedUntilItMayWriteAgain) {
  MakeSessions();
  link_.direction(0).blocked = true;
  StreamInterface* stream = client()->CreateOutgoingStream(kReliable, {}, 0);
  const std::string big(200000, 'x');
  stream->SendStreamData(Bytes(big), 0, 4, 0);
  for (int i = 0; i < 50 && !SessionPeer::write_blocked(client()); ++i) loop_.AdvanceBy(Ms(20));
  ASSERT_TRUE(SessionPeer::write_blocked(client()));
  EXPECT_EQ(client()->WriteData(StreamFrame(2)), WriteResult::kPending);
  uint32_t queued = 0;
  client()->OnCanWrite(&queued);
  EXPECT_GT(queued, 0u);
}

struct CloseCase {
  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

  std::string name;
  ErrorCode code;
  int64_t delay_ms;  // negative: the default delay
  bool with_stream;
  // When the peer hears of the close: before the stream's data is all delivered or only after.
  bool closes_at_once;
};

class SessionCloseTest : public SessionTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(SessionCloseTest, ClosesAtOnceOrAfterTheOutgoingStreamsFinished) {
  const CloseCase& c = GetParam();
  MakeSessions();
  link_.direction(0).rate = Bandwidth::FromKBitsPerSecond(800);
  const std::string payload(60000, 'p');
  if (c.with_stream) {
    StreamInterface* stream = client()->CreateOutgoingStream(kReliable, {}, 0);
    ASSERT_EQ(stream->SendStreamData(Bytes(payload), 0, 4, 0).code(), WriteResult::kOk);
  }
  loop_.AdvanceBy(Ms(50));
  client()->CloseSession(c.code, "bye", Ms(c.delay_ms));
  EXPECT_TRUE(client()->closed());
  EXPECT_EQ(client()->CreateOutgoingStream(kReliable, {}, 0), nullptr);
  // Nothing more reaches the closing side's visitor.
  client()->CloseSession(c.code, "again", Ms(c.delay_ms));
  for (int i = 0; i < 400 && !server_->visitor.Saw("session closed peer " + std::to_string(static_cast<int>(c.code)));
       ++i) {
    loop_.AdvanceBy(Ms(10));
  }
  ASSERT_TRUE(server_->visitor.Saw("session closed peer " + std::to_string(static_cast<int>(c.code))));
  const bool all_delivered = server_->visitor.received[2].size() == payload.size();
  if (c.with_stream) {
    EXPECT_EQ(all_delivered, !c.closes_at_once);
  }
  EXPECT_TRUE(client_->visitor.events.empty() ||
              client_->visitor.events == std::vector<std::string>{"outgoing closed 2 5"});
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionCloseTest,
                         testing::Values(CloseCase{"DefaultDelayWaitsForTheStream", ErrorCode::kNoError, -1, true, false},
                                         CloseCase{"ErrorWithDefaultDelayIsInstant", ErrorCode::kReset, -1, true, true},
                                         CloseCase{"ZeroDelayIsInstant", ErrorCode::kNoError, 0, true, true},
                                         CloseCase{"DelayWithoutStreamsIsInstant", ErrorCode::kNoError, 2000, false,
                                                   true}),
                         [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

TEST_F(SessionTest, DestroyDuringADelayedCloseLastsUntilTheCloseIsDone) {
  MakeSessions();
  link_.direction(0).rate = Bandwidth::FromKBitsPerSecond(800);
  StreamInterface* stream = client()->CreateOutgoingStream(kReliable, {}, 0);
  const std::string payload(200000, 'p');
  stream->SendStreamData(Bytes(payload), 0, 4, 0);
  client()->CloseSession(ErrorCode::kNoError, "", Ms(200));
  client()->Destroy();
  client_->ForgetSession();
  loop_.AdvanceBy(Ms(100));
  EXPECT_FALSE(server_->visitor.Saw("session closed peer 0"));
  loop_.AdvanceBy(Ms(400));
  // The alarm closed the connection after 200 ms although the data was not all through.
  EXPECT_TRUE(server_->visitor.Saw("session closed peer 0"));
  EXPECT_LT(server_->visitor.received[2].size(), payload.size());
}

}  // namespace
}  // namespace quaro::kvt::test
