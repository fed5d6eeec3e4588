/*
 * Tests the stream itself: settings applied locally or sent to the peer, writable and readable
 * callbacks, closing, deletion, and reports to statistics and tracer. Outgoing streams get only a
 * writer and incoming ones only a reader, and the tests play the session through a fake visitor
 * and a virtual loop. Frames written to the visitor are handed back as acknowledgements, while
 * received frames are built by hand and given to the reader. The stream deletes itself after
 * Destroy(), so the fixture follows its life through a flag, which a test must reset before it
 * makes a second stream.
 */
#include "kvt/stream/stream_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/stream/default_stream_serializer.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;
using TriggerMode = StreamInterface::TriggerMode;

// A stream that reports its deletion.
class ObservedStream : public StreamBase {
 public:
  ObservedStream(bool* deleted, uint16_t id, StreamBaseVisitor* visitor, const Clock* clock, StreamConfig config)
      : StreamBase(id, visitor, std::make_unique<DefaultStreamSerializer>(false), 0, {}, clock, std::move(config)),
        deleted_(deleted) {}
  // The flag belongs to the fixture, so it can still be read once the stream is gone.
  ~ObservedStream() override { *deleted_ = true; }

  std::vector<uint8_t> retry_limits;  // every limit the stream applied to itself

 protected:
  // Records the limit after the stream has range-checked it, which is how a test sees the value
  // applied for a remote option.
  void OnSetSelfMaxRetryTimes(uint8_t times) override { retry_limits.push_back(times); }

 private:
  bool* deleted_;
};

// Keeps one entry per report in arrival order, so a test can check refused frames as well as
// accepted ones.
class RecordingStats : public StreamStatsVisitor {
 public:
  void OnFrameReceived(uint32_t, bool accepted) override { received.push_back(accepted); }
  void OnDataAcked(uint32_t context) override { acked_contexts.push_back(context); }
  std::vector<bool> received;
  std::vector<uint32_t> acked_contexts;
};

// Turns each event into text during the call, so nothing depends on how long the slice lives.
// Sent, delivered and read events share one list, which also checks their relative order.
class RecordingTracer : public Tracer {
 public:
  void OnDataSent(uint64_t trace_id, Time, const StreamInterface*, const memory::MemSlice& data) override {
    events.push_back("sent " + std::to_string(trace_id) + " " + TextOf(data));
  }
  void OnDataDelivered(uint64_t, Time, const StreamInterface*, const memory::MemSlice& data) override {
    events.push_back("delivered " + TextOf(data));
  }
  void OnDataRead(uint64_t, Time, const StreamInterface*, const memory::MemSlice& data) override {
    events.push_back("read " + TextOf(data));
  }
  std::vector<std::string> events;
};

class StreamBaseTest : public ::testing::Test {
 protected:
  ~StreamBaseTest() override {
    // A stream that was already deleted must not be touched, hence the flag next to the null
    // check.
    if (stream_ != nullptr && !deleted_) stream_->Destroy();
  }

  // With no reader configured the stream can only send. The buffer limit matters to the writable
  // tests, which use 1000 bytes to get round figures.
  void MakeOutgoing(std::optional<uint16_t> bidirectional_id = std::nullopt, uint32_t max_buffer = 1 << 20) {
    StreamBase::StreamConfig config;
    config.bidirectional_stream_id = bidirectional_id;
    config.writer = StreamBase::StreamConfig::WriterConfig{};
    config.writer->max_buffer_size = max_buffer;
    stream_ = new ObservedStream(&deleted_, 9, &visitor_, loop_.clock(), config);
  }
  void MakeIncoming() {
    StreamBase::StreamConfig config;
    config.reader = StreamBase::StreamConfig::ReaderConfig{};
    stream_ = new ObservedStream(&deleted_, 9, &visitor_, loop_.clock(), config);
  }
  // The priority passed here has no effect on the frames; they take the stream's own.
  StreamWriteResult Send(size_t bytes, uint32_t context = 0) {
    return stream_->SendStreamData(CountingSpan(bytes), 0, kHighestPriority, context);
  }
  // A received frame of sequence |sequence| carrying |text|.
  static StreamFrame Received(uint16_t sequence, const std::string& text) {
    // The payload starts with the sequence number in two bytes, low byte first, followed by the
    // text: Received(7, "a") holds 07 00 61.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(sequence & 0xFF), static_cast<uint8_t>(sequence >> 8)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    StreamFrame frame(9);
    frame.set_payload(memory::MemSlice(memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size())),
                                       static_cast<uint32_t>(bytes.size())));
    return frame;
  }
  void AckAll() {
    // Copied because acknowledging can trigger new writes. The list covers everything written so
    // far, so a second call acknowledges the same frames again.
    std::vector<StreamFrame> frames = visitor_.written;
    SessionAck(stream_, &frames, loop_.Now());
  }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  bool deleted_ = false;
  StreamBase* stream_ = nullptr;
};

