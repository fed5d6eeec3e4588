/*
 * Drives a ControlFrameManager through a delegate that records what it is told to send and can
 * refuse to send. The tests write frames, then report losses and acknowledgements, mostly with the
 * recorded copies, because those carry the ids the manager assigned. Ids start at 0 in a new
 * manager and rise by one, so an index into the recorded frames equals the id until something is
 * re-sent. After a refusal, permission alone sends nothing: the tests call OnCanWrite to flush.
 * Buffering, loss order, the size limit and the wrap of 16-bit ids are checked this way.
 */
#include "kvt/network/control_frame_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

// Records every frame the manager sends; refuses while |can_send| is false.
class ControlFrameRecordingDelegate : public ControlFrameManager::Delegate {
 public:
  bool CanSendControlFrame() override { return can_send; }
  // A re-sent frame is appended again, so one id can occur several times.
  void OnNeedToSendControlFrame(ControlFrame frame) override { sent.push_back(frame); }

  std::vector<uint16_t> SentIds() const {
    std::vector<uint16_t> ids;
    for (const ControlFrame& frame : sent) ids.push_back(frame.frame_id());
    return ids;
  }

  bool can_send = true;
  std::vector<ControlFrame> sent;
};

// The id 0 is a placeholder that the manager replaces when the frame is written.
ControlFrame Blocked(uint16_t stream_id) { return ControlFrame(ControlFrameType::kBlocked, 0, stream_id, 100); }
ControlFrame WindowUpdate(uint16_t stream_id, uint64_t offset) {
  return ControlFrame(ControlFrameType::kWindowUpdate, 0, stream_id, offset);
}
// The frame with id |id| as the manager numbered it.
ControlFrame WithId(ControlFrame frame, uint16_t id) {
  frame.set_frame_id(id);
  return frame;
}

