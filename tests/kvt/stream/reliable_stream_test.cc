/*
 * Exercises ordered, reliable delivery at two levels. The link tests run a sender and a receiver
 * over a simulated link with loss, delay and reordering, and compare the bytes received with the
 * bytes sent. The fixture tests drive one stream against a fake session that records its writes:
 * Received() builds incoming frames with real headers, and SessionAck() feeds acknowledgements
 * back. Time is virtual, so anything that depends on age or delay happens only when a test
 * advances the loop.
 */
#include "kvt/stream/reliable_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvt/stream/default_stream_factory.h"
#include "kvt/stream/default_stream_serializer.h"
#include "kvt/stream/simple_stream_writer.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"
#include "tests/kvt/stream/loopback_session.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;
using TriggerMode = StreamInterface::TriggerMode;

// Registers a callback on |stream| that appends every delivered byte to |received|.
void Collect(StreamBase* stream, std::string* received) {
  // Returning true takes the data from the stream. Only the pointer is captured, so the string
  // must live as long as frames are being delivered.
  stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[received](const memory::MemSlice& data) {
                                          received->append(TextOf(data));
                                          return true;
                                        }},
                                        TriggerMode::kLevelTriggered);
}

// One run over the link; |seed| feeds both the link's generator and the one that makes up the
// messages.
struct LinkCase {
  uint64_t seed;
  double loss_rate;
  int64_t jitter_ms;
  bool coalesce;
};

class ReliableStreamLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ReliableStreamLinkTest, ReliableStreamDeliversInOrderDespiteLossAndReordering) {
  LoopbackLink link(GetParam().seed);
  link.loss_rate = GetParam().loss_rate;
  link.jitter = Delta::FromMilliseconds(GetParam().jitter_ms);
  // Set before any stream is created, since the factory applies its defaults to new streams. Both
  // sessions use this one factory.
  link.factory()->mutable_reliable_defaults()->coalesce_small_writes = GetParam().coalesce;
  std::string received;
  link.b().on_incoming_stream = [&](StreamBase* stream) { Collect(stream, &received); };
  StreamBase* stream = link.a().CreateOutgoingStream(3, 2, {'c', 'h'});
  ASSERT_NE(stream, nullptr);

  std::mt19937 rng(static_cast<uint32_t>(GetParam().seed));
  std::string sent;
  for (int i = 0; i < 150; ++i) {
    std::string message(std::uniform_int_distribution<int>(1, 3000)(rng), '\0');
    // Random bytes make a misplaced or repeated fragment show up in the comparison.
    for (char& c : message) c = static_cast<char>(rng());
    ASSERT_EQ(stream->SendStreamData(SpanOf(message), 0, 4, 0).code(), WriteResult::kOk);
    sent += message;
    // A pause of 0 puts messages back to back, while longer ones let acknowledgements arrive in
    // between.
    link.RunFor(Delta::FromMilliseconds(std::uniform_int_distribution<int>(0, 20)(rng)));
  }
  // With coalescing on, the last small write may still be held back; this sends it without waiting
  // for an acknowledgement.
  stream->Flush();
  link.RunFor(Delta::FromSeconds(30));
  // Comparing sizes first reports a shortfall as two numbers.
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_TRUE(stream->writer()->NothingToWrite());
  EXPECT_EQ(link.a().handshakes, 1);
  // Shows that the lossy cases really went through the resending path, and did not pass because
  // nothing was dropped.
  if (GetParam().loss_rate > 0) {
    int resent = 0;
    for (const StreamFrame& frame : link.a().sent_frames) {
      if (frame.accounting_flags() & StreamFrame::kRetransmittedFrame) ++resent;
    }
    EXPECT_GT(resent, 0);
  }
}

// The first case is the plain path without loss or jitter; the last two turn coalescing on.
INSTANTIATE_TEST_SUITE_P(Links, ReliableStreamLinkTest,
                         ::testing::Values(LinkCase{1, 0.0, 0, false}, LinkCase{2, 0.1, 15, false},
                                           LinkCase{3, 0.3, 40, false}, LinkCase{4, 0.2, 25, true},
                                           LinkCase{5, 0.05, 5, true}));