TEST_F(StreamBaseTest, RefusesDataWhenDestroyingWithoutWriterOrEmpty) {
  MakeOutgoing();
  // The size checks come before the cache is asked: an empty span is a format error, and 70000
  // bytes are too big although 1 MiB of cache is free.
  EXPECT_EQ(stream_->SendStreamData(memory::MemSliceSpan(), 0, 8, 0).code(), WriteResult::kInvalidFormat);
  EXPECT_EQ(Send(70000).code(), WriteResult::kMsgTooBig);
  // The stream object survives this call with these options and only refuses data, so Destroy() is
  // still needed afterwards.
  stream_->StartDestroying(Source::kSelf, ErrorCode::kNoError, "", DestroyStreamOption{false, false, true});
  EXPECT_EQ(Send(10).code(), WriteResult::kBrokenPipe);
  EXPECT_EQ(stream_->StreamFlowStatus(), kDirectionNone);
  stream_->Destroy();
  // Deleting the first stream set the flag. Without the reset, the fixture would take the second
  // stream for deleted and leak it.
  deleted_ = false;

  MakeIncoming();
  EXPECT_EQ(Send(10).code(), WriteResult::kBrokenPipe);
  EXPECT_EQ(stream_->StreamDirection(), kDirectionIncoming);
}

TEST_F(StreamBaseTest, FramesTakeTheStreamPriorityNotTheSendArgument) {
  MakeOutgoing();
  stream_->SetPriority(3, Source::kSelf);
  EXPECT_EQ(visitor_.priorities, std::vector<Priority>{3});
  // A refusing session keeps the frame queued; otherwise it would be written at once and
  // WillingToWrite() would have no frame to report a priority for.
  visitor_.write_result = WriteResult::kPending;
  Send(10);
  // Starts at a value other than 3, so the check passes only if the call fills it in.
  Priority priority = 0;
  ASSERT_TRUE(stream_->writer()->WillingToWrite(&priority));
  EXPECT_EQ(priority, 3);
}

TEST_F(StreamBaseTest, InvalidPriorityIsLoggedAndIgnored) {
  MakeOutgoing();
  LogCapture log;
  stream_->SetPriority(9, Source::kSelf);
  EXPECT_EQ(stream_->priority(), 8);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines()[0].second.find("Invalid priority value: 9 from remote Options."), std::string::npos);

  Options remote;
  remote.SetOption(StreamBase::kOptionPriority, 2);
  stream_->OnRemoteOption(remote);
  EXPECT_EQ(stream_->priority(), 2);
  // The range check has to see the full value. 264 is 0x108, and its low byte 8 is a valid
  // priority, so narrowing first would change the stream from 2 to 8.
  remote.SetOption(StreamBase::kOptionPriority, 264);  // not cut to its low byte (8)
  stream_->OnRemoteOption(remote);
  EXPECT_EQ(stream_->priority(), 2);
  EXPECT_NE(log.lines().back().second.find("Invalid priority value: 264 from remote Options."), std::string::npos);
}

