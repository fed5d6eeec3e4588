#include "kvt/network/pending_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

const Time kNow = Time::FromMilliseconds(1000000);

class RecordingDelegate : public PendingFrames::Delegate {
 public:
  void OnFramesInvalid(std::vector<Frame> frames) override {
    std::vector<uint16_t> ids;
    for (const Frame& frame : frames) ids.push_back(std::get<StreamFrame>(frame.frame()).stream_id());
    batches.push_back(ids);
  }
  std::vector<std::vector<uint16_t>> batches;
};

TEST(PendingFramesTest, EleventhFramePushesTheOldestOutAtTheNextErase) {
  RecordingDelegate delegate;
  PendingFrames frames(&delegate);
  for (uint16_t id = 1; id <= 11; ++id) frames.AddFrame(Frame(StreamFrame(id)), kNow);
  EXPECT_TRUE(delegate.batches.empty());
  const std::optional<Frame> front = frames.PopFront(kNow);
  ASSERT_EQ(delegate.batches.size(), 1u);
  EXPECT_EQ(delegate.batches[0], std::vector<uint16_t>{1});
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(std::get<StreamFrame>(front->frame()).stream_id(), 2);
  EXPECT_EQ(frames.size(), 9u);
}

TEST(PendingFramesTest, FramesOlderThan50MsLeaveTogetherOldestFirst) {
  RecordingDelegate delegate;
  PendingFrames frames(&delegate);
  frames.AddFrame(Frame(StreamFrame(1)), kNow);
  frames.AddFrame(Frame(StreamFrame(2)), kNow + Delta::FromMilliseconds(10));
  frames.AddFrame(Frame(StreamFrame(3)), kNow + Delta::FromMilliseconds(40));
  frames.EraseInvalidFrames(kNow + Delta::FromMilliseconds(50));
  EXPECT_TRUE(delegate.batches.empty());
  frames.EraseInvalidFrames(kNow + Delta::FromMilliseconds(61));
  ASSERT_EQ(delegate.batches.size(), 1u);
  EXPECT_EQ(delegate.batches[0], (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(frames.size(), 1u);
}

TEST(PendingFramesTest, PopFromEmptyQueueGivesNothing) {
  PendingFrames frames(nullptr);
  EXPECT_FALSE(frames.PopFront(kNow).has_value());
}

}  // namespace
}  // namespace quaro::kvt::test
