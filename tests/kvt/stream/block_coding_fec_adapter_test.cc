/*
 * Drives one adapter by hand: each test edits a shared statistics object, moves a manual clock and
 * calls the adapter. The outcome is read in two places, the adapter's own redundancy and loss
 * percent, and the source and repair counts that a recording delegate collects. An evaluation
 * depends on elapsed time as well as on changed input, so the helpers fix the order and spacing of
 * the calls. The parameterised cases then check how a percentage turns into whole repair symbols.
 */
#include "kvt/stream/block_coding_fec_adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvt/base/utils.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class FecAdapterRecordingDelegate : public BlockCodingFecAdapter::Delegate {
 public:
  // Each hand-over is kept as (sources, repairs) in call order, so back() is the setting in force
  // and a count shows whether one was repeated.
  void OnFecParametersUpdated(const FecParameters& parameters) override {
    settings.emplace_back(parameters.group->unique, parameters.group->redundancy);
  }
  std::vector<std::pair<uint16_t, uint16_t>> settings;
};

class BlockCodingFecAdapterTest : public ::testing::Test {
 protected:
  BlockCodingFecAdapterTest() {
    // A random-loss link with spare bandwidth: 2000 kbps estimated, 1000 kbps sent.
    stats_.current_loss_type = 2;
    stats_.bandwidth_estimate = Bandwidth::FromBitsPerSecond(2000000);
    // Source and repair bytes together make up the 1000 kbps, the sending rate that the plot line
    // prints further down.
    stats_.smoothed_source_bytes_sent_rate = 900000;
    stats_.smoothed_fec_bytes_sent_rate = 100000;
  }
  void Run() {
    adapter_.FecStrategyGenAndApply(stats_, now_);
    // The clock moves after the call, so the next Run is 20 ms later unless a test adds more. That
    // step alone is too short for another evaluation.
    now_ = now_ + Delta::FromMilliseconds(20);
  }
  // Evaluates with |loss_ratio| and |delay_ms|: a first call with the delay, a second that stores
  // the loss percent, and a third that a bandwidth change of 100 kbps makes evaluate.
  void EvaluateWithLoss(float loss_ratio, int32_t delay_ms) {
    stats_.delay_value_ms = delay_ms;
    Run();
    stats_.smoothed_loss_ratio = loss_ratio;
    now_ = now_ + Delta::FromMilliseconds(100);
    Run();
    // The raise stays in the statistics: a test that starts from 2000 kbps has its result picked
    // at 2100, and a second use of this helper would add another 100.
    stats_.bandwidth_estimate =
        Bandwidth::FromBitsPerSecond(stats_.bandwidth_estimate.ToBitsPerSecond() + 100000);
    now_ = now_ + Delta::FromMilliseconds(100);
    Run();
  }

  Time now_ = Time::FromMilliseconds(1000000);
  ConnectionStats stats_;
  FecAdapterRecordingDelegate delegate_;
  // Declared after the delegate whose address it takes, so the delegate is built first and
  // destroyed last.
  BlockCodingFecAdapter adapter_{&delegate_};
};

TEST_F(BlockCodingFecAdapterTest, FirstCallHandsOverFiveSourcesWithoutRepair) {
  Run();
  EXPECT_EQ(delegate_.settings, (std::vector<std::pair<uint16_t, uint16_t>>{{5, 0}}));
}

TEST_F(BlockCodingFecAdapterTest, LossAndDelayPickFromTheTableWithinTheHeadroom) {
  EvaluateWithLoss(0.045f, 45);
  // A ratio of 0.045 reads as 4 percent, not 5.
  EXPECT_EQ(adapter_.loss_percent(), 4);
  EXPECT_EQ(adapter_.redundancy(), 20);  // headroom 88, table 20
  // 20 percent of five sources is exactly one repair symbol.
  EXPECT_EQ(delegate_.settings.back(), (std::pair<uint16_t, uint16_t>{5, 1}));
}

TEST_F(BlockCodingFecAdapterTest, HeavyLossWithSpareBandwidthGivesFullRedundancy) {
  // The fixture's own estimate left a headroom of 88 in the previous test, below the 100 expected
  // here, so the estimate is raised first.
  stats_.bandwidth_estimate = Bandwidth::FromBitsPerSecond(10000000);
  EvaluateWithLoss(0.26f, 200);
  EXPECT_EQ(adapter_.redundancy(), 100);
  EXPECT_EQ(delegate_.settings.back(), (std::pair<uint16_t, uint16_t>{5, 5}));
}

TEST_F(BlockCodingFecAdapterTest, LongQueueingDelayForcesRedundancyOffOnEveryCall) {
  EvaluateWithLoss(0.045f, 45);
  ASSERT_EQ(adapter_.redundancy(), 20);
  stats_.smoothed_queueing_delay = Delta::FromMilliseconds(41);
  Run();  // 20 ms later: no evaluation is due, the limit applies all the same
  EXPECT_EQ(adapter_.redundancy(), 0);
  EXPECT_EQ(delegate_.settings.back(), (std::pair<uint16_t, uint16_t>{5, 0}));
}

