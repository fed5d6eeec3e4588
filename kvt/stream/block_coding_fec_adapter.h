// Chooses a block-coding writer's group settings from the connection's statistics when the
// stream was given adaptive FEC parameters: loss and delay give a redundancy percentage through a
// fixed table, limited to the spare bandwidth, switched off when the link is bandwidth limited or
// its loss is congestion loss; the writer gets five sources and the matching repair count. It
// works only under the BBRv1 sender.
#pragma once

#include <cstdint>
#include <optional>

#include "kvt/base/connection_stats.h"
#include "kvt/stream/fec_parameters.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class BlockCodingFecAdapter {
 public:
  static constexpr time::Time::Delta kEvaluationInterval = time::Time::Delta::FromMilliseconds(100);
  static constexpr uint16_t kUnique = 5;

  // The block-coding writer.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Applies the group settings of |parameters|.
    virtual void OnFecParametersUpdated(const FecParameters& parameters) = 0;
  };

  // Hands its settings to |delegate|.
  explicit BlockCodingFecAdapter(Delegate* delegate) : delegate_(delegate) {}
  BlockCodingFecAdapter(const BlockCodingFecAdapter&) = delete;
  BlockCodingFecAdapter& operator=(const BlockCodingFecAdapter&) = delete;

  // Re-evaluates the redundancy from |stats| at |now| (at most every 100 ms, and only when the
  // statistics moved enough) and hands the delegate new settings when it changed.
  void FecStrategyGenAndApply(const ConnectionStats& stats, time::Time now);
  // True when |stats| moved enough since the last evaluation (always the first time).
  bool TimeToUpdateFecStrategy(const ConnectionStats& stats);
  // The redundancy percentage for the stored loss and |stats|' delay, within the spare bandwidth.
  uint16_t OnFecStrategyGen(const ConnectionStats& stats);
  // Remembers |stats| as the base of the next comparison.
  void CacheConnectionStat(const ConnectionStats& stats);
  // True when |stats| leave no room for repair traffic.
  bool BandwidthLimited(const ConnectionStats& stats) const;

  uint16_t redundancy() const { return redundancy_; }
  int16_t loss_percent() const { return loss_percent_; }

 private:
  void FecStrategyApply();
  void DisableFec();
  // One plot line per evaluation, while plotting is on.
  void WritePlotRecord(const ConnectionStats& stats, time::Time now, bool limited) const;

  Delegate* delegate_;
  uint16_t redundancy_ = 0;
  // Starts apart from any result so that the first evaluation is always handed over.
  uint16_t applied_redundancy_ = 1;
  int64_t sending_rate_ = 0;
  int64_t cached_sending_rate_ = 0;
  std::optional<uint32_t> cached_delay_ = 0;
  int64_t cached_bandwidth_estimate_ = 0;
  int16_t cached_loss_percent_ = 0;
  int16_t loss_percent_ = 0;
  bool initialized_ = false;
  time::Time last_evaluation_time_;
};

}  // namespace quaro::kvt