TEST(ReliableStreamLinkTest, SlowReaderHoldsTheSenderWithinTheFlowControlWindow) {
  LoopbackLink link(7);
  link.jitter = Delta::FromMilliseconds(5);
  StreamBase* receiver = nullptr;
  link.b().on_incoming_stream = [&](StreamBase* stream) {
    receiver = stream;
    // Leaves everything in the stream: the application reads when it likes.
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[](const memory::MemSlice&) { return false; }},
                                          TriggerMode::kEdgeTriggered);
  };
  StreamBase* sender = link.a().CreateOutgoingStream(3, 2);
  std::string sent(200000, 'x');
  // Stepping by 7 gives a pattern that repeats only every 256 bytes, so most shifts of the data
  // would be noticed.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  // The whole text is accepted at once: flow control limits what is sent, not what may be queued.
  ASSERT_EQ(sender->SendStreamData(SpanOf(sent), 0, 4, 0).code(), WriteResult::kOk);
  link.RunFor(Delta::FromSeconds(2));
  ASSERT_NE(receiver, nullptr);
  // Nothing read yet: the sender stopped at the initial window.
  EXPECT_LE(sender->flow_controller()->bytes_sent(), 32768u);
  EXPECT_FALSE(sender->writer()->NothingToWrite());

  std::string received;
  // Each read frees window, and the sender goes on when the update reaches it 20 ms later. At 5000
  // bytes a read this takes at least 40 rounds.
  while (received.size() < sent.size()) {
    std::vector<memory::MemSlice> out;
    if (receiver->ReadStreamData(&out, 5000)) {
      for (const memory::MemSlice& slice : out) received += TextOf(slice);
    }
    link.RunFor(Delta::FromMilliseconds(20));
    // Turns a stalled transfer into a failure instead of an endless loop.
    ASSERT_LT(link.Now().ToMilliseconds(), 1000000 + 120000) << "transfer stalled at " << received.size();
  }
  EXPECT_TRUE(received == sent);
}

// Unit tests of a single stream against a fake session.
// Records, frame by frame, whether the stream accepted what it received.
struct AcceptanceStats : StreamStatsVisitor {
  explicit AcceptanceStats(std::vector<bool>* out) : out(out) {}
  void OnFrameReceived(uint32_t, bool ok) override { out->push_back(ok); }
  std::vector<bool>* out;
};

class ReliableStreamTest : public ::testing::Test {
 protected:
  // |stream_| stays null until Make() or the test itself sets it.
  ~ReliableStreamTest() override {
    if (stream_ != nullptr) stream_->Destroy();
  }
  void Make(Direction direction, ReliableStream::Config config = {}) {
    // Call this once per test: a second call would drop the first stream without destroying it.
    stream_ = new ReliableStream(3, &visitor_, std::make_unique<DefaultStreamSerializer>(true), 2, {},
                                 loop_.clock(), direction, config);
  }
  // A received frame |sequence| at byte |offset| carrying |text|.
  static StreamFrame Received(uint16_t sequence, uint64_t offset, const std::string& text) {
    // With |sequence| 0 the loop below does not run, so |offset| must then be 0 as well.
    DefaultStreamSerializer serializer(true);
    // Walks a serializer to |sequence| and |offset| so that the header is the real one.
    for (uint16_t s = 0; s < sequence; ++s) {
      memory::MemSliceSpan ignored;
      // The first round consumes all |offset| bytes and the others none. For sequence 2 at offset
      // 2, the rounds take 2 and 0 bytes, and the text then gets exactly those two numbers.
      serializer.SerializeTo(CountingSpan(s == 0 ? static_cast<size_t>(offset) : 0), &ignored);
    }
    memory::MemSliceSpan payload;
    serializer.SerializeTo(SpanOf(text), &payload);
    StreamFrame frame(3);
    // The header and the text are joined, because a frame's payload is a single slice.
    frame.set_payload(payload.ToSingleBlock()[0]);
    return frame;
  }
  void Receive(const StreamFrame& frame) { stream_->reader()->OnStreamFrameReceived(frame); }
  ReliableStream* reliable() const { return static_cast<ReliableStream*>(stream_); }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  StreamBase* stream_ = nullptr;
};

TEST_F(ReliableStreamTest, GapIsDeliveredTogetherOnceFilled) {
  Make(kDirectionIncoming);
  std::vector<std::string> deliveries;
  stream_->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice& data) {
                                           deliveries.push_back(TextOf(data));
                                           return true;
                                         }},
                                         TriggerMode::kLevelTriggered);
  Receive(Received(0, 0, "a"));
  // Held back, as sequence 1 is still missing.
  Receive(Received(2, 2, "c"));
  EXPECT_EQ(deliveries, std::vector<std::string>{"a"});
  Receive(Received(1, 1, "b"));
  EXPECT_EQ(deliveries, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reliable()->next_expected_sequence(), 3u);
  // Frame 2 starts at offset 2 and carries one byte, so the highest offset is 3.
  EXPECT_EQ(stream_->flow_controller()->highest_received_offset(), 3u);
}