// Settings made for the peer are sent as option frames. Eight calls give six frames, because the
// infinite expiration and the empty FEC parameters send nothing.
TEST_F(StreamBaseTest, PeerSettingsTravelAsStreamOptions) {
  MakeOutgoing();
  stream_->SetPriority(8, Source::kPeer);
  stream_->SetExpiration(Delta::Zero(), Source::kPeer);
  stream_->SetExpiration(Delta::Infinite(), Source::kPeer);
  stream_->SetExpiration(Delta::FromMicroseconds(1500999), Source::kPeer);
  stream_->SetMaxRetryTimes(3, Source::kPeer);
  FecParameters fec;
  fec.group = FecParameters::GroupSettings{5, 1, false};
  EXPECT_TRUE(stream_->SetFecParameters(fec, Source::kPeer));
  EXPECT_FALSE(stream_->SetFecParameters(FecParameters(), Source::kPeer));
  EXPECT_TRUE(stream_->SetFecParametersEx(FecParametersEx{300, 2}, Source::kPeer));

  ASSERT_EQ(visitor_.options_sent.size(), 6u);
  EXPECT_EQ(visitor_.options_sent[0].GetOption(StreamBase::kOptionPriority), 8u);
  EXPECT_EQ(visitor_.options_sent[1].GetOption(StreamBase::kOptionExpiration), 0u);
  // Expiration travels in whole milliseconds, rounded down: 1500999 microseconds become 1500.
  EXPECT_EQ(visitor_.options_sent[2].GetOption(StreamBase::kOptionExpiration), 1500u);
  EXPECT_EQ(visitor_.options_sent[3].GetOption(StreamBase::kOptionMaxRetryTimes), 3u);
  // Both group numbers share one value, the first in the low 16 bits and the second above them: 5
  // + 65536 = 65541.
  EXPECT_EQ(visitor_.options_sent[4].GetOption(StreamBase::kOptionFecParameters), 5u | (1u << 16));
  EXPECT_EQ(visitor_.options_sent[5].GetOption(StreamBase::kOptionFecParametersEx), 0x022Cu);
  EXPECT_EQ(stream_->priority(), 8);
  // A writer without FEC takes no FEC settings.
  EXPECT_FALSE(stream_->SetFecParameters(fec, Source::kSelf));
  EXPECT_EQ(stream_->GetFecRedundancyRatio(), 0u);
}

TEST_F(StreamBaseTest, NegativeExpirationForThePeerSendsAnEmptyOptionFrame) {
  MakeOutgoing();
  stream_->SetExpiration(Delta::FromMilliseconds(-5), Source::kPeer);
  ASSERT_EQ(visitor_.options_sent.size(), 1u);
  // Unlike an infinite expiration, a negative one still produces a frame, but with no option in
  // it.
  EXPECT_EQ(visitor_.options_sent[0].size(), 0u);
}

TEST_F(StreamBaseTest, PeerRetryLimitAboveTheByteRangeMeansNoLimit) {
  MakeOutgoing();
  struct Case {
    uint64_t sent;
    uint8_t applied;
  };
  // Values above 255 are held at 255 rather than cut to their low byte. Cutting would turn 256
  // into 0, no retries at all, and 1000 into 232.
  for (const Case& c : {Case{3, 3}, Case{255, 255}, Case{256, 255}, Case{1000, 255}}) {
    Options remote;
    remote.SetOption(StreamBase::kOptionMaxRetryTimes, c.sent);
    stream_->OnRemoteOption(remote);
    const std::vector<uint8_t>& limits = static_cast<ObservedStream*>(stream_)->retry_limits;
    ASSERT_FALSE(limits.empty()) << c.sent;
    // Compared as int because a uint8_t would be printed as a character when the check fails.
    EXPECT_EQ(static_cast<int>(limits.back()), static_cast<int>(c.applied)) << c.sent;
  }
}

// The callback needs two steps: free room must first fall below the watermark and then rise again.
// With 1000 bytes and a watermark of 100, the first message leaves about half free and arms
// nothing, while the second leaves 50, so its acknowledgement makes the single call.
TEST_F(StreamBaseTest, EdgeTriggeredWritableFiresOnlyAfterTheBufferRanLow) {
  MakeOutgoing(std::nullopt, 1000);
  std::vector<uint32_t> calls;
  stream_->SetOutgoingStreamVisitorWatermark(100);
  stream_->RegisterOutgoingStreamVisitor(OutgoingStreamVisitor{[&](uint32_t n) { calls.push_back(n); }},
                                         TriggerMode::kEdgeTriggered);
  Send(500);
  AckAll();
  EXPECT_TRUE(calls.empty());  // never ran low
  Send(948);                   // 950 of 1000 bytes held: 50 left
  EXPECT_TRUE(calls.empty());
  AckAll();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], 1000u);
  // Nothing ran low since the last call, so repeating the acknowledgement must not fire again.
  AckAll();
  EXPECT_EQ(calls.size(), 1u);
  // Edge triggering is driven by acknowledgements alone and needs no timer.
  EXPECT_EQ(visitor_.timers_created, 0);
}

