// Tells congestion loss from random loss on one path, from its loss rate, loss bursts, RTT and
// jitter over the last link-statistics intervals. The path keeps one while loss differentiation
// is enabled and publishes its classification in the connection statistics, where the senders
// read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt/base/connection_stats.h"
#include "kvt/network/rtt_stats.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class LossDifferentiationAlgorithmPeer;
}  // namespace test

class LossDifferentiationAlgorithm {
 public:
  // One interval's figures: rates as fractions of 1, times in milliseconds, bit rate in kbit/s.
  struct NetStats {
    float loss_rate = 0;
    float burst_loss_rate = 0;
    float rtt = 0;
    float jitter = 0;
    int32_t most_often_burst_count = 0;
    uint32_t sent_packet_count = 0;
    int32_t sent_bitrate = 0;
    bool traffic_policing_detected = false;
    // The median RTT the path measured as it declared the interval's packets lost, ms; negative
    // when it recorded none (the RTT above then stands in for it).
    float loss_rtt = -1;
  };

  LossDifferentiationAlgorithm() = default;
  LossDifferentiationAlgorithm(const LossDifferentiationAlgorithm&) = delete;
  LossDifferentiationAlgorithm& operator=(const LossDifferentiationAlgorithm&) = delete;

  // Takes the path's link statistics |stats| and |rtt| at |now|; classifies from half a second
  // after the first call on, at most once per half second, and only while the statistics hold a
  // jitter, a loss rate and a burst loss rate.
  void Update(time::Time now, const ConnectionStats& stats, const RttStats& rtt);
  // Classifies the interval |stats| measured at |now| as congestion loss, random loss or neither.
  void Update(const NetStats& stats, time::Time now);
  // Records that the path declared a packet lost while its newest RTT sample was |latest_rtt|:
  // that sample, of a packet sent just after the lost one, tells how full the path's queue was.
  void OnPacketLost(time::Time::Delta latest_rtt);

  bool IsLikelyCongestLoss() const;
  bool IsLikelyRandomLoss() const;
  // 1 when loss is likely congestion loss, else 2 when likely random loss, else 0.
  uint8_t CurrentLossType() const;
  // 2 when loss is likely random and the newest interval was random, 1 when neither holds, else 0.
  uint8_t LatestLossType() const;
  // Forgets the classifications, the loss rates and the RTTs recorded with losses; the next
  // interval with losses counts as the first.
  void Reset();

  // The jitter above its minimum in ms; -1 until measured.
  float jitter_diverge() const { return jitter_diverge_; }
  // Sets the smoothed loss rate from which every interval counts as congestion (|rate|, fraction).
  void set_max_random_loss_rate(float rate) { max_random_loss_rate_ = rate; }

 private:
  friend class test::LossDifferentiationAlgorithmPeer;

  // The median of the recorded loss RTTs in ms; -1 when none was recorded.
  float MedianLossRtt() const;

  // Bit 0 is the newest classification; three are kept.
  static constexpr uint8_t kHistoryMask = 0x7;

  time::Time stable_since_;
  float last_loss_rate_ = 0;
  float smoothed_loss_rate_ = 0;
  float max_random_loss_rate_ = 0.8f;
  float min_rtt_ = -1;
  float min_jitter_ = 1000000;
  float jitter_diverge_ = -1;
  time::Time last_update_;
  uint8_t congestion_history_ = 0;
  uint8_t random_history_ = 0;
  // Whether an interval with losses was classified since construction or the last Reset.
  bool lossy_interval_seen_ = false;
  // The RTTs (ms) recorded with losses since the last classification, and in the interval before
  // it: together they cover about the span of the loss rate. At most kMaxLossRtts each.
  static constexpr size_t kMaxLossRtts = 256;
  std::vector<float> loss_rtts_ms_;
  std::vector<float> previous_loss_rtts_ms_;
};

}  // namespace quaro::kvt