TEST_F(ReliableStreamTest, DuplicatesOfBufferedOrDeliveredFramesAreNotAccepted) {
  Make(kDirectionIncoming);
  std::vector<bool> accepted;
  AcceptanceStats stats(&accepted);
  stream_->RegisterStatsVisitor(&stats);
  std::string received;
  Collect(stream_, &received);
  Receive(Received(0, 0, "a"));
  Receive(Received(2, 2, "c"));
  Receive(Received(2, 2, "c"));
  Receive(Received(0, 0, "a"));
  // One byte is too short to hold the serializer's header.
  StreamFrame short_frame(3);
  short_frame.set_payload(memory::MemSlice(memory::MemBuf::Create("\x01", 1), 1));
  Receive(short_frame);
  // In order: delivered, buffered, a repeat of the buffered frame, a repeat of the delivered one,
  // and the short frame.
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(received, "a");
}

TEST_F(ReliableStreamTest, PartialReadLeavesTheRestOfTheFrontEntry) {
  Make(kDirectionIncoming);
  const std::string text(250, 'z');
  // With no visitor registered, the data waits in the stream for ReadStreamData().
  Receive(Received(0, 0, text));
  std::vector<memory::MemSlice> out;
  ASSERT_TRUE(stream_->ReadStreamData(&out, 100));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Length(), 100u);
  // The sequence moves on only when the whole entry has been read; 150 of its 250 bytes are still
  // there.
  EXPECT_EQ(reliable()->next_expected_sequence(), 0u);
  out.clear();
  ASSERT_TRUE(stream_->ReadStreamData(&out, 1000));
  EXPECT_EQ(out[0].Length(), 150u);
  EXPECT_EQ(reliable()->next_expected_sequence(), 1u);
  EXPECT_FALSE(stream_->ReadStreamData(&out, 1000));
}

TEST_F(ReliableStreamTest, RefusedDeliveryStaysFirstUntilRead) {
  Make(kDirectionIncoming);
  int calls = 0;
  stream_->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice&) {
                                           ++calls;
                                           return false;
                                         }},
                                         TriggerMode::kEdgeTriggered);
  Receive(Received(0, 0, "a"));
  Receive(Received(1, 1, "b"));
  EXPECT_EQ(calls, 1);  // edge-triggered: no new call while data is left unread
  std::vector<memory::MemSlice> out;
  // Asking for more than is buffered returns what there is, with the refused frame first.
  ASSERT_TRUE(stream_->ReadStreamData(&out, 10));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(TextOf(out[0]) + TextOf(out[1]), "ab");
}

TEST_F(ReliableStreamTest, FrameMoreThanTheWindowAheadReadsAsOldAndIsRefused) {
  Make(kDirectionIncoming);
  std::string received;
  Collect(stream_, &received);
  for (uint16_t s = 0; s < 3; ++s) Receive(Received(s, s, std::string(1, static_cast<char>('a' + s))));
  // Sequences are 16 bits wide, so a distance has to be read as either ahead or behind. With 3
  // expected next, 32770 counts as behind and the frame is refused.
  Receive(Received(static_cast<uint16_t>(3 + 32770), 100, "x"));
  EXPECT_EQ(reliable()->receive_buffer_size(), 0u);
  Receive(Received(static_cast<uint16_t>(3 + 32769), 100, "y"));
  // One number nearer counts as ahead. The size spans from the next expected sequence through the
  // farthest one: 32769 + 1.
  EXPECT_EQ(reliable()->receive_buffer_size(), 32770u);
  EXPECT_EQ(received, "abc");
}

