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
  void OnNeedToSendControlFrame(ControlFrame frame) override { sent.push_back(frame); }

  std::vector<uint16_t> SentIds() const {
    std::vector<uint16_t> ids;
    for (const ControlFrame& frame : sent) ids.push_back(frame.frame_id());
    return ids;
  }

  bool can_send = true;
  std::vector<ControlFrame> sent;
};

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
  EXPECT_EQ(manager.least_unacked(), 2);
  EXPECT_EQ(manager.size(), 1u);
  // A frame never sent cannot be acknowledged.
  EXPECT_FALSE(manager.OnControlFrameIdAcked(3));
}

TEST(ControlFrameManagerTest, KeepsAtMostAThousandFramesWhileNothingCanBeSent) {
  LogCapture log;
  ControlFrameRecordingDelegate delegate;
  delegate.can_send = false;
  ControlFrameManager manager(&delegate);
  for (int i = 0; i < 1001; ++i) manager.WriteOrBufferControlFrame(Blocked(static_cast<uint16_t>(i)));
  EXPECT_EQ(manager.size(), 1000u);
  EXPECT_TRUE(manager.CheckIfControlFrameAlreadyAcked(0));
  EXPECT_EQ(manager.least_unacked(), 1);
  EXPECT_TRUE(Logged(log, "More than 1000buffered control frames, least_unacked: "));
  delegate.can_send = true;
  manager.OnCanWrite();
  ASSERT_EQ(delegate.sent.size(), 1000u);
  EXPECT_EQ(delegate.sent.front().frame_id(), 1);
  EXPECT_EQ(delegate.sent.back().frame_id(), 1000);
}

TEST(ControlFrameManagerTest, ANewerWindowUpdateAcknowledgesTheOlderOneOfItsStream) {
  ControlFrameRecordingDelegate delegate;
  ControlFrameManager manager(&delegate);
  manager.WriteOrBufferControlFrame(WindowUpdate(7, 1000));
  manager.WriteOrBufferControlFrame(WindowUpdate(9, 1000));
  manager.WriteOrBufferControlFrame(WindowUpdate(7, 2000));
  EXPECT_TRUE(manager.CheckIfControlFrameAlreadyAcked(0));
  EXPECT_FALSE(manager.CheckIfControlFrameAlreadyAcked(1));
  LogCapture log;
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
  EXPECT_EQ(manager.least_unsent(), 0);
  EXPECT_TRUE(Logged(log, "Try to get next control frame for piggybacking failed"));

  manager.WriteOrBufferControlFrame(Blocked(1));
  delegate.can_send = false;
  manager.WriteOrBufferControlFrame(Blocked(2));
  manager.OnControlFrameLost(WithId(Blocked(1), 0));
  EXPECT_EQ(manager.GetNextFrameForPiggybacking().frame_id(), 0);
  EXPECT_EQ(manager.GetNextFrameForPiggybacking().frame_id(), 1);
  EXPECT_EQ(manager.least_unsent(), 2);
  EXPECT_FALSE(manager.WillingToWrite());
}

TEST(ControlFrameManagerTest, FrameIdsWrapAfter65535) {
  ControlFrameRecordingDelegate delegate;
  ControlFrameManager manager(&delegate);
  for (int i = 0; i < 65537; ++i) {
    manager.WriteOrBufferControlFrame(Blocked(1));
    ASSERT_TRUE(manager.OnControlFrameAcked(delegate.sent.back()));
  }
  EXPECT_EQ(delegate.sent[65535].frame_id(), 65535);
  EXPECT_EQ(delegate.sent[65536].frame_id(), 0);
  EXPECT_EQ(manager.least_unacked(), 1);
  EXPECT_EQ(manager.size(), 0u);
}

}  // namespace
}  // namespace quaro::kvt::test
