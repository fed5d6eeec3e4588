/*
 * Checks that bypass streams carry each message as a bare payload, with no sequence number or
 * duplicate filter. The writer tests drive a stream against a fake visitor: its write_result
 * decides whether a write goes out or waits, and its written list records what went out, which the
 * tests then acknowledge or report lost by hand. The reader tests feed frames straight into
 * OnStreamFrameReceived and watch the registered callback. The link tests join two sessions over a
 * loopback link, where loss, resending and closing play out in virtual time.
 */
#include "kvt/stream/bypass_stream_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/stream/bypass_stream_reader.h"
#include "kvt/stream/bypass_stream_serializer.h"
#include "kvt/stream/stream_base.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"
#include "tests/kvt/stream/loopback_session.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using TriggerMode = StreamInterface::TriggerMode;

class BypassStreamWriterTest : public ::testing::Test {
 protected:
  BypassStreamWriterTest() {
    StreamBase::StreamConfig config;
    config.writer = StreamBase::StreamConfig::WriterConfig{};
    config.writer->writer_type = StreamBase::WriterType::kBypass;
    stream_ = new StreamBase(7, &visitor_, std::make_unique<BypassStreamSerializer>(), 7, {}, loop_.clock(), config);
  }
  // Destroy() runs in the destructor body, so the visitor and the loop, which the stream points
  // to, are still alive at that point; members are torn down only afterwards.
  ~BypassStreamWriterTest() override { stream_->Destroy(); }
  BypassStreamWriter* writer() const { return static_cast<BypassStreamWriter*>(stream_->writer()); }
  // Every message asks for a push, which gives the check that the written frame has no push flag
  // its meaning.
  void Send(const std::string& text) { stream_->SendStreamData(SpanOf(text), StreamInterface::kSendPush, 8, 5); }
  // Once a frame has been acknowledged, later frames travel without the stream header in opt().
  // The acknowledgement works on a copy of the record, and the record is then cleared, so tests
  // can index written from 0 for their own frames.
  void PassHeaderPhase() {
    Send("hello");
    std::vector<StreamFrame> frames = visitor_.written;
    SessionAck(stream_, &frames, loop_.Now());
    visitor_.written.clear();
  }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  StreamBase* stream_;
};

TEST_F(BypassStreamWriterTest, MessageGoesOutAloneWithoutHeaderPushOrContext) {
  Send("hello");
  ASSERT_EQ(visitor_.written.size(), 1u);
  EXPECT_FALSE(visitor_.written[0].opt().empty());  // the stream header rides along
  EXPECT_EQ(TextOf(visitor_.written[0].payload().ToSingleBlock()[0]), "hello");
  // The first "hello" is still in the record here, so both it and the one sent by this call are
  // acknowledged together.
  PassHeaderPhase();
  Send("world");
  ASSERT_EQ(visitor_.written.size(), 1u);
  const StreamFrame& frame = visitor_.written[0];
  EXPECT_TRUE(frame.opt().empty());
  EXPECT_FALSE(frame.push());
  EXPECT_FALSE(frame.ctx());
  // Five bytes is exactly "world": nothing is put in front of the message.
  EXPECT_EQ(frame.payload_size(), 5u);
  // A frame that was written but not yet acknowledged no longer counts as queued.
  EXPECT_EQ(writer()->GetQueueingBytes(), 0u);
  EXPECT_EQ(stream_->GetAvailableSendBuffer(), BypassStreamWriter::kReportedCacheSize);
}