TEST_F(ReliableStreamTest, AFarAheadFrameHoldsOnlyTheFramesThatArrived) {
  Make(kDirectionIncoming);
  std::vector<bool> accepted;
  AcceptanceStats stats(&accepted);
  stream_->RegisterStatsVisitor(&stats);
  std::string received;
  Collect(stream_, &received);
  const StreamFrame far = Received(32767, 100, "z");
  Receive(far);
  Receive(far);
  // The size covers the gap up to the far frame, while the held count below covers just the frames
  // that arrived.
  EXPECT_EQ(reliable()->receive_buffer_size(), 32768u);
  EXPECT_EQ(reliable()->receive_buffer_held(), 1u);
  Receive(Received(5, 5, "f"));
  Receive(Received(5, 5, "f"));
  EXPECT_EQ(reliable()->receive_buffer_held(), 2u);
  // Frame 4 closes the gap before the buffered "f", so six frames are delivered.
  for (uint16_t s = 0; s < 5; ++s) Receive(Received(s, s, std::string(1, static_cast<char>('a' + s))));
  EXPECT_EQ(received, "abcdef");
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, true, false, true, true, true, true, true}));
  EXPECT_EQ(reliable()->next_expected_sequence(), 6u);
  // The six delivered sequences leave the front of the span; the far frame stays held.
  EXPECT_EQ(reliable()->receive_buffer_size(), 32768u - 6);
  EXPECT_EQ(reliable()->receive_buffer_held(), 1u);
}

TEST_F(ReliableStreamTest, CoalescedSmallWritesWaitForDrainOrAge) {
  ReliableStream::Config config;
  config.coalesce_small_writes = true;
  Make(kDirectionOutgoing, config);
  stream_->SendStreamData(SpanOf("first"), 0, 8, 7);  // the writer is empty: goes at once
  ASSERT_EQ(visitor_.written.size(), 1u);
  // The context of 7 given with the write is not carried into the frame.
  EXPECT_EQ(visitor_.written[0].payload().ctx(), 0u);
  for (int i = 0; i < 3; ++i) stream_->SendStreamData(CountingSpan(10), 0, 8, 9);
  EXPECT_EQ(visitor_.written.size(), 1u);
  // Unacknowledged bytes (5) and held bytes (30) both count against the send buffer.
  EXPECT_EQ(stream_->GetAvailableSendBuffer(), ReliableStream::kMaxSendBufferSize - 5 - 30);

  // The writer drains: the held bytes go out as one fragment with context 0.
  std::vector<StreamFrame> first = visitor_.written;
  SessionAck(stream_, &first, loop_.Now());
  ASSERT_EQ(visitor_.written.size(), 2u);
  EXPECT_EQ(visitor_.written[1].payload_size(), 30u + 3u);  // behind a 3-byte stream header
  EXPECT_EQ(visitor_.written[1].payload().ctx(), 0u);

  // With the writer still busy, held bytes go out at an acknowledgement once older than 200 ms.
  stream_->SendStreamData(CountingSpan(2400), 0, 8, 9);  // two full 1190-byte fragments, 20 bytes held
  // 2400 - 2 * 1190 leaves the 20 bytes that stay held.
  ASSERT_EQ(visitor_.written.size(), 4u);
  loop_.AdvanceBy(Delta::FromMilliseconds(150));
  // At 150 ms the held bytes are too young, and two frames are still unacknowledged, so neither
  // reason to send them applies.
  std::vector<StreamFrame> second = {visitor_.written[1]};
  SessionAck(stream_, &second, loop_.Now());
  EXPECT_EQ(visitor_.written.size(), 4u);
  loop_.AdvanceBy(Delta::FromMilliseconds(51));
  // At 150 + 51 = 201 ms the age limit has passed. The second full fragment is still
  // unacknowledged, so it is age and not an empty writer that releases the bytes.
  std::vector<StreamFrame> third = {visitor_.written[2]};
  SessionAck(stream_, &third, loop_.Now());
  ASSERT_EQ(visitor_.written.size(), 5u);
  EXPECT_EQ(visitor_.written[4].payload_size(), 20u + 4u);  // offset 2415 takes a 2-byte VarInt62
}

TEST_F(ReliableStreamTest, MoreHeldWritesThanASpanHoldsAreJoinedNotDropped) {
  ReliableStream::Config config;
  config.coalesce_small_writes = true;
  Make(kDirectionOutgoing, config);
  stream_->SendStreamData(SpanOf("first"), 0, 8, 0);  // the writer is empty: goes at once
  ASSERT_EQ(visitor_.written.size(), 1u);
  // Each write is held as a slice of its own, which makes more slices than one span can take.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(stream_->SendStreamData(CountingSpan(1), 0, 8, 0).code(), WriteResult::kOk);
  std::vector<StreamFrame> first = visitor_.written;
  SessionAck(stream_, &first, loop_.Now());
  // One frame with all 300 bytes shows that the slices were joined and none was lost.
  ASSERT_EQ(visitor_.written.size(), 2u);
  EXPECT_EQ(visitor_.written[1].payload_size(), 300u + 3u);  // behind a 3-byte stream header
}