TEST_F(StreamBaseTest, LevelTriggeredWritableFiresEveryTenMillisecondsWhileAboveWatermark) {
  MakeOutgoing(std::nullopt, 1000);
  int calls = 0;
  stream_->SetOutgoingStreamVisitorWatermark(100);
  stream_->RegisterOutgoingStreamVisitor(OutgoingStreamVisitor{[&](uint32_t) { ++calls; }},
                                         TriggerMode::kLevelTriggered);
  // Level triggering is driven by a timer: 30 ms at one call every 10 ms gives three.
  loop_.AdvanceBy(Delta::FromMilliseconds(30));
  EXPECT_EQ(calls, 3);
  // 950 bytes held leave 50 free, below the watermark of 100, so the timer no longer calls the
  // visitor.
  Send(948);
  loop_.AdvanceBy(Delta::FromMilliseconds(30));
  EXPECT_EQ(calls, 3);
  // An empty visitor unregisters the current one. It has to happen before the acknowledgement,
  // which frees the buffer and would otherwise let the calls resume.
  stream_->RegisterOutgoingStreamVisitor(OutgoingStreamVisitor(), TriggerMode::kLevelTriggered);
  AckAll();
  loop_.AdvanceBy(Delta::FromMilliseconds(30));
  EXPECT_EQ(calls, 3);
}

TEST_F(StreamBaseTest, LevelTriggeredVisitorReplacingAnEdgeTriggeredOneIsCalledWhileIdle) {
  MakeOutgoing(std::nullopt, 1000);
  int edge_calls = 0;
  int level_calls = 0;
  stream_->RegisterOutgoingStreamVisitor(OutgoingStreamVisitor{[&](uint32_t) { ++edge_calls; }},
                                         TriggerMode::kEdgeTriggered);
  // Replacing the visitor must also start the timer the edge-triggered one did without. The old
  // visitor is dropped and receives no calls.
  stream_->RegisterOutgoingStreamVisitor(OutgoingStreamVisitor{[&](uint32_t) { ++level_calls; }},
                                         TriggerMode::kLevelTriggered);
  // Nothing is in flight, so only the stream timer can tell the new visitor it may write.
  loop_.AdvanceBy(Delta::FromMilliseconds(30));
  EXPECT_EQ(level_calls, 3);
  EXPECT_EQ(edge_calls, 0);
}

TEST_F(StreamBaseTest, LocalCloseOfUnpairedHeaderWaitsForTheNextAcknowledgement) {
  MakeOutgoing(/*bidirectional_id=*/4);
  Send(10);
  // The frame with the header is not yet acknowledged, so a local close of a stream with a
  // bidirectional id is held back. The error code and text have to be kept until the
  // acknowledgement, when the session is told.
  stream_->StartDestroying(Source::kSelf, ErrorCode::kReset, "bye", DestroyStreamOption{true, true, false});
  EXPECT_TRUE(visitor_.destroyed.empty());
  AckAll();
  ASSERT_EQ(visitor_.destroyed.size(), 1u);
  EXPECT_EQ(visitor_.destroyed[0].code, ErrorCode::kReset);
  EXPECT_EQ(visitor_.destroyed[0].detail, "bye");
  // After the close is reported the stream is detached from its session, but the object remains
  // and the fixture destroys it.
  EXPECT_EQ(stream_->session_visitor(), nullptr);
}

// Each row changes one condition of the delayed close above: the peer closes instead of this side,
// or there is no bidirectional id. Either change is enough to close without waiting.
struct ImmediateCloseCase {
  const char* name;
  std::optional<uint16_t> bidirectional_id;
  Source source;
};

class StreamBaseImmediateCloseTest : public StreamBaseTest,
                                     public ::testing::WithParamInterface<ImmediateCloseCase> {};

TEST_P(StreamBaseImmediateCloseTest, ClosesAtOnce) {
  MakeOutgoing(GetParam().bidirectional_id);
  // Leaves a frame unacknowledged, so an immediate close cannot be explained by an
  // acknowledgement.
  Send(10);
  stream_->StartDestroying(GetParam().source, ErrorCode::kReset, "", DestroyStreamOption{true, true, false});
  ASSERT_EQ(visitor_.destroyed.size(), 1u);
  EXPECT_EQ(visitor_.destroyed[0].source, GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(Closes, StreamBaseImmediateCloseTest,
                         ::testing::Values(ImmediateCloseCase{"ClosedByPeer", 4, Source::kPeer},
                                           ImmediateCloseCase{"NotBidirectional", std::nullopt, Source::kSelf}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamBaseTest, StreamDestroyedInsideItsCallbackIsDeletedAfterTheCallback) {
  MakeIncoming();
  // Starts as true so that the test fails if the callback never runs.
  bool deleted_in_callback = true;
  stream_->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice&) {
                                           // The reader is still running further up the call
                                           // stack, so Destroy() may only mark the stream here.
                                           // Deletion follows once the callback has returned,
                                           // before OnStreamFrameReceived() is back in the test.
                                           stream_->Destroy();
                                           deleted_in_callback = deleted_;
                                           return true;
                                         }},
                                         TriggerMode::kLevelTriggered);
  stream_->reader()->OnStreamFrameReceived(Received(0, "hi"));
  EXPECT_FALSE(deleted_in_callback);
  EXPECT_TRUE(deleted_);
}

