/*
 * Checks that the queue drops frames that are too many or too old, hands them to its delegate
 * oldest first in one batch, and pops the oldest frame that is left.
 */
#include "kvt/network/pending_frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class PendingFramesRecordingDelegate : public PendingFrames::Delegate {
 public:
  // One entry for each call shows which frames were dropped together. std::get throws if a frame
  // is not a stream frame.
  void OnFramesInvalid(std::vector<Frame> frames) override {
    std::vector<uint16_t> ids;
    for (const Frame& frame : frames) ids.push_back(std::get<StreamFrame>(frame.frame()).stream_id());
    batches.push_back(ids);
  }
  std::vector<std::vector<uint16_t>> batches;
};

TEST(PendingFramesTest, EleventhFramePushesTheOldestOutAtTheNextErase) {
  PendingFramesRecordingDelegate delegate;
  PendingFrames frames(&delegate);
  for (uint16_t id = 1; id <= 11; ++id) frames.AddFrame(Frame(StreamFrame(id)), kStart);
  EXPECT_TRUE(delegate.batches.empty());
  // Adding the eleventh frame reports nothing; the pop drops frame 1 first, then returns frame 2,
  // which leaves 9 of the 11.
  const std::optional<Frame> front = frames.PopFront(kStart);
  ASSERT_EQ(delegate.batches.size(), 1u);
  EXPECT_EQ(delegate.batches[0], std::vector<uint16_t>{1});
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(std::get<StreamFrame>(front->frame()).stream_id(), 2);
  EXPECT_EQ(frames.size(), 9u);
}

TEST(PendingFramesTest, FramesOlderThan50MsLeaveTogetherOldestFirst) {
  PendingFramesRecordingDelegate delegate;
  PendingFrames frames(&delegate);
  frames.AddFrame(Frame(StreamFrame(1)), kStart);
  frames.AddFrame(Frame(StreamFrame(2)), kStart + Delta::FromMilliseconds(10));
  frames.AddFrame(Frame(StreamFrame(3)), kStart + Delta::FromMilliseconds(40));
  frames.EraseInvalidFrames(kStart + Delta::FromMilliseconds(50));
  EXPECT_TRUE(delegate.batches.empty());
  // At 50 ms the first frame is exactly 50 ms old and stays. At 61 ms the ages are 61, 51 and 21,
  // so two leave.
  frames.EraseInvalidFrames(kStart + Delta::FromMilliseconds(61));
  ASSERT_EQ(delegate.batches.size(), 1u);
  EXPECT_EQ(delegate.batches[0], (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(frames.size(), 1u);
}

TEST(PendingFramesTest, PopFromEmptyQueueGivesNothing) {
  PendingFrames frames(nullptr);
  EXPECT_FALSE(frames.PopFront(kStart).has_value());
}

}  // namespace
}  // namespace quaro::kvt::test