TEST_F(ReliableStreamTest, AFrameWithNoRoomBesideTheStreamHeaderCarriesDataWithoutIt) {
  Make(kDirectionOutgoing);
  // The room that the stream header takes in a frame until the first acknowledgement.
  const uint32_t reserved = stream_->writer()->GetReservedFrameSize();
  ASSERT_GT(reserved, 0u);
  // The serializer takes 10 bytes of a frame, the unacknowledged stream header |reserved| more.
  visitor_.max_frame_size = 10 + reserved;
  ASSERT_EQ(stream_->SendStreamData(CountingSpan(100), 0, 8, 0).code(), WriteResult::kOk);
  // The limit leaves no byte for data beside the header, so the data has to travel in frames that
  // do without it.
  ASSERT_GT(visitor_.written.size(), 1u);
  uint32_t carried = 0;
  for (const StreamFrame& frame : visitor_.written) {
    EXPECT_LE(frame.SerializedSize() - StreamFrame::kHeaderSize, visitor_.max_frame_size);
    carried += frame.payload_size();
  }
  // At least, not exactly, because payload_size() also counts the serializer's bytes in each
  // frame.
  EXPECT_GE(carried, 100u);
  // A frame the serializer alone fills carries nothing: the write is refused.
  visitor_.max_frame_size = 10;
  EXPECT_EQ(stream_->SendStreamData(CountingSpan(100), 0, 8, 0).code(), WriteResult::kBrokenPipe);
}

TEST_F(ReliableStreamTest, CoalescedWritesReachingAFragmentGoOutFullSized) {
  ReliableStream::Config config;
  config.coalesce_small_writes = true;
  Make(kDirectionOutgoing, config);
  visitor_.max_frame_size = 120;
  // Sent at once because the writer is empty; the writes that follow find it busy and are
  // collected.
  stream_->SendStreamData(SpanOf("x"), 0, 8, 0);
  const size_t before = visitor_.written.size();
  visitor_.write_result = WriteResult::kPending;  // keeps the writer busy
  // 120 bytes in all, more than the 110 that a fragment could hold at most, so a full one is cut
  // before the writer drains.
  for (int i = 0; i < 12; ++i) stream_->SendStreamData(CountingSpan(10), 0, 8, 0);
  visitor_.write_result = WriteResult::kOk;
  stream_->writer()->OnCanWrite();
  // Fragment size: 120 - 10 (serializer) - the header blocks of the unacknowledged stream.
  const uint32_t fragment = 120 - 10 - stream_->writer()->GetReservedFrameSize();
  ASSERT_GT(visitor_.written.size(), before);
  // The last frame written is a full one, less its 3-byte stream header: the remainder is still
  // held back.
  EXPECT_EQ(visitor_.written.back().payload_size() - 3, fragment);
}

struct TruncationCase {
  uint32_t free_bytes;
  uint32_t write;
  WriteResult code;
  uint32_t accepted;
};

class ReliableStreamTruncationTest : public ReliableStreamTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(ReliableStreamTruncationTest, TruncatesToTheFreeBufferWhenEnabled) {
  ReliableStream::Config config;
  config.max_send_buffer_size = 5000;
  Make(kDirectionOutgoing, config);
  stream_->EnablePayloadTruncation(true);
  // Fills the buffer with bytes that are never acknowledged, leaving |free_bytes|. When the whole
  // buffer is to stay free, no empty write is made.
  if (5000 - GetParam().free_bytes > 0) stream_->SendStreamData(CountingSpan(5000 - GetParam().free_bytes), 0, 8, 0);
  const StreamWriteResult result = stream_->SendStreamData(CountingSpan(GetParam().write), 0, 8, 0);
  EXPECT_EQ(result.code(), GetParam().code);
  EXPECT_EQ(result.accepted_bytes(), GetParam().accepted);
}

