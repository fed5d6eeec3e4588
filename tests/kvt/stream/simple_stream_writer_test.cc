/*
 * Drives the simple writer through a real StreamBase, with a fake session visitor that records
 * written frames and a virtual loop that supplies the time. A test sends data, then plays the
 * session by acknowledging frames, reporting them lost, or refusing writes through write_result,
 * and inspects what was written next. The main subjects are how the stream header travels until it
 * is acknowledged, how lost frames are resent, and how the cache is limited and cleaned. Tests
 * about plain frames first send a small message and call AckAll(), because until then the header
 * is still pending.
 */
#include "kvt/stream/simple_stream_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/stream/default_stream_serializer.h"
#include "kvt/stream/stream_base.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {

// Reads the writer's private erase timing. It stands outside the unnamed namespace because a
// friend declaration in the writer's header could not name it there.
class SimpleStreamWriterPeer {
 public:
  static time::Time::Delta erase_interval(const SimpleStreamWriter* writer) { return writer->erase_interval_; }
  static time::Time last_erase_time(const SimpleStreamWriter* writer) { return writer->last_erase_time_; }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;

class SimpleStreamWriterTest : public ::testing::Test {
 protected:
  // The stream is held by a raw pointer and ended through Destroy(). This runs before the members
  // are destroyed, so the visitor and the clock the stream was given still exist.
  ~SimpleStreamWriterTest() override {
    if (stream_ != nullptr) stream_->Destroy();
  }