TEST_F(BypassStreamWriterTest, LostFrameIsResentUpToTheRetryLimitThenGivenUp) {
  PassHeaderPhase();
  writer()->SetMaxRetryTimes(2);
  Send("data");
  ASSERT_EQ(visitor_.written.size(), 1u);
  EXPECT_EQ(writer()->frames_in_flight(), 1u);
  // Each round loses the newest copy. With a limit of 2, the first two losses each cause a resend
  // and the third causes none, so 1 + 2 = 3 frames are written.
  for (int loss = 0; loss < 3; ++loss) SessionLoss(stream_, {visitor_.written.back()});
  ASSERT_EQ(visitor_.written.size(), 3u);  // sent three times in all
  // A resent frame carries its retry number as context, 1 and then 2, while a first transmission
  // carries none.
  EXPECT_EQ(visitor_.written[1].ctx(), 1u);
  EXPECT_EQ(visitor_.written[2].ctx(), 2u);
  EXPECT_NE(visitor_.written[2].accounting_flags() & StreamFrame::kRetransmittedFrame, 0);
  // Giving up also removes the message from the in-flight count; otherwise the writer would never
  // report that it has nothing to write.
  EXPECT_EQ(writer()->frames_in_flight(), 0u);
  EXPECT_TRUE(writer()->NothingToWrite());
}

TEST_F(BypassStreamWriterTest, ResentFramesGoBeforeNewOnes) {
  PassHeaderPhase();
  Send("one");
  // Taken by value, because later writes append to the vector and could leave a reference
  // dangling.
  const StreamFrame lost = visitor_.written.back();
  visitor_.write_result = WriteResult::kPending;
  Send("two");
  SessionLoss(stream_, {lost});
  // "two" was never written and "one" waits for its resend: 3 + 3 bytes.
  EXPECT_EQ(writer()->GetQueueingBytes(), 6u);
  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  writer()->WriteHeadingFrame();
  ASSERT_EQ(visitor_.written.size(), 3u);
  EXPECT_EQ(TextOf(visitor_.written[1].payload()[0]), "one");
  EXPECT_EQ(TextOf(visitor_.written[2].payload()[0]), "two");
  EXPECT_EQ(writer()->GetQueueingBytes(), 0u);
}

// The writer never refuses data: however many messages wait for a blocked session, every one of
// them stays in flight until it is acknowledged.
TEST_F(BypassStreamWriterTest, EveryMessageQueuedWhileBlockedStaysInFlight) {
  PassHeaderPhase();
  visitor_.write_result = WriteResult::kPending;
  // One more than the largest 16-bit value: a count or key of that width would wrap to 0 and
  // messages would collide.
  constexpr uint32_t kMessages = 65536;
  for (uint32_t i = 0; i < kMessages; ++i) Send("m");
  EXPECT_EQ(writer()->frames_in_flight(), kMessages);
  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  // WriteHeadingFrame returns 0 once no queued frame is left to write, which ends the loop.
  while (writer()->WriteHeadingFrame() != 0) {
  }
  EXPECT_EQ(writer()->GetQueueingBytes(), 0u);
  EXPECT_FALSE(writer()->NothingToWrite());  // written, none acknowledged
}

TEST(BypassStreamReaderTest, DeliversEveryPayloadEvenTwice) {
  VirtualEventLoop loop;
  FakeStreamBaseVisitor visitor(&loop);
  StreamBase::StreamConfig config;
  config.reader = StreamBase::StreamConfig::ReaderConfig{StreamBase::WriterType::kBypass};
  StreamBase* stream = new StreamBase(7, &visitor, std::make_unique<BypassStreamSerializer>(), 7, {}, loop.clock(), config);
  std::vector<std::string> received;
  stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice& data) {
                                          received.push_back(TextOf(data));
                                          return true;
                                        }},
                                        TriggerMode::kLevelTriggered);
  StreamFrame frame(7);
  frame.set_payload(SpanOf("same")[0]);
  stream->reader()->OnStreamFrameReceived(frame);
  stream->reader()->OnStreamFrameReceived(frame);
  // A frame without payload does not reach the callback, so only the two copies of "same" are
  // expected.
  stream->reader()->OnStreamFrameReceived(StreamFrame(7));
  EXPECT_EQ(received, (std::vector<std::string>{"same", "same"}));
  stream->Destroy();
}