// Partly free, full and roomy buffers: 1500 bytes are cut to 1000, refused, and taken whole.
INSTANTIATE_TEST_SUITE_P(Truncation, ReliableStreamTruncationTest,
                         ::testing::Values(TruncationCase{1000, 1500, WriteResult::kTruncated, 1000},
                                           TruncationCase{0, 1500, WriteResult::kNoBuffer, 0},
                                           TruncationCase{5000, 1500, WriteResult::kOk, 1500}));

TEST_F(ReliableStreamTest, WithoutTruncationAWriteBeyondTheBufferIsRefusedWhole) {
  ReliableStream::Config config;
  config.max_send_buffer_size = 1000;
  Make(kDirectionOutgoing, config);
  // The 1000 free bytes are not used for a part of the write; the caller has to try again with all
  // of it.
  EXPECT_EQ(stream_->SendStreamData(CountingSpan(1500), 0, 8, 0).code(), WriteResult::kNoBuffer);
  EXPECT_TRUE(visitor_.written.empty());
}

TEST_F(ReliableStreamTest, FirstFramesAreDuplicatedAtMostTwice) {
  Make(kDirectionOutgoing);
  // The request for 5 is cut to 2, and the value in force is returned.
  EXPECT_EQ(stream_->SetFirstFrameDuplicateTimes(5), 2);
  stream_->SendStreamData(CountingSpan(2500), 0, 8, 0);  // three fragments
  stream_->SendStreamData(CountingSpan(10), 0, 8, 0);
  ASSERT_EQ(visitor_.written.size(), 4u);
  EXPECT_EQ(visitor_.written[0].duplicate_count(), 2);
  // Duplication covers the first write to its last fragment, and the second write gets none.
  EXPECT_EQ(visitor_.written[2].duplicate_count(), 2);
  EXPECT_EQ(visitor_.written[3].duplicate_count(), 0);
}

TEST_F(ReliableStreamTest, SequenceWindowRefusesMoreFramesThanThePeerCanOrder) {
  Make(kDirectionOutgoing);
  visitor_.write_result = WriteResult::kPending;  // nothing leaves, nothing is acknowledged
  uint32_t accepted = 0;
  // One-byte writes make the number of frames, not the number of bytes, the limit that is reached.
  while (stream_->SendStreamData(CountingSpan(1), 0, 8, 0).code() == WriteResult::kOk) {
    ++accepted;
    // Ends the loop if the writer never refuses.
    ASSERT_LE(accepted, 40000u);
  }
  EXPECT_EQ(accepted, SimpleStreamWriter::kMaxCachedFrames);
}

TEST_F(ReliableStreamTest, PeerExpirationOptionLeavesReliableFramesForever) {
  Make(kDirectionOutgoing);
  Options options;
  options.SetOption(StreamBase::kOptionExpiration, 250);
  stream_->OnRemoteOption(options);
  // The peer's 250 has no effect: dropping an expired frame would leave a gap that the ordered
  // receiver could not get past.
  EXPECT_TRUE(static_cast<SimpleStreamWriter*>(stream_->writer())->cache()->expiration().IsInfinite());
}

TEST_F(ReliableStreamTest, LocalCloseWithResetEndsAtOnce) {
  Make(kDirectionOutgoing);
  stream_->SendStreamData(CountingSpan(10), 0, 8, 0);
  stream_->StartDestroying(Source::kSelf, ErrorCode::kReset, "", DestroyStreamOption{});
  // The 10 unacknowledged bytes do not delay a reset; the stream is reported destroyed within the
  // call.
  EXPECT_EQ(visitor_.destroyed.size(), 1u);
}

TEST_F(ReliableStreamTest, GracefulCloseWaitsForTheLastAcknowledgement) {
  Make(kDirectionOutgoing);
  stream_->SendStreamData(CountingSpan(10), 0, 8, 0);
  stream_->SendStreamData(CountingSpan(20), 0, 8, 0);
  ASSERT_EQ(visitor_.written.size(), 2u);
  stream_->StartDestroying(Source::kSelf, ErrorCode::kNoError, "", DestroyStreamOption{false, true, false});
  EXPECT_TRUE(visitor_.destroyed.empty());
  // A closing stream takes no new data, otherwise the wait for the last acknowledgement might
  // never end.
  EXPECT_EQ(stream_->SendStreamData(CountingSpan(1), 0, 8, 0).code(), WriteResult::kBrokenPipe);
  std::vector<StreamFrame> first = {visitor_.written[0]};
  // One of the two frames is still unacknowledged, so the stream has to stay.
  SessionAck(stream_, &first, loop_.Now());
  EXPECT_TRUE(visitor_.destroyed.empty());
  std::vector<StreamFrame> second = {visitor_.written[1]};
  SessionAck(stream_, &second, loop_.Now());
  ASSERT_EQ(visitor_.destroyed.size(), 1u);
  EXPECT_EQ(visitor_.destroyed[0].code, ErrorCode::kNoError);
}

