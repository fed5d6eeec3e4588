// The bandwidth estimator of the QuaroCC sender: from RTT samples and per-second statistics
// reports (queueing indicator, loss, delivered rate) it decides about once a second on a target
// rate in kbps, raising it in small steps while the RTT stays near its local minimum, cutting it
// when the RTT or the queueing indicator rises, and holding it after each cut.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/core/congestion_control/packet_ack_stat.h"

namespace quaro::kvt {

namespace test {
class QuaroBandwidthEstimationPeer;
}  // namespace test

class QuaroBandwidthEstimation {
 public:
  // Selects a threshold set; the sender uses level 3.
  enum BandwidthAggressiveLevel : int32_t { kLevel0 = 0, kLevel1 = 1, kLevel2 = 2, kLevel3 = 3, kLevel4 = 4 };

  // Every measurement of the estimator; times in ms of the engine clock, rates in kbps, RTTs in ms.
  struct BackChannel {
    // Returns every field but the estimate, the result, the target and the two change times to
    // its initial value.
    void SoftReset();

    int32_t rtt_sum = 0;
    int32_t artt = 0;
    int32_t artt_smooth = -1;
    int32_t rtt = 0;
    int32_t rttmax = 0;
    int32_t min1 = 0;
    uint32_t bwe = 0;
    int32_t start_rtt_min = 0;
    int32_t start_rtt_max = 0;
    int32_t start_bwsent = 0;
    uint32_t start_sum = 0;
    int32_t arttmin = 0;
    int32_t start_state = 1;
    int32_t rtt_ring[16] = {};
    int32_t rtt_count = 0;
    int32_t rtt_index = 0;
    int32_t var = 0;
    uint32_t bwsent = 0;
    uint32_t result_kbps = 0;
    int32_t target = -1;
    double curloss = 0;
    double aloss = 0;
    double start_loss_max = 0;
    int32_t acc = 0;
    int32_t accbase = 0;
    int32_t acca = -10001;
    int32_t accv = 0;
    bool bwe_valid = false;
    double bwe_avg = 200.0;
    uint32_t prhold = 20000;
    // Start of the running hold and end of the last one, in ms of the engine clock; -1 when none.
    // They keep the whole clock value, so a hold works however long the device has been up.
    int64_t onhold = -1;
    int64_t hold_end_time = -1;
    int32_t holdcnt = 0;
    uint32_t chold = 0;
    int32_t up = 0;
    int32_t goodrtt = 0;
    int32_t accCnt = 0;
    int32_t below_min_count = 0;
    uint32_t bwsent_sum = 0;
    uint32_t bwsent_count = 0;
    bool rtt_updated = false;
    bool big_drop = false;
    int64_t last_check_time = -1;
    int64_t last_change_time = 0;
    int64_t last_quick_bw_up_stop_time = 0;
  };

  // An estimator of |level| between |min_kbps| and |max_kbps| (0: a ceiling of 800) starting from
  // |start_kbps|, created at |now| ms.
  QuaroBandwidthEstimation(BandwidthAggressiveLevel level, int64_t min_kbps, int64_t max_kbps, int64_t start_kbps,
                           int64_t now);
  QuaroBandwidthEstimation(const QuaroBandwidthEstimation&) = delete;
  QuaroBandwidthEstimation& operator=(const QuaroBandwidthEstimation&) = delete;

  // Sets the floor |min_kbps| and ceiling |max_kbps|, and the start estimate |start_kbps| when positive.
  void SetBitrates(int64_t min_kbps, int64_t max_kbps, int64_t start_kbps);
  // Takes one RTT sample of |rtt| ms measured at |now| ms.
  void SetCurrentRtt(int rtt, int64_t now);
  // Takes one statistics |report|; a check becomes due.
  void SetPacketStat(const PacketActStat::StatReport& report);
  // Whether a check is due at |now| ms: a report or an RTT spike arrived, or a quick increase fits.
  bool TimeToUpdateUserBwEst(int64_t now);
  // Runs the decision at |now| ms and publishes its result.
  void CheckUserBandwidth(int64_t now);
  // Writes the published result (the start estimate before one) to |kbps|; false when neither is positive.
  bool GetNetworkParameters(int64_t* kbps) const;
  // Whether the estimate stays well below the ceiling: the path may limit the rate.
  bool MayBeBandwidthLimited() const { return no_sufficient_bw_; }

  // Makes |start| the target and the estimate start / 0.9.
  void GetUserInitBandwidth(int start);
  // Re-learns the local RTT minimum from the latest sample and rebases the queueing indicator.
  void ResetLocalMinimalRtt();
  // Cuts the estimate toward the delivered rate under heavy loss; the argument is not used.
  void ChopBweForLowRecvBr(int unused);

  // The largest bandwidth for a maximum send bitrate |a| (|b| when |a| is 0), with a 50 kbps
  // margin when |with_margin|, plus |extra|.
  static int MaxSendBr2MaxBw(uint32_t a, uint32_t b, bool with_margin, int extra);
  // The maximum send bitrate for a bandwidth |bw| less |extra| and, when |with_margin|, 50 kbps.
  static int MaxBw2MaxSendBr(int bw, bool with_margin, int extra);
  // |a| when 0 < a <= |b|, else 0.
  static int GetResetThresholdBw(int a, uint32_t b);

 private:
  friend class test::QuaroBandwidthEstimationPeer;

  // Ends a running hold at |now| ms.
  void EndHold(int64_t now);
  // The current average RTT: the ring average once filled, else the mean of the filled slots.
  int32_t CurrentAverageRtt() const;
  // The queueing indicator over its baseline, in 64 bits: both come from the peer's receive
  // times and may lie anywhere in the i32 range.
  int64_t Diff() const {
    return static_cast<int64_t>(back_channel_->acc) - static_cast<int64_t>(back_channel_->accbase);
  }

  std::unique_ptr<BackChannel> back_channel_;
  BandwidthAggressiveLevel level_;
  int32_t min_kbps_;
  int32_t max_kbps_;
  int32_t start_kbps_;
  int32_t last_result_kbps_ = -1;
  bool update_pending_ = false;
  int32_t reference_kbps_ = -1;
  int64_t no_sufficient_bw_time_;
  bool no_sufficient_bw_ = false;
  // The time of the check that is running, for the steps it calls.
  int64_t check_time_ = 0;
};

}  // namespace quaro::kvt
