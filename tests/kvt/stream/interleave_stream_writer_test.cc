/*
 * Drives an interleaving writer against a fake session and compares the groups it hands over with
 * the sequences a sliding window should give: a length of |unique| frames, of which |redundancy|
 * are repeated in the next group. The fixture sends and acknowledges one message first, so
 * sequence 1 is the first one a test sees. Tests then switch interleaving on, send, and feed
 * acknowledgements or losses back through the stream. The last test runs a stream of the same type
 * over a lossy in-memory link and compares the bytes end to end.
 */
#include "kvt/stream/interleave_stream_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvt/stream/default_stream_serializer.h"
#include "kvt/stream/stream_base.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"
#include "tests/kvt/stream/loopback_session.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using TriggerMode = StreamInterface::TriggerMode;

class InterleaveStreamWriterTest : public ::testing::Test {
 protected:
  InterleaveStreamWriterTest() {
    StreamBase::StreamConfig config;
    config.writer = StreamBase::StreamConfig::WriterConfig{};
    config.writer->writer_type = StreamBase::WriterType::kInterleave;
    config.writer->max_buffer_size = 1 << 20;
    stream_ = new StreamBase(4, &visitor_, std::make_unique<DefaultStreamSerializer>(false), 4, {}, loop_.clock(),
                             config);
    // The inner writer carries the header; the first acknowledgement retires it.
    Send();
    // A copy is acknowledged, then the record is cleared, so sequence 0 does not turn up in what
    // the tests expect.
    std::vector<StreamFrame> frames = visitor_.written;
    SessionAck(stream_, &frames, loop_.Now());
    visitor_.written.clear();
  }
  // The body runs before the members go, so the stream is destroyed while |visitor_| and |loop_|
  // still exist.
  ~InterleaveStreamWriterTest() override { stream_->Destroy(); }
  // The cast holds only because the constructor configures kInterleave.
  InterleaveStreamWriter* writer() const { return static_cast<InterleaveStreamWriter*>(stream_->writer()); }
  // Sends one 10-byte message; returns its sequence.
  uint32_t Send(uint8_t flags = 0) {
    // |next_sequence_| counts calls, so it matches the writer's numbering only while each message
    // fits in one frame.
    stream_->SendStreamData(CountingSpan(10), flags, 8, 0);
    return next_sequence_++;
  }
  bool Interleave(uint16_t unique, uint16_t redundancy) {
    FecParameters parameters;
    parameters.group = FecParameters::GroupSettings{unique, redundancy, false};
    return stream_->SetFecParameters(parameters, Source::kSelf);
  }
  std::vector<std::vector<uint32_t>> Groups() const {
    std::vector<std::vector<uint32_t>> groups;
    for (const std::vector<StreamFrame>& group : visitor_.groups) {
      std::vector<uint32_t> sequences;
      // A frame's ctx is read as its sequence and must be present, since it is dereferenced
      // unchecked.
      for (const StreamFrame& frame : group) sequences.push_back(*frame.ctx());
      groups.push_back(sequences);
    }
    return groups;
  }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  StreamBase* stream_;
  uint32_t next_sequence_ = 0;
};

TEST_F(InterleaveStreamWriterTest, EveryFrameTravelsInUniqueOverHopGroups) {
  ASSERT_FALSE(writer()->inner_writer_active());
  // Length 3 with overlap 2 moves the window by 3 - 2 = 1, so each new frame closes a group and
  // frame 3 travels in three of them.
  ASSERT_TRUE(Interleave(3, 2));
  for (int i = 0; i < 5; ++i) Send();
  EXPECT_EQ(Groups(), (std::vector<std::vector<uint32_t>>{{1}, {1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}}));
}

TEST_F(InterleaveStreamWriterTest, PushedFrameGoesAtOnceWithTheWindowWhichThenEmpties) {
  ASSERT_TRUE(Interleave(4, 0));
  // Refused writes leave both frames waiting until OnCanWrite() offers them to the window
  // together.
  visitor_.write_result = WriteResult::kPending;
  Send();
  Send();
  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  EXPECT_TRUE(visitor_.groups.empty());  // two of four: the window waits
  Send(StreamInterface::kSendPush);
  EXPECT_EQ(Groups(), (std::vector<std::vector<uint32_t>>{{1, 2, 3}}));
  // With a redundancy of 0 no frame is kept back for repetition.
  EXPECT_EQ(writer()->window().frame_count(), 0u);
}

TEST_F(InterleaveStreamWriterTest, WithoutInterleavingFramesBypassTheWindow) {
  Send();
  ASSERT_EQ(visitor_.written.size(), 1u);
  EXPECT_TRUE(visitor_.groups.empty());
  visitor_.write_result = WriteResult::kPending;
  Send();
  EXPECT_EQ(writer()->GetQueueingBytes(), writer()->cache().queueing_bytes());
  // The 10-byte message plus the 2 bytes added in front of it; nothing is counted for the window.
  EXPECT_EQ(writer()->GetQueueingBytes(), 12u);
}

TEST_F(InterleaveStreamWriterTest, OverlapMustStayBelowTheWindowLength) {
  EXPECT_FALSE(Interleave(4, 4));
  EXPECT_TRUE(Interleave(4, 3));
  // The ratio is the length over the step: 4 / (4 - 3) = 4 sends of each frame.
  EXPECT_DOUBLE_EQ(writer()->window().ratio(), 4.0);
  // An overlap of 1 would be fine here, so it is the length of 300 that is out of range.
  EXPECT_FALSE(Interleave(300, 1));
  EXPECT_EQ(stream_->GetFecRedundancyRatio(), 0u);
}