  // An outgoing stream with meta "m" and a simple writer whose cache holds up to 1 MiB.
  void MakeStream(bool flow_control = false, std::optional<uint32_t> max_buffer = 1u << 20) {
    StreamBase::StreamConfig config;
    config.writer = StreamBase::StreamConfig::WriterConfig{};
    config.writer->max_buffer_size = max_buffer;
    if (flow_control) config.flow_control = StreamBase::StreamConfig::FlowControlConfig{32768, 32768, 1 << 24, false};
    stream_ = new StreamBase(5, &visitor_, std::make_unique<DefaultStreamSerializer>(false), 0, {'m'},
                             loop_.clock(), config);
  }
  // The cast is unchecked and holds only because MakeStream() configures a plain writer.
  SimpleStreamWriter* writer() const { return static_cast<SimpleStreamWriter*>(stream_->writer()); }
  // Sizes here are data bytes only; the payload that reaches the session is 2 bytes longer for the
  // stream header, so Send(30) queues 32.
  StreamWriteResult Send(size_t bytes, uint8_t flags = 0) {
    return stream_->SendStreamData(CountingSpan(bytes), flags, kLowestPriority, 0);
  }
  // Acknowledges every frame written so far.
  void AckAll() {
    // A copy is used because an acknowledgement can make the stream write again, which would grow
    // visitor_.written while the list is being handled.
    std::vector<StreamFrame> frames = visitor_.written;
    SessionAck(stream_, &frames, loop_.Now());
  }
  static bool HasHeader(const StreamFrame& frame) { return !frame.opt().empty() && !frame.meta().empty(); }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  StreamBase* stream_ = nullptr;
};

TEST_F(SimpleStreamWriterTest, FirstMessageCarriesTheStreamHeaderWhenItFits) {
  MakeStream();
  ASSERT_EQ(Send(100).code(), WriteResult::kOk);
  ASSERT_EQ(visitor_.written.size(), 1u);
  const StreamFrame& frame = visitor_.written[0];
  EXPECT_TRUE(HasHeader(frame));
  EXPECT_EQ(frame.payload_size(), 102u);  // the 2-byte stream header and the data
  EXPECT_EQ(frame.ctx(), 0u);
  EXPECT_EQ(writer()->GetReservedFrameSize(), 5u);  // option block 1 + 2, meta block 1 + 1
  EXPECT_EQ(writer()->first_write_time(), loop_.Now());
}

TEST_F(SimpleStreamWriterTest, MessageTooLargeForTheHeaderIsPrecededByAHeaderOnlyFrame) {
  MakeStream();
  visitor_.max_frame_size = 1200;
  ASSERT_EQ(Send(1194).code(), WriteResult::kOk);  // 1196 + 5 header bytes > 1200
  ASSERT_EQ(visitor_.written.size(), 1u);
  EXPECT_TRUE(HasHeader(visitor_.written[0]));
  EXPECT_EQ(visitor_.written[0].payload_size(), 0u);
  // The header alone went out during Send(), so the large message still waits and this second call
  // writes it plain. The result counts the whole frame: 6 bytes of framing plus 1196 of payload,
  // 1202 in total.
  EXPECT_EQ(writer()->WriteHeadingFrame(), 6u + 1196u);
  ASSERT_EQ(visitor_.written.size(), 2u);
  EXPECT_FALSE(HasHeader(visitor_.written[1]));
  EXPECT_EQ(visitor_.written[1].payload_size(), 1196u);
}

TEST_F(SimpleStreamWriterTest, NeverMoreThanFiveHeaderOnlyFramesOutstanding) {
  MakeStream();
  // Sends the header without any data, so it counts as the first of the five. The loop then makes
  // 20 attempts 60 ms apart with no acknowledgement, and only four of them may add a frame.
  ASSERT_TRUE(stream_->NotifyRemoteInstantly());
  for (int i = 0; i < 20; ++i) {
    loop_.AdvanceBy(Delta::FromMilliseconds(60));
    writer()->WriteHeadingFrame();
  }
  EXPECT_EQ(visitor_.written.size(), 5u);
  for (const StreamFrame& frame : visitor_.written) EXPECT_TRUE(HasHeader(frame));
}

TEST_F(SimpleStreamWriterTest, LostHeaderFrameLetsTheHeaderGoOutAgainAtOnce) {
  MakeStream();
  ASSERT_TRUE(stream_->NotifyRemoteInstantly());
  ASSERT_EQ(visitor_.written.size(), 1u);
  writer()->WriteHeadingFrame();
  EXPECT_EQ(visitor_.written.size(), 1u);  // too soon after the first
  // Reporting the loss is enough: the second header frame appears with no time passing and no
  // further call to the writer, so a loss lifts the spacing that blocked the call above.
  SessionLoss(stream_, {visitor_.written[0]});
  ASSERT_EQ(visitor_.written.size(), 2u);
  EXPECT_TRUE(HasHeader(visitor_.written[1]));
}

TEST_F(SimpleStreamWriterTest, NothingIsWrittenBeforeTheFirstMessage) {
  MakeStream();
  // The priority output is optional; null only asks whether there is something to write.
  EXPECT_FALSE(writer()->WillingToWrite(nullptr));
  EXPECT_EQ(writer()->WriteHeadingFrame(), 0u);
  EXPECT_TRUE(visitor_.written.empty());
}

TEST_F(SimpleStreamWriterTest, FramesAfterTheHeaderAckGoOutPlainAndDirectly) {
  MakeStream();
  Send(10);
  AckAll();
  // Once the header is acknowledged no room is reserved for it, so the next frame has its full
  // size for data and is written within the Send() call itself.
  EXPECT_FALSE(writer()->header_pending());
  EXPECT_EQ(writer()->GetReservedFrameSize(), 0u);
  Send(20, StreamInterface::kSendPush);
  ASSERT_EQ(visitor_.written.size(), 2u);
  EXPECT_FALSE(HasHeader(visitor_.written[1]));
  EXPECT_TRUE(visitor_.written[1].push());
  EXPECT_EQ(visitor_.written[1].ctx(), 1u);
}

TEST_F(SimpleStreamWriterTest, PendingSessionKeepsTheFrameQueuedUntilItCanWrite) {
  MakeStream();
  Send(10);
  AckAll();
  visitor_.write_result = WriteResult::kPending;
  // The result tells whether the cache took the data, not whether the session wrote it. A pending
  // session therefore still gives kOk with all 30 bytes accepted, and the stream is marked ready
  // so that a later OnCanWrite() sends the frame.
  const StreamWriteResult result = Send(30);
  EXPECT_EQ(result.code(), WriteResult::kOk);
  EXPECT_EQ(result.accepted_bytes(), 30u);
  EXPECT_EQ(visitor_.written.size(), 1u);
  ASSERT_FALSE(visitor_.ready_marks.empty());
  EXPECT_EQ(visitor_.ready_marks.back(), 0u);
  EXPECT_EQ(writer()->GetQueueingBytes(), 32u);

  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  ASSERT_EQ(visitor_.written.size(), 2u);
  EXPECT_EQ(visitor_.written[1].payload_size(), 32u);
  EXPECT_EQ(writer()->GetQueueingBytes(), 0u);
}

TEST_F(SimpleStreamWriterTest, RefusedHeaderFrameLeavesNoHeaderOnTheNextPlainFrame) {
  MakeStream();
  ASSERT_EQ(Send(1194).code(), WriteResult::kOk);  // too large to carry the header: header alone first
  ASSERT_EQ(writer()->WriteHeadingFrame(), 6u + 1196u);
  ASSERT_EQ(visitor_.written.size(), 2u);

  // The next message fits with the header, but the session refuses that header frame.
  visitor_.write_result = WriteResult::kPending;
  ASSERT_EQ(Send(10).code(), WriteResult::kOk);
  ASSERT_EQ(visitor_.written.size(), 2u);

  // The large frame is lost and queued ahead of it; it cannot carry the header and a header
  // went out less than half an RTT ago, so it goes out plain, within the frame size limit.
  SessionLoss(stream_, {visitor_.written[1]});
  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  ASSERT_EQ(visitor_.written.size(), 3u);
  const StreamFrame& resent = visitor_.written[2];
  EXPECT_EQ(resent.ctx(), 0u);
  // The refused attempt had prepared header blocks for the small message. If they stayed behind,
  // this frame would carry 5 more bytes and grow from 1202 to 1207.
  EXPECT_TRUE(resent.opt().empty());
  EXPECT_TRUE(resent.meta().empty());
  EXPECT_EQ(resent.SerializedSize(), 6u + 1196u);

  // The small message then goes out with the header.
  writer()->WriteHeadingFrame();
  ASSERT_EQ(visitor_.written.size(), 4u);
  EXPECT_EQ(visitor_.written[3].ctx(), 1u);
  EXPECT_TRUE(HasHeader(visitor_.written[3]));
}

TEST_F(SimpleStreamWriterTest, LostFrameIsResentWithTheRetransmissionMarkUntilRetriesRunOut) {
  MakeStream();
  stream_->SetMaxRetryTimes(1, Source::kSelf);  // no effect on a plain stream base
  // One retry is allowed: the first loss causes a resend under the same ctx, the second one gives
  // the frame up and nothing more is written.
  writer()->SetMaxRetryTimes(1);
  Send(10);
  AckAll();
  Send(40);
  ASSERT_EQ(visitor_.written.size(), 2u);
  // Kept by value, since the resend appends to visitor_.written and may move its elements.
  const StreamFrame lost = visitor_.written[1];
  SessionLoss(stream_, {lost});
  ASSERT_EQ(visitor_.written.size(), 3u);
  EXPECT_EQ(visitor_.written[2].ctx(), lost.ctx());
  EXPECT_NE(visitor_.written[2].accounting_flags() & StreamFrame::kRetransmittedFrame, 0);
  SessionLoss(stream_, {visitor_.written[2]});
  EXPECT_EQ(visitor_.written.size(), 3u);
  // The given-up frame leaves the cache at the next housekeeping.
  EXPECT_FALSE(writer()->NothingToWrite());
  // Housekeeping does the erasing, not the loss report, so the cache still counts as holding
  // something until this call.
  writer()->OnTimer(loop_.Now());
  EXPECT_TRUE(writer()->NothingToWrite());
}

TEST_F(SimpleStreamWriterTest, RetransmittedFrameIsNeverHeldBackByFlowControl) {
  MakeStream(/*flow_control=*/true);
  Send(10);
  AckAll();
  // 30 frames of 1100 bytes: the 32768-byte send window stops the writer before the last ones.
  for (int i = 0; i < 30; ++i) Send(1100);
  const size_t written = visitor_.written.size();
  EXPECT_LT(written, 31u);
  EXPECT_FALSE(writer()->WillingToWrite(nullptr));
  // The window is still exhausted here, yet the lost frame goes out at once.
  SessionLoss(stream_, {visitor_.written[1]});
  ASSERT_EQ(visitor_.written.size(), written + 1);
  EXPECT_EQ(visitor_.written.back().ctx(), 1u);
  // A window update lets the rest go out.
  stream_->OnWindowUpdate(1u << 20);
  // 32 is the 31 messages plus the one retransmission.
  EXPECT_EQ(visitor_.written.size(), 32u);
}

TEST_F(SimpleStreamWriterTest, WithoutBufferLimitNoCacheRoomIsReported) {
  MakeStream(false, std::nullopt);
  // An absent limit is reported as zero room, not as a very large number, so a caller cannot read
  // zero as a full cache without knowing that a limit is set.
  EXPECT_EQ(writer()->GetRemainingCacheSize(), 0u);
  EXPECT_EQ(stream_->GetAvailableSendBuffer(), 0u);
}

struct EraseCase {
  int64_t expiration_ms;
  int64_t interval_ms;
};

class SimpleStreamWriterEraseTest : public SimpleStreamWriterTest, public ::testing::WithParamInterface<EraseCase> {};

// Half the expiration is kept between 100 and 1000 ms: 10000 gives 5000 and is cut to 1000, 100
// gives 50 and is raised to 100, and 600 gives 300 unchanged.
TEST_P(SimpleStreamWriterEraseTest, EraseIntervalIsHalfTheExpirationWithinBounds) {
  MakeStream();
  writer()->SetExpiration(Delta::FromMilliseconds(GetParam().expiration_ms));
  EXPECT_EQ(SimpleStreamWriterPeer::erase_interval(writer()), Delta::FromMilliseconds(GetParam().interval_ms));
}

INSTANTIATE_TEST_SUITE_P(Intervals, SimpleStreamWriterEraseTest,
                         ::testing::Values(EraseCase{10000, 1000}, EraseCase{100, 100}, EraseCase{600, 300}));

TEST_F(SimpleStreamWriterTest, TimerErasesAtMostOncePerEraseInterval) {
  MakeStream();
  // An expiration of 100 ms gives an erase interval of 100 ms. The first timer call erases at
  // once, the one at 50 ms is skipped, and the one at exactly 100 ms erases again, so the bound is
  // inclusive.
  writer()->SetExpiration(Delta::FromMilliseconds(100));
  writer()->OnTimer(loop_.Now());
  const Time first = SimpleStreamWriterPeer::last_erase_time(writer());
  EXPECT_EQ(first, loop_.Now());
  loop_.AdvanceBy(Delta::FromMilliseconds(50));
  writer()->OnTimer(loop_.Now());
  EXPECT_EQ(SimpleStreamWriterPeer::last_erase_time(writer()), first);
  loop_.AdvanceBy(Delta::FromMilliseconds(50));
  writer()->OnTimer(loop_.Now());
  EXPECT_EQ(SimpleStreamWriterPeer::last_erase_time(writer()), loop_.Now());
}

TEST_F(SimpleStreamWriterTest, PaddingPacketTakesEachUnacknowledgedFrameOnce) {
  MakeStream();
  Send(10);
  AckAll();
  Send(50, StreamInterface::kSendPush);
  StreamFrame padding(StreamFrame::kPaddingStreamId);
  // The first frame is already acknowledged, so the second is the only candidate. Its ctx, push
  // flag and 52 payload bytes are carried over into the padding frame.
  ASSERT_TRUE(stream_->OnPaddingPacket(&padding, 1000));
  EXPECT_EQ(padding.ctx(), 1u);
  EXPECT_EQ(padding.payload_size(), 52u);
  EXPECT_TRUE(padding.push());
  StreamFrame again(StreamFrame::kPaddingStreamId);
  // The frame is still unacknowledged, but it has been used for padding once and is not offered
  // again.
  EXPECT_FALSE(stream_->OnPaddingPacket(&again, 1000));
}

TEST_F(SimpleStreamWriterTest, CacheLimitRefusesWithNoBuffer) {
  MakeStream(false, 100);
  EXPECT_EQ(Send(60).code(), WriteResult::kOk);
  // 60 + 60 would pass the limit of 100, so the second message is refused. It takes no room: 40
  // bytes remain, just as after the first.
  EXPECT_EQ(Send(60).code(), WriteResult::kNoBuffer);
  EXPECT_EQ(stream_->GetAvailableSendBuffer(), 40u);
}

}  // namespace
}  // namespace quaro::kvt::test