// The loss percent follows the reported ratio even on a call that leaves the redundancy alone. The
// two getters may therefore disagree for a while: 14 percent is stored beside a redundancy picked
// at 10.
TEST_F(BlockCodingFecAdapterTest, SmallLossChangeDoesNotTriggerAnEvaluation) {
  EvaluateWithLoss(0.10f, 45);
  const uint16_t at_ten = adapter_.redundancy();
  stats_.smoothed_loss_ratio = 0.14f;
  now_ = now_ + Delta::FromMilliseconds(100);
  Run();
  EXPECT_EQ(adapter_.redundancy(), at_ten);
  EXPECT_EQ(adapter_.loss_percent(), 14);
  stats_.smoothed_loss_ratio = 0.165f;
  now_ = now_ + Delta::FromMilliseconds(100);
  Run();
  EXPECT_EQ(adapter_.loss_percent(), 16);
  EXPECT_NE(adapter_.redundancy(), at_ten);
}

TEST_F(BlockCodingFecAdapterTest, CongestionLossOrAnotherSenderSwitchesFecOff) {
  stats_.bandwidth_estimate = Bandwidth::FromBitsPerSecond(10000000);
  EvaluateWithLoss(0.26f, 200);
  ASSERT_EQ(adapter_.redundancy(), 100);
  stats_.congestion_control_type = CongestionControlType::kCubicBytes;
  Run();
  Run();
  EXPECT_EQ(delegate_.settings.back(), (std::pair<uint16_t, uint16_t>{1, 0}));
  // Two calls under the other sender hand over {1, 0} once, so an unchanged setting is not
  // repeated to the delegate.
  EXPECT_EQ(std::count(delegate_.settings.begin(), delegate_.settings.end(), std::pair<uint16_t, uint16_t>{1, 0}),
            1);
  stats_.congestion_control_type = CongestionControlType::kBbr;
  stats_.current_loss_type = 1;
  Run();
  EXPECT_EQ(adapter_.redundancy(), 0);
}

struct RepairCase {
  float loss;
  int32_t delay;
  uint16_t repairs;
};

class BlockCodingFecAdapterRepairTest : public BlockCodingFecAdapterTest,
                                        public ::testing::WithParamInterface<RepairCase> {};

// The fraction is dropped, but a nonzero percentage gives at least one repair: 33 percent of five
// is 1.65 and gives 1, 50 percent is 2.5 and gives 2, while 12 percent is 0.6 and still gives 1. A
// loss ratio above one, as in the 1.50 case, ends with no repair.
TEST_P(BlockCodingFecAdapterRepairTest, PercentBecomesRepairSymbolsOfFive) {
  stats_.bandwidth_estimate = Bandwidth::FromBitsPerSecond(100000000);
  EvaluateWithLoss(GetParam().loss, GetParam().delay);
  EXPECT_EQ(delegate_.settings.back().second, GetParam().repairs);
}

// Percent 33 -> 1, 50 -> 2, 12 -> 1, 16 -> 1, 100 -> 5.
INSTANTIATE_TEST_SUITE_P(Repairs, BlockCodingFecAdapterRepairTest,
                         ::testing::Values(RepairCase{0.08f, 45, 1}, RepairCase{0.20f, 45, 2},
                                           RepairCase{0.045f, 20, 1}, RepairCase{0.10f, 0, 1},
                                           RepairCase{0.30f, 90, 5}, RepairCase{1.50f, 90, 0}));

// While plotting is on, each evaluation (not each call) writes one line of its inputs and result.
TEST_F(BlockCodingFecAdapterTest, PlotLineFollowsEachEvaluationWhilePlottingIsOn) {
  const std::string line = "fec(redundancy/loss percent/delay/bandwidth estimate/sending rate/bandwidth limited): ";
  auto count = [&](const LogCapture& log) {
    int lines = 0;
    for (const auto& [severity, text] : log.lines()) lines += text.find(line) != std::string::npos ? 1 : 0;
    return lines;
  };
  // The switch belongs to no object of the fixture, so the test turns it off again itself.
  SetEnableKvtPlot(true);
  {
    LogCapture log;
    Run();
    EXPECT_TRUE(Logged(log, line + "0/0/-1/2000/1000/0"));
    Run();  // 20 ms later: no evaluation
    EXPECT_EQ(count(log), 1);
  }
  SetEnableKvtPlot(false);
  LogCapture log;
  now_ = now_ + Delta::FromMilliseconds(100);
  Run();
  EXPECT_EQ(count(log), 0);
}

}  // namespace
}  // namespace quaro::kvt::test