TEST_F(InterleaveStreamWriterTest, LimitsShrinkTheWindowButKeepItMoving) {
  ASSERT_TRUE(Interleave(4, 3));
  // Lowering the length to 2 cannot keep an overlap of 3: the window would never move.
  EXPECT_TRUE(stream_->SetFecParametersEx(FecParametersEx{2, 3}, Source::kSelf));
  EXPECT_EQ(writer()->window().unique(), 2);
  EXPECT_EQ(writer()->window().redundancy(), 1);
  // The limit stays in force for later settings: 3 is above 2. The refusal leaves length 2 and
  // overlap 1 in place, as the groups below show.
  EXPECT_FALSE(Interleave(3, 1));
  for (int i = 0; i < 3; ++i) Send();
  EXPECT_EQ(Groups(), (std::vector<std::vector<uint32_t>>{{1}, {1, 2}, {2, 3}}));
}

TEST_F(InterleaveStreamWriterTest, AcknowledgedFrameIsLeftOutOfTheNextGroup) {
  ASSERT_TRUE(Interleave(3, 2));
  Send();
  Send();
  // Without this acknowledgement of frame 1 the third group would be {1, 2, 3}.
  std::vector<StreamFrame> first = {visitor_.groups[0][0]};
  SessionAck(stream_, &first, loop_.Now());
  Send();
  EXPECT_EQ(Groups().back(), (std::vector<uint32_t>{2, 3}));
}

TEST_F(InterleaveStreamWriterTest, LostFrameIsResentOnlyAfterItsLastCopyIsLostOutsideTheWindow) {
  ASSERT_TRUE(Interleave(3, 2));
  for (int i = 0; i < 3; ++i) Send();  // groups [1], [1, 2], [1, 2, 3]; the window keeps [2, 3]
  const StreamFrame frame1 = visitor_.groups[0][0];
  const StreamFrame frame2 = visitor_.groups[1][1];
  const size_t written = visitor_.written.size();
  // Both sends of frame 2 lost, but the window still repeats it.
  SessionLoss(stream_, {frame2});
  SessionLoss(stream_, {frame2});
  // Frame 1 has left the window, but only two of its three sends are reported lost.
  SessionLoss(stream_, {frame1});
  SessionLoss(stream_, {frame1});
  EXPECT_EQ(visitor_.written.size(), written);
  // This third report matches the third send of frame 1, so no copy can still arrive and the frame
  // is written again.
  SessionLoss(stream_, {frame1});
  ASSERT_GT(visitor_.written.size(), written);
  // The resent frame joins the two frames the window still keeps, and comes after them.
  EXPECT_EQ(Groups().back(), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_NE(visitor_.groups.back().back().accounting_flags() & StreamFrame::kRetransmittedFrame, 0);
}

TEST_F(InterleaveStreamWriterTest, PartlyFilledWindowIsSentOutAfterTheInterleaveWait) {
  ASSERT_TRUE(Interleave(4, 0));
  visitor_.write_result = WriteResult::kPending;
  Send();
  visitor_.write_result = WriteResult::kOk;
  writer()->OnCanWrite();
  EXPECT_TRUE(visitor_.groups.empty());
  // Nothing calls the writer here: the virtual loop fires its timer, and one frame of four goes
  // out alone.
  loop_.AdvanceBy(Delta::FromMilliseconds(60));
  EXPECT_EQ(Groups(), (std::vector<std::vector<uint32_t>>{{1}}));
}

TEST(InterleaveStreamLinkTest, InterleavedReliableStreamDeliversInOrderOverALossyLink) {
  // The fixed seed makes losses and delays repeatable from run to run.
  LoopbackLink link(31);
  link.loss_rate = 0.2;
  link.jitter = Delta::FromMilliseconds(10);
  std::string received;
  link.b().on_incoming_stream = [&](StreamBase* stream) {
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor{[&](const memory::MemSlice& data) {
                                            received += TextOf(data);
                                            return true;
                                          }},
                                          TriggerMode::kLevelTriggered);
  };
  StreamBase* stream = link.a().CreateOutgoingStream(3, 4);
  FecParameters parameters;
  // The window moves by 3 - 1 = 2 frames, so some frames get a second copy and others rely on
  // being resent.
  parameters.group = FecParameters::GroupSettings{3, 1, false};
  ASSERT_TRUE(stream->SetFecParameters(parameters, Source::kSelf));
  std::mt19937 rng(4);
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    // Each message is a run of one letter, the next message using the next letter, so swapped or
    // missing pieces show. Lengths above the 1200-byte frame limit need several frames.
    std::string message(std::uniform_int_distribution<int>(1, 2500)(rng), static_cast<char>('a' + i % 26));
    sent += message;
    ASSERT_EQ(stream->SendStreamData(SpanOf(message), 0, 8, 0).code(), WriteResult::kOk);
    link.RunFor(Delta::FromMilliseconds(4));
  }
  // Leaves time for lost frames to be reported and resent.
  link.RunFor(Delta::FromSeconds(20));
  EXPECT_TRUE(received == sent);
  EXPECT_FALSE(link.a().sent_frames.empty());
}

}  // namespace
}  // namespace quaro::kvt::test
