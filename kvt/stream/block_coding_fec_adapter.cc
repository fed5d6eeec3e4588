/*
 * Turns connection statistics into a repair count and tells the delegate when the outcome changes.
 * Under BBR, each call to FecStrategyGenAndApply refreshes the sending rate, recomputes the
 * percentage at most once per interval, and then lets BandwidthLimited override it with zero.
 * TimeToUpdateFecStrategy compares against what CacheConnectionStat stored at the last
 * recomputation, and OnFecStrategyGen reads the loss and rate kept in members, so the order of
 * these calls matters. FecStrategyApply translates the percentage into repairs for a group of
 * kUnique sources.
 */
#include "kvt/stream/block_coding_fec_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "kvt/base/counter_record.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"

namespace quaro::kvt {

using time::Time;

namespace {

constexpr int64_t kBandwidthChangeKbps = 50;
constexpr int64_t kDelayChangeMs = 30;
constexpr int64_t kLossChangePercent = 5;
constexpr time::Time::Delta kMaxQueueingDelay = time::Time::Delta::FromMilliseconds(40);
constexpr uint8_t kCongestionLoss = 1;

// Redundancy percent by loss percent (rows: first bound at least the loss) and delay (columns:
// first bound at least the delay).
constexpr int16_t kLossBounds[] = {0, 3, 5, 10, 15, 20, 25, 30, 100};
constexpr uint16_t kDelayBounds[] = {0, 30, 60, 120};
// There is one row per loss bound, and one column per delay bound plus a fifth for delays above
// the last. Loss 4 and delay 50 pick row 2 (bound 5) and column 2 (bound 60), which gives 20.
constexpr uint16_t kFecRedundancyGraphTable[9][5] = {
    {0, 0, 0, 0, 0},         {10, 12, 16, 20, 20},    {12, 16, 20, 25, 25},
    {16, 25, 33, 33, 33},    {20, 25, 33, 33, 33},    {25, 33, 50, 50, 50},
    {33, 50, 50, 100, 100},  {50, 50, 100, 100, 100}, {50, 50, 100, 100, 100},
};

int64_t SendingRate(const ConnectionStats& stats) {
  return std::max<int64_t>(0, stats.smoothed_source_bytes_sent_rate + stats.smoothed_fec_bytes_sent_rate);
}

}  // namespace

void BlockCodingFecAdapter::FecStrategyGenAndApply(const ConnectionStats& stats, Time now) {
  if (stats.congestion_control_type != CongestionControlType::kBbr) {
    KVT_LOG(0) << "fec unexpected cc type:" << static_cast<uint32_t>(stats.congestion_control_type);
    DisableFec();
    return;
  }
  sending_rate_ = SendingRate(stats);
  bool evaluated = false;
  if (now >= last_evaluation_time_ + kEvaluationInterval) {
    evaluated = true;
    last_evaluation_time_ = now;
    KVT_LOG(0) << "fec redundancy: " << redundancy_;
    if (TimeToUpdateFecStrategy(stats)) {
      redundancy_ = OnFecStrategyGen(stats);
      CacheConnectionStat(stats);
    }
  }
  // Checked on every call and not just once per interval, so repairs stop as soon as the link
  // fills up. The zero then stays until an evaluation recomputes the percentage.
  const bool limited = BandwidthLimited(stats);
  if (limited) redundancy_ = 0;
  if (redundancy_ != applied_redundancy_) {
    FecStrategyApply();
    applied_redundancy_ = redundancy_;
  }
  if (evaluated && IsKvtPlotEnabled() && ShouldWriteKvtLine(logging::kInfo)) WritePlotRecord(stats, now, limited);
}

// Runs after the override, so the redundancy it shows is already zero when the link is limited.
// The object's address in the series name keeps the lines of several adapters apart.
void BlockCodingFecAdapter::WritePlotRecord(const ConnectionStats& stats, Time now, bool limited) const {
  // Rates in kbit/s, the delay in ms (-1 without one).
  CounterRecord record("fec", now, "fec " + std::to_string(reinterpret_cast<uintptr_t>(this)), CounterRecord::kLine,
                       CounterRecord::kRaw);
  record.AddCounters("fec", "",
                     {{"redundancy", redundancy_},
                      {"loss percent", loss_percent_},
                      {"delay", stats.delay_value_ms ? static_cast<int>(*stats.delay_value_ms) : -1},
                      {"bandwidth estimate", static_cast<int>(stats.bandwidth_estimate.ToBitsPerSecond() / 1000)},
                      {"sending rate", static_cast<int>(sending_rate_ / 1000)},
                      {"bandwidth limited", limited}});
  logging::SafeLogger line(__FILE__, __LINE__, logging::kInfo);
  line.stream() << "[KVT]";
  record.ToString(line.stream());
}

bool BlockCodingFecAdapter::TimeToUpdateFecStrategy(const ConnectionStats& stats) {
  if (!initialized_) {
    initialized_ = true;
    return true;
  }
  const int64_t bandwidth = stats.bandwidth_estimate.ToBitsPerSecond();
  // Both sides are cut to whole kbit/s before the strict comparison: a move from 1000 to 1050 does
  // not count, one to 1051 does.
  if (std::llabs(bandwidth / 1000 - cached_bandwidth_estimate_ / 1000) > kBandwidthChangeKbps) return true;
  // A missing cached delay counts as 0, so a delay that newly appears triggers an update from 31
  // ms on.
  if (!cached_delay_) cached_delay_ = 0;
  if (stats.delay_value_ms &&
      std::llabs(static_cast<int64_t>(*cached_delay_) - static_cast<int64_t>(*stats.delay_value_ms)) > kDelayChangeMs) {
    return true;
  }
  // The ratio becomes a whole percentage with its fraction cut off, 0.125 giving 12; the clamp
  // keeps the cast within int16_t.
  loss_percent_ = static_cast<int16_t>(std::clamp(stats.smoothed_loss_ratio * 100.0f, -32768.0f, 32767.0f));
  if (std::abs(loss_percent_ - cached_loss_percent_) > kLossChangePercent) return true;
  return std::llabs(sending_rate_ / 1000 - cached_sending_rate_ / 1000) > kBandwidthChangeKbps;
}

uint16_t BlockCodingFecAdapter::OnFecStrategyGen(const ConnectionStats& stats) {
  const int64_t bandwidth_kbps = stats.bandwidth_estimate.ToBitsPerSecond() / 1000;
  const int64_t rate_kbps = sending_rate_ / 1000;
  // Only four fifths of the unused bandwidth may go to repairs. At 1000 kbit/s of bandwidth and a
  // rate of 900, spare is 80 and headroom 80 * 100 / 900 = 8 percent, which then caps a table
  // value of 20.
  const int64_t spare = bandwidth_kbps > rate_kbps ? (bandwidth_kbps - rate_kbps) * 4 / 5 : 0;
  // The check for 1000 bit/s keeps rate_kbps at 1 or more, so the division never sees zero.
  const int64_t headroom = sending_rate_ >= 1000 ? std::min(rate_kbps, spare) * 100 / rate_kbps : 0;

  const uint16_t delay = static_cast<uint16_t>(stats.delay_value_ms ? *stats.delay_value_ms : 0);
  int row = -1;
  for (int i = 0; i < 9; ++i) {
    if (kLossBounds[i] >= loss_percent_) {
      row = i;
      break;
    }
  }
  // A loss above the last bound matches no row and gets no repairs.
  if (row < 0) return 0;
  int column = 4;
  for (int i = 0; i < 4; ++i) {
    if (kDelayBounds[i] >= delay) {
      column = i;
      break;
    }
  }
  const uint16_t result = static_cast<uint16_t>(std::min<int64_t>(kFecRedundancyGraphTable[row][column], headroom));
  KVT_LOG(0) << "calc redundancy: " << headroom << ", result: " << result;
  return result;
}

// The base moves only when the percentage is recomputed, so slow drift adds up: three steps of 20
// kbit/s pass the threshold of 50 together though none does alone.
void BlockCodingFecAdapter::CacheConnectionStat(const ConnectionStats& stats) {
  cached_bandwidth_estimate_ = stats.bandwidth_estimate.ToBitsPerSecond();
  cached_sending_rate_ = sending_rate_;
  cached_delay_ = stats.delay_value_ms ? std::optional<uint32_t>(static_cast<uint32_t>(*stats.delay_value_ms))
                                       : std::nullopt;
  cached_loss_percent_ = loss_percent_;
}

// The last test compares four fifths of the bandwidth with the rate: at 1000 kbit/s the limit is
// reached from 800 on. A bandwidth estimate of 0 therefore counts as limited even when nothing is
// sent.
bool BlockCodingFecAdapter::BandwidthLimited(const ConnectionStats& stats) const {
  return stats.current_loss_type == kCongestionLoss || stats.bandwidth_limited || stats.application_limited ||
         stats.smoothed_queueing_delay > kMaxQueueingDelay ||
         stats.bandwidth_estimate.ToBitsPerSecond() / 1000 * 4 / 5 <= sending_rate_ / 1000;
}

void BlockCodingFecAdapter::FecStrategyApply() {
  uint16_t repairs = 0;
  // One repair for five sources is 20 percent, so 33 gives 1, 50 gives 2 and 100 gives 5. Smaller
  // positive values are raised to one repair, as the division would turn them into none.
  if (redundancy_ >= 20) {
    repairs = static_cast<uint16_t>(redundancy_ / 20);
  } else if (redundancy_ > 0) {
    repairs = 1;
  }
  FecParameters parameters;
  parameters.group = FecParameters::GroupSettings{kUnique, repairs, false};
  delegate_->OnFecParametersUpdated(parameters);
}

void BlockCodingFecAdapter::DisableFec() {
  // With the percentage already at zero there is nothing to switch off, which also keeps repeated
  // calls from notifying the delegate each time.
  if (redundancy_ == 0) return;
  FecParameters parameters;
  parameters.group = FecParameters::GroupSettings{1, 0, false};
  delegate_->OnFecParametersUpdated(parameters);
  redundancy_ = 0;
}

}  // namespace quaro::kvt