TEST(SerialFrameIdTest, ComparesAcrossTheWrap) {
  struct Case {
    uint16_t a;
    uint16_t b;
    bool greater;
  };
  // Order follows the distance modulo 65536: 0 is one step after 65535, hence greater. At exactly
  // half the space, 32768, the plainly larger number wins, as with 32768 against 0 and 40000
  // against 7232.
  const Case cases[] = {
      {1, 0, true},         {0, 1, false},         {0, 65535, true},     {65535, 0, false},
      {32767, 0, true},     {32768, 0, true},      {0, 32768, false},    {5, 5, false},
      {40000, 7232, true},  {7232, 40000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsGreaterThan(c.a, c.b), c.greater) << c.a << " vs " << c.b;
}

TEST(ControlFrameManagerTest, SendsInOrderWhenAllowedAndBuffersWhileRefused) {
  ControlFrameRecordingDelegate delegate;
  ControlFrameManager manager(&delegate);
  manager.WriteOrBufferControlFrame(Blocked(3));
  EXPECT_EQ(delegate.SentIds(), (std::vector<uint16_t>{0}));
  delegate.can_send = false;
  manager.WriteOrBufferControlFrame(Blocked(4));
  manager.WriteOrBufferControlFrame(Blocked(5));
  EXPECT_TRUE(manager.WillingToWrite());
  EXPECT_EQ(delegate.sent.size(), 1u);
  delegate.can_send = true;
  manager.OnCanWrite();
  EXPECT_EQ(delegate.SentIds(), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_FALSE(manager.WillingToWrite());
  // Acknowledged out of order: the window moves once the oldest is acknowledged.
  EXPECT_TRUE(manager.OnControlFrameAcked(delegate.sent[1]));
  EXPECT_EQ(manager.least_unacked(), 0);
  EXPECT_FALSE(manager.OnControlFrameAcked(delegate.sent[1]));
  EXPECT_TRUE(manager.OnControlFrameAcked(delegate.sent[0]));
  // Id 1 was acknowledged earlier, so acknowledging 0 moves the window past both; frame 2 alone
  // remains.
  EXPECT_EQ(manager.least_unacked(), 2);
  EXPECT_EQ(manager.size(), 1u);
  // A frame never sent cannot be acknowledged.
  EXPECT_FALSE(manager.OnControlFrameIdAcked(3));
}

// Beyond a thousand slots the oldest frame already sent is given up as if acknowledged. Frames
// never sent are kept (giving one up would lose it: a stream's finish, say) until their ids would
// no longer compare in order; they go out once the connection can send.
TEST(ControlFrameManagerTest, BeyondAThousandFramesOnlySentOnesAreGivenUp) {
  struct Case {
    const char* name;
    int sent;    // written while the delegate sends
    int unsent;  // written after, while it refuses; the first of them a finish
    size_t kept;
    uint16_t least_unacked;
    bool finish_sent_later;
  };
  // In the first two rows the 1001st frame pushes out id 0, which was sent. In the third nothing
  // was sent, so all 1001 stay. In the last, ids 0 to 32767 are written and id 0, the finish
  // itself, is given up, leaving 32767 frames and no finish to send.
  const Case cases[] = {
      {"sent frames given up", 1001, 0, 1000, 1, false},
      {"sent ones go first", 600, 401, 1000, 1, true},
      {"unsent frames kept", 0, 1001, 1001, 0, true},
      {"until ids would no longer compare", 0, 32768, 32767, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ControlFrameRecordingDelegate delegate;
    ControlFrameManager manager(&delegate);
    for (int i = 0; i < c.sent + c.unsent; ++i) {
      delegate.can_send = i < c.sent;
      const auto stream = static_cast<uint16_t>(i);
      // The stream number equals the frame id. With no unsent frames the loop ends before |i|
      // reaches c.sent, so no finish is written.
      manager.WriteOrBufferControlFrame(i == c.sent ? ControlFrame(ControlFrameType::kFinish, 0, stream, 100)
                                                    : Blocked(stream));
    }
    EXPECT_EQ(manager.size(), c.kept);
    EXPECT_EQ(manager.least_unacked(), c.least_unacked);
    EXPECT_TRUE(Logged(log, "More than 1000buffered control frames, least_unacked: "));
    const size_t before = delegate.sent.size();
    delegate.can_send = true;
    manager.OnCanWrite();
    // |before| is the index of the first frame sent by the flush. The size check comes first
    // because the flush sends nothing when every frame had already gone out.
    const bool finish_sent = delegate.sent.size() > before && delegate.sent[before].type() == ControlFrameType::kFinish;
    EXPECT_EQ(finish_sent, c.finish_sent_later);
    EXPECT_EQ(manager.least_unsent(), static_cast<uint16_t>(c.sent + c.unsent));
  }
}

TEST(ControlFrameManagerTest, ANewerWindowUpdateAcknowledgesTheOlderOneOfItsStream) {
  ControlFrameRecordingDelegate delegate;
  ControlFrameManager manager(&delegate);
  manager.WriteOrBufferControlFrame(WindowUpdate(7, 1000));
  manager.WriteOrBufferControlFrame(WindowUpdate(9, 1000));
  manager.WriteOrBufferControlFrame(WindowUpdate(7, 2000));
  // Frame 2 carries a newer offset for stream 7 and so settles frame 0; frame 1 belongs to stream
  // 9 and stays open.
  EXPECT_TRUE(manager.CheckIfControlFrameAlreadyAcked(0));
  EXPECT_FALSE(manager.CheckIfControlFrameAlreadyAcked(1));
  LogCapture log;
  // Reporting the settled frame lost queues no re-send and logs nothing, so the count of sent
  // frames stays at 3.
  manager.OnControlFrameLost(delegate.sent[0]);
  EXPECT_FALSE(manager.WillingToWrite());
  EXPECT_TRUE(log.lines().empty());
  manager.OnCanWrite();
  EXPECT_EQ(delegate.sent.size(), 3u);
}

TEST(ControlFrameManagerTest, ALostFrameIsResentOnceInTheOrderOfItsFirstLoss) {
  ControlFrameRecordingDelegate delegate;
  ControlFrameManager manager(&delegate);
  for (uint16_t stream = 1; stream <= 4; ++stream) manager.WriteOrBufferControlFrame(Blocked(stream));
  delegate.can_send = false;
  manager.OnControlFrameLost(delegate.sent[2]);
  manager.OnControlFrameLost(delegate.sent[1]);
  // The repeated report of id 2 neither adds an entry nor moves it, so the re-sends go out as 2, 1
  // and not in id order.
  manager.OnControlFrameLost(delegate.sent[2]);
  EXPECT_EQ(manager.pending_retransmissions(), 2u);
  delegate.can_send = true;
  manager.OnCanWrite();
  EXPECT_EQ(delegate.SentIds(), (std::vector<uint16_t>{0, 1, 2, 3, 2, 1}));
  // Acknowledged before its re-send: nothing is re-sent.
  manager.OnControlFrameLost(delegate.sent[3]);
  EXPECT_TRUE(manager.OnControlFrameAcked(delegate.sent[3]));
  EXPECT_FALSE(manager.WillingToWrite());
}

TEST(ControlFrameManagerTest, PiggybackingTakesRetransmissionsFirstAndNothingWhenIdle) {
  LogCapture log;
  ControlFrameRecordingDelegate delegate;
  ControlFrameManager manager(&delegate);
  const ControlFrame none = manager.GetNextFrameForPiggybacking();
  EXPECT_EQ(none, ControlFrame());
  // The failed request uses up no id.
  EXPECT_EQ(manager.least_unsent(), 0);
  EXPECT_TRUE(Logged(log, "Try to get next control frame for piggybacking failed"));

  manager.WriteOrBufferControlFrame(Blocked(1));
  delegate.can_send = false;
  manager.WriteOrBufferControlFrame(Blocked(2));
  // Id 0 has been sent and is now lost, while id 1 still waits for its first send.
  manager.OnControlFrameLost(WithId(Blocked(1), 0));
  // Both frames are handed out although the delegate refuses to send, first the lost one, then the
  // unsent one, which moves least_unsent to 2.
  EXPECT_EQ(manager.GetNextFrameForPiggybacking().frame_id(), 0);
  EXPECT_EQ(manager.GetNextFrameForPiggybacking().frame_id(), 1);
  EXPECT_EQ(manager.least_unsent(), 2);
  EXPECT_FALSE(manager.WillingToWrite());
}

TEST(ControlFrameManagerTest, FrameIdsWrapAfter65535) {
  ControlFrameRecordingDelegate delegate;
  ControlFrameManager manager(&delegate);
  // 65537 frames take ids 0 to 65535 and then 0 again. Each is acknowledged at once, so the window
  // stays nearly empty and the limit on buffered frames plays no part.
  for (int i = 0; i < 65537; ++i) {
    manager.WriteOrBufferControlFrame(Blocked(1));
    ASSERT_TRUE(manager.OnControlFrameAcked(delegate.sent.back()));
  }
  EXPECT_EQ(delegate.sent[65535].frame_id(), 65535);
  EXPECT_EQ(delegate.sent[65536].frame_id(), 0);
  // The second frame with id 0 is acknowledged too, which leaves 1 as the next id.
  EXPECT_EQ(manager.least_unacked(), 1);
  EXPECT_EQ(manager.size(), 0u);
}

}  // namespace
}  // namespace quaro::kvt::test