// On a coded reliable stream an acknowledgement can release held bytes (older than the coalescing
// delay) while the acknowledged group is being settled: they are coded into a new group at once,
// which may move the writer's group records. The settling goes on safely and everything is sent.
TEST_F(ReliableStreamTest, HeldBytesReleasedByAnAcknowledgementOpenANewGroupSafely) {
  DefaultStreamFactory factory;
  factory.mutable_reliable_defaults()->coalesce_small_writes = true;
  stream_ = factory.CreateStream(3, &visitor_, 6, {}, loop_.clock(), kDirectionOutgoing, 0, std::nullopt);
  ASSERT_NE(stream_, nullptr);
  stream_->SendStreamData(SpanOf("first"), 0, 8, 0);
  // Acknowledging the first message retires the stream header before the groups are counted.
  std::vector<StreamFrame> header_phase = visitor_.written;
  SessionAck(stream_, &header_phase, loop_.Now());
  visitor_.written.clear();

  FecParameters parameters;
  parameters.group = FecParameters::GroupSettings{1, 1, false};  // every frame a group of its own
  ASSERT_TRUE(stream_->SetFecParameters(parameters, Source::kSelf));
  for (int i = 0; i < 3; ++i) stream_->SendStreamData(CountingSpan(100), StreamInterface::kSendPush, 8, 0);
  ASSERT_EQ(visitor_.written.size(), 6u);  // three groups of a source and a repair
  // Sent without the push flag while three groups are unacknowledged, so the four bytes are held.
  stream_->SendStreamData(SpanOf("held"), 0, 8, 0);
  ASSERT_EQ(visitor_.written.size(), 6u);

  loop_.AdvanceBy(Delta::FromMilliseconds(250));
  // A source frame has a ctx and a repair has none. Index 4 is the source of the third group,
  // since each group writes its source first.
  ASSERT_TRUE(visitor_.written[4].ctx());
  std::vector<StreamFrame> last_source = {visitor_.written[4]};
  // The first two groups are still open, so the writer is not empty: the held bytes go because 250
  // ms is past the coalescing delay.
  SessionAck(stream_, &last_source, loop_.Now());
  ASSERT_EQ(visitor_.written.size(), 8u);  // the held bytes went out as a fourth group

  std::vector<StreamFrame> sources;
  for (const StreamFrame& frame : visitor_.written) {
    if (frame.ctx()) sources.push_back(frame);
  }
  // Covers the source at index 4 a second time, and leaves the repairs unacknowledged; the writer
  // must still end up empty.
  SessionAck(stream_, &sources, loop_.Now());
  EXPECT_TRUE(stream_->writer()->NothingToWrite());
}

TEST(FragmentizePayloadTest, CutsAcrossSlicesIntoFullPiecesAndARemainder) {
  memory::MemSliceSpan data;
  for (size_t size : {30u, 250u, 5u, 40u}) {
    memory::MemSliceSpan part = CountingSpan(size);
    // Slices of 30, 250, 5 and 40 bytes make 325 in all, so no cut at a multiple of 100 falls on a
    // slice boundary.
    data.EmplaceBack(part[0]);
  }
  std::vector<MemSliceSpanWithCtx> fragments;
  memory::MemSliceSpan remainder;
  FragmentizePayload(data, 6, 100, &fragments, &remainder);
  // 325 bytes give three pieces of 100 and a remainder of 25, which is returned apart and not as a
  // short fragment.
  ASSERT_EQ(fragments.size(), 3u);
  for (const MemSliceSpanWithCtx& fragment : fragments) {
    EXPECT_EQ(fragment.Total(), 100u);
    EXPECT_EQ(fragment.ctx(), 6u);
  }
  EXPECT_EQ(remainder.Total(), 25u);
  EXPECT_EQ(TruncatePayload(data, 282).Total(), 282u);
  // The first two slices make 280 bytes, so the third is cut to 2 and the fourth is left out.
  EXPECT_EQ(TruncatePayload(data, 282).Count(), 3u);
}

}  // namespace
}  // namespace quaro::kvt::test
