// Stands between the bandwidth sampler and BBRv1's maximum-bandwidth filter and decides which
// samples may raise it: samples of application-limited or abnormal periods refresh the estimate
// but do not raise it, policing and random loss are compensated, the estimate is capped near
// what the path delivered under loss, and its growth is bounded over time while the path is
// limited. BBRv1 owns one while its reviser switch is on.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/base/windowed_filter.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class BandwidthSampleReviserPeer;
}  // namespace test

class ConnectionStats;
class RttStats;

class BandwidthSampleReviser {
 public:
  using Delta = time::Time::Delta;
  using MaxBandwidthFilter = WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, uint64_t, uint64_t>;

  // BBRv1's modes, as the reviser is told them.
  static constexpr uint32_t kStartup = 0;
  static constexpr uint32_t kDrain = 1;
  static constexpr uint32_t kProbeBw = 2;
  static constexpr uint32_t kProbeRtt = 3;
  // While loss is random, a smoothed RTT above the recent minimum by more than this part of it
  // (an eighth) means a queue stands at the bottleneck, and no loss is made up in the estimate.
  static constexpr int64_t kStandingQueueDivisor = 8;

  // Bounds how fast an estimate may grow above a reference while the path is bandwidth-limited.
  class BandwidthIncreaseLimiter {
   public:
    // Returns |candidate| limited at |now| to a factor of the reference the limit started from:
    // the factor grows with the time since then and depends on the loss (|smoothed_loss|,
    // |loss|); it applies only while |probing| and |in_limit|, |reference| < |candidate|, and the
    // queue is short (|queueing_time|, |smoothed_queueing_time|) or the application sets a
    // maximum (|application_maximum_set|) under |random_loss|.
    Bandwidth IncreaseLimit(time::Time now, Bandwidth candidate, Bandwidth reference, bool probing, bool in_limit,
                            float smoothed_loss, float loss, Delta queueing_time, Delta smoothed_queueing_time,
                            bool application_maximum_set, bool random_loss);
    void set_enabled(bool enabled) { enabled_ = enabled; }
    bool enabled() const { return enabled_; }

   private:
    bool enabled_ = true;
    time::Time start_time_;
    Bandwidth base_bandwidth_;
    Bandwidth last_reference_;
  };

  // Revises samples over the path's |stats| (may be null) and |rtt|, feeding |sender_filter| (the
  // sender's maximum-bandwidth filter); none is owned.
  BandwidthSampleReviser(const ConnectionStats* stats, const RttStats* rtt, MaxBandwidthFilter* sender_filter);
  BandwidthSampleReviser(const BandwidthSampleReviser&) = delete;
  BandwidthSampleReviser& operator=(const BandwidthSampleReviser&) = delete;

  // Takes one sample (|bandwidth|, |raw_bandwidth|, |long_term_bandwidth|, |app_limited|) at |now|
  // in round |round| and BBR |mode|, with the traffic-shaping estimate |shaping_estimate|
  // (infinite when none) and the time STARTUP was last entered; returns the revised estimate, 0
  // when the sample is not usable. Feeds the sender filter when the estimate may raise it. Without
  // statistics nothing is revised: |raw_bandwidth| comes back as it is.
  Bandwidth OnBandwidthSample(uint32_t mode, bool app_limited, Bandwidth bandwidth, Bandwidth raw_bandwidth,
                              Bandwidth long_term_bandwidth, Bandwidth shaping_estimate, uint64_t round,
                              time::Time now, time::Time startup_entry_time);
  // Lowers the reviser's filters to |bandwidth| in round |round| after early congestion.
  void OnEarlyCongestionDetected(Bandwidth bandwidth, uint64_t round);

  void set_loss_cap_enabled(bool enabled) { loss_cap_enabled_ = enabled; }
  void set_application_maximum_set(bool set) { application_maximum_set_ = set; }
  void set_floor_bandwidth(Bandwidth floor) { floor_bandwidth_ = floor; }
  void set_always_cap(bool always) { always_cap_ = always; }
  BandwidthIncreaseLimiter* result_limiter() { return &result_limiter_; }
  BandwidthIncreaseLimiter* raw_limiter() { return &raw_limiter_; }

  bool loss_cap_enabled() const { return loss_cap_enabled_; }
  bool always_cap() const { return always_cap_; }
  Bandwidth floor_bandwidth() const { return floor_bandwidth_; }
  bool application_maximum_set() const { return application_maximum_set_; }
  Bandwidth loss_compensated_maximum() const { return loss_compensated_maximum_; }

 private:
  friend class test::BandwidthSampleReviserPeer;

  // Step R with the reviser's statistics for |limiter| at |now|.
  Bandwidth Limit(BandwidthIncreaseLimiter* limiter, time::Time now, Bandwidth candidate, Bandwidth reference,
                  uint32_t mode) const;

  bool loss_cap_enabled_ = true;
  bool application_maximum_set_ = false;
  Bandwidth floor_bandwidth_;
  const ConnectionStats* stats_;
  const RttStats* rtt_;
  BandwidthIncreaseLimiter result_limiter_;
  BandwidthIncreaseLimiter raw_limiter_;
  bool always_cap_ = true;
  MaxBandwidthFilter raw_filter_;
  Bandwidth loss_compensated_maximum_ = Bandwidth::Infinite();
  MaxBandwidthFilter long_term_filter_;
  int32_t long_term_countdown_ = -1;
  int32_t raw_countdown_ = -1;
  int32_t main_countdown_ = -1;
  Bandwidth long_term_held_back_;
  Bandwidth raw_held_back_;
  Bandwidth main_held_back_;
  time::Time last_below_cap_time_;
  MaxBandwidthFilter result_filter_;
  MaxBandwidthFilter* sender_filter_;
};

}  // namespace quaro::kvt