// A bypass stream that records its deletion.
class FlaggedBypassStream : public StreamBase {
 public:
  // The flag behind the pointer must outlive the stream, since the destructor writes to it.
  FlaggedBypassStream(bool* deleted, VirtualEventLoop* loop, StreamBaseVisitor* visitor, StreamConfig config)
      : StreamBase(7, visitor, std::make_unique<BypassStreamSerializer>(), 7, {}, loop->clock(), std::move(config)),
        deleted_(deleted) {}
  ~FlaggedBypassStream() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

TEST(BypassStreamReaderTest, AStreamItsCallbackDestroysIsDeletedOnlyAfterTheDelivery) {
  VirtualEventLoop loop;
  FakeStreamBaseVisitor visitor(&loop);
  StreamBase::StreamConfig config;
  config.reader = StreamBase::StreamConfig::ReaderConfig{StreamBase::WriterType::kBypass};
  bool deleted = false;
  StreamBase* stream = new FlaggedBypassStream(&deleted, &loop, &visitor, config);
  // Starts as true so that the test also fails if the callback never runs.
  bool deleted_in_callback = true;
  stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice&) {
                                          // Destroys the stream while its reader is still
                                          // delivering. Deletion has to wait until the callback
                                          // returns, or the reader would go on running on freed
                                          // memory; it has happened by the time
                                          // OnStreamFrameReceived returns.
                                          stream->Destroy();
                                          deleted_in_callback = deleted;
                                          return true;
                                        }},
                                        TriggerMode::kLevelTriggered);
  StreamFrame frame(7);
  frame.set_payload(SpanOf("last")[0]);
  stream->reader()->OnStreamFrameReceived(frame);
  EXPECT_FALSE(deleted_in_callback);
  EXPECT_TRUE(deleted);
}

TEST(BypassStreamLinkTest, BypassStreamCarriesMessagesOverALossyLink) {
  LoopbackLink link(21);
  link.loss_rate = 0.2;
  std::vector<std::string> received;
  link.b().on_incoming_stream = [&](StreamBase* stream) {
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice& data) {
                                            received.push_back(TextOf(data));
                                            return true;
                                          }},
                                          TriggerMode::kLevelTriggered);
  };
  StreamBase* stream = link.a().CreateOutgoingStream(9, 7);
  ASSERT_NE(stream, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back("message " + std::to_string(i));
    stream->SendStreamData(SpanOf(sent.back()), 0, 8, 0);
    link.RunFor(Delta::FromMilliseconds(5));
  }
  link.RunFor(Delta::FromSeconds(3));
  // Resends can change the order and the reader passes on duplicates, so both lists are compared
  // as sorted text, with repeats removed from the received one.
  std::sort(received.begin(), received.end());
  received.erase(std::unique(received.begin(), received.end()), received.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(stream->writer()->NothingToWrite());
}

// Messages dropped by Clear while the session was blocked will never be sent: a graceful close
// that follows still ends.
TEST(BypassStreamLinkTest, AGracefulCloseAfterClearingQueuedMessagesEnds) {
  LoopbackLink link(22);
  StreamBase* stream = link.a().CreateOutgoingStream(9, 7);
  ASSERT_NE(stream, nullptr);
  stream->SendStreamData(SpanOf("hello"), 0, 8, 0);
  link.RunFor(Delta::FromMilliseconds(100));
  // Nothing is in flight before the link is blocked, so only the two cleared messages could hold
  // up the close.
  ASSERT_TRUE(stream->writer()->NothingToWrite());
  link.a().SetWriteBlocked(true);
  stream->SendStreamData(SpanOf("one"), 0, 8, 0);
  stream->SendStreamData(SpanOf("two"), 0, 8, 0);
  // If the dropped messages still counted as in flight, the close would wait for acknowledgements
  // that can never arrive.
  stream->Clear();
  link.a().SetWriteBlocked(false);
  stream->StartDestroying(Source::kSelf, ErrorCode::kNoError, "", DestroyStreamOption{});
  link.RunFor(Delta::FromSeconds(5));
  // Exactly one destroy record, with this side as its source, shows that the close ran to its end
  // within the five virtual seconds.
  ASSERT_EQ(link.a().destroyed.size(), 1u);
  EXPECT_EQ(link.a().destroyed[0].source, Source::kSelf);
}

}  // namespace
}  // namespace quaro::kvt::test