TEST_F(StreamBaseTest, ReceivedFramesAreDeliveredOnceAndReportedToStatistics) {
  MakeIncoming();
  RecordingStats stats;
  stream_->RegisterStatsVisitor(&stats);
  std::vector<std::string> delivered;
  stream_->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice& data) {
                                           delivered.push_back(TextOf(data));
                                           return true;
                                         }},
                                         TriggerMode::kLevelTriggered);
  stream_->reader()->OnStreamFrameReceived(Received(7, "a"));
  stream_->reader()->OnStreamFrameReceived(Received(7, "a"));
  // An older number is accepted if it has not been seen: 5 arrives after 7 and is still delivered,
  // at once and without sorting. Only the second 7 counts as a duplicate.
  stream_->reader()->OnStreamFrameReceived(Received(5, "b"));
  // One byte cannot hold the two-byte sequence number, so the frame is refused and reported as
  // such, and the visitor is not called.
  StreamFrame short_frame(9);
  short_frame.set_payload(memory::MemSlice(memory::MemBuf::Create("x", 1), 1));
  stream_->reader()->OnStreamFrameReceived(short_frame);
  EXPECT_EQ(delivered, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stats.received, (std::vector<bool>{true, false, true, false}));
  std::vector<memory::MemSlice> out;
  // The visitor took both messages by returning true, so nothing is left for a reader that pulls.
  EXPECT_FALSE(stream_->ReadStreamData(&out, 100));
}

TEST_F(StreamBaseTest, TracerSeesDataSentAsOneSliceAndDataDelivered) {
  RecordingTracer tracer;
  MakeOutgoing();
  stream_->set_tracer(&tracer);
  memory::MemSliceSpan data = SpanOf("ab");
  // The message is made of two slices on purpose; the tracer must still see one event with the
  // joined text.
  data.EmplaceBack(SpanOf("cd")[0]);
  stream_->SendStreamData(std::move(data), 0, 8, 0);
  stream_->Destroy();
  deleted_ = false;
  MakeIncoming();
  stream_->set_tracer(&tracer);
  // With a visitor that accepts the data, the message is traced as delivered and no read event
  // follows.
  stream_->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[](const memory::MemSlice&) { return true; }},
                                         TriggerMode::kLevelTriggered);
  stream_->reader()->OnStreamFrameReceived(Received(0, "ef"));
  EXPECT_EQ(tracer.events, (std::vector<std::string>{"sent 77 abcd", "delivered ef"}));
}

TEST_F(StreamBaseTest, FirstHeaderAcknowledgementReportsHandshakeDelays) {
  MakeOutgoing();
  RecordingStats stats;
  stream_->RegisterStatsVisitor(&stats);
  // Holding the first write back separates the two delays: the message waits 30 ms for the
  // session, then 70 ms pass between the write and its acknowledgement.
  visitor_.write_result = WriteResult::kPending;
  Send(10, 42);
  loop_.AdvanceBy(Delta::FromMilliseconds(30));
  visitor_.write_result = WriteResult::kOk;
  stream_->writer()->OnCanWrite();
  loop_.AdvanceBy(Delta::FromMilliseconds(70));
  AckAll();
  EXPECT_TRUE(stream_->first_acked());
  ASSERT_EQ(visitor_.handshakes.size(), 1u);
  // The first value runs from the first write to the acknowledgement, the second from the send
  // call to the first write; their sum is the full 100 ms.
  EXPECT_EQ(visitor_.handshakes[0].first, Delta::FromMilliseconds(70));
  EXPECT_EQ(visitor_.handshakes[0].second, Delta::FromMilliseconds(30));
  // The context given to Send() comes back unchanged when the data is acknowledged, so a caller
  // can match the two.
  EXPECT_EQ(stats.acked_contexts, std::vector<uint32_t>{42});
}

}  // namespace
}  // namespace quaro::kvt::test
