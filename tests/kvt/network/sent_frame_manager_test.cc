/*
 * Checks how SentFrameManager follows a frame sent in several copies and decides which
 * acknowledgements and losses to pass on. FrameSending records the number of copies and leaves an
 * id in the frame's connection_ctx; later calls find the record through that same frame object.
 * OnFrameAcked and OnFrameLost return true when the event should be reported. Finished records are
 * erased from the front, so an unfinished frame holds back those behind it.
 */
#include "kvt/network/sent_frame_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "kvt/base/kvt_logging.h"
#include "kvt/protocol/stream_frame.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// Counts matching lines, not matches: a line that holds the text twice counts once.
int CountLogged(const LogCapture& log, const std::string& text) {
  int count = 0;
  for (const auto& [severity, line] : log.lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// One fate of one copy: 'a' acknowledged, 'l' lost; and whether the manager reports it.
struct FateCase {
  const char* name;
  SentFrameManager::FrameManagerStrategy strategy;
  uint8_t copies;
  // One character per event, in order; the string of expected reports must have the same length.
  std::string fates;
  std::string reported;  // '1' reported, '0' filtered, per fate
};

class SentFrameFateTest : public testing::TestWithParam<FateCase> {};

TEST_P(SentFrameFateTest, ReportsEachFrameOnceAndLossesAsTheStrategySays) {
  const FateCase& c = GetParam();
  SentFrameManager manager(c.strategy);
  StreamFrame frame(5);
  manager.FrameSending(frame, kStart, c.copies);
  std::string reported;
  for (char fate : c.fates) {
    const bool passed = fate == 'a' ? manager.OnFrameAcked(frame, kStart) : manager.OnFrameLost(frame, kStart);
    reported += passed ? '1' : '0';
  }
  EXPECT_EQ(reported, c.reported) << c.name;
}

using Strategy = SentFrameManager::FrameManagerStrategy;
// With kReportLastLoss a loss is held back while another copy may still arrive, so "ll" gives "01"
// and "la" reports only the acknowledgement. kReportEveryLoss reports the first loss at once and
// filters the second. A frame sent as one copy has no record, so each of its events passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SentFrameFateTest,
    testing::Values(FateCase{"lost on one of two paths", Strategy::kReportLastLoss, 2, "l", "0"},
                    FateCase{"lost on both paths", Strategy::kReportLastLoss, 2, "ll", "01"},
                    FateCase{"acked then lost", Strategy::kReportLastLoss, 2, "al", "10"},
                    FateCase{"lost then acked", Strategy::kReportLastLoss, 2, "la", "01"},
                    FateCase{"acked on both", Strategy::kReportLastLoss, 2, "aa", "10"},
                    FateCase{"every loss reported once", Strategy::kReportEveryLoss, 2, "ll", "10"},
                    FateCase{"single copy untracked", Strategy::kReportLastLoss, 1, "laal", "1111"}));

TEST(SentFrameManagerTest, RefusedAndReinjectedCopiesChangeTheCountInFlight) {
  SentFrameManager manager(Strategy::kReportLastLoss);
  StreamFrame frame(5);
  manager.FrameSending(frame, kStart, 3);
  // Two of the three copies were not sent, which leaves one in flight. Its loss is therefore the
  // last one and is reported.
  manager.FrameSendingFailed(frame, 2);
  ASSERT_TRUE(frame.connection_ctx().has_value());
  EXPECT_EQ(manager.GetFrameInfo(*frame.connection_ctx())->copies, 1);
  EXPECT_TRUE(manager.OnFrameLost(frame, kStart));

  // An untracked frame becomes tracked when reinjected: the first copy and the new one.
  StreamFrame single(6);
  manager.FrameSending(single, kStart, 1);
  EXPECT_FALSE(single.connection_ctx().has_value());
  manager.FrameReInjecting(single, kStart);
  ASSERT_TRUE(single.connection_ctx().has_value());
  EXPECT_EQ(manager.GetFrameInfo(*single.connection_ctx())->copies, 2);
  manager.FrameReInjecting(single, kStart);
  // Takes back the copy added just before, 2 + 1 - 1 = 2, so it again takes two losses until one
  // is reported.
  manager.FrameReInjectingFailed(single);
  EXPECT_EQ(manager.GetFrameInfo(*single.connection_ctx())->copies, 2);
  EXPECT_FALSE(manager.OnFrameLost(single, kStart));
  EXPECT_TRUE(manager.OnFrameLost(single, kStart));
}

TEST(SentFrameManagerTest, ErasesFinishedFramesFromTheFrontAtMostOnceASecond) {
  SentFrameManager manager(Strategy::kReportLastLoss);
  StreamFrame first(1);
  StreamFrame second(1);
  manager.FrameSending(first, kStart, 2);
  manager.FrameSending(second, kStart, 2);
  // The clean-up that runs with this call finds nothing to erase, since the first frame still has
  // a copy in flight. The later acknowledgements fall within the same second and do not start
  // another.
  manager.OnFrameAcked(first, kStart);
  manager.OnFrameAcked(first, kStart);
  manager.OnFrameAcked(second, kStart + Delta::FromMilliseconds(10));
  manager.OnFrameAcked(second, kStart + Delta::FromMilliseconds(500));
  // The clean-up ran with the first acknowledgement and waits a second before the next.
  EXPECT_EQ(manager.size(), 2u);
  manager.MaybeUpdate(kStart + Delta::FromMilliseconds(1100));
  EXPECT_EQ(manager.size(), 0u);
  // Forgotten frames pass through.
  EXPECT_EQ(manager.GetFrameInfo(*first.connection_ctx()), nullptr);
  // The frame still carries its old id, but without a record there is nothing to filter by, so
  // both an acknowledgement and a loss are reported.
  EXPECT_TRUE(manager.OnFrameAcked(first, kStart));
  EXPECT_TRUE(manager.OnFrameLost(second, kStart));
}

TEST(SentFrameManagerTest, AFrameStillInFlightAfterSixSecondsBlocksTheCleanUpAndIsLogged) {
  // The limit on repeated log lines outlives a single test, so it is reset first; otherwise
  // earlier tests could have used up the lines expected here.
  ResetLimitedLogLines();
  LogCapture log;
  SentFrameManager manager(Strategy::kReportLastLoss);
  StreamFrame stuck(1);
  StreamFrame done(2);
  manager.FrameSending(stuck, kStart, 2);
  manager.FrameSending(done, kStart, 2);
  manager.OnFrameAcked(done, kStart);
  manager.OnFrameAcked(done, kStart);
  manager.EraseFinishedFrames(kStart + Delta::FromSeconds(5));
  EXPECT_EQ(CountLogged(log, "frame state error."), 0);
  // The finished frame stays because the stuck one is in front of it. At 7 s the stuck frame is
  // logged with its age in microseconds, and 15 calls may write at most 10 such lines.
  for (int i = 0; i < 15; ++i) manager.EraseFinishedFrames(kStart + Delta::FromSeconds(7));
  EXPECT_EQ(manager.size(), 2u);
  EXPECT_GE(CountLogged(log, "frame state error.frame id 0,frame count 2, frame state 0, interval 7000000"), 1);
  EXPECT_LE(CountLogged(log, "frame state error."), 10);
}

}  // namespace
}  // namespace quaro::kvt::test
