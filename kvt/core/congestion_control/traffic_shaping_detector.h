// Recognises a traffic shaper on a path from the receive rates measured while the path stays
// queued: when those rates cluster in a narrow band of a decaying histogram, the band's rate is
// the shaping estimate. BBRv1 owns one and feeds it one sample per acknowledged packet.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/optional.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class TrafficShapingDetectorPeer;
}  // namespace test

class TrafficShapingDetector {
 public:
  using Delta = time::Time::Delta;

  TrafficShapingDetector();
  TrafficShapingDetector(const TrafficShapingDetector&) = delete;
  TrafficShapingDetector& operator=(const TrafficShapingDetector&) = delete;

  // Takes one sample at |now|: the |queueing_bandwidth| (infinite when not measured), the
  // |long_term_bandwidth| (0 when none) and whether the sender is |app_limited|; returns the
  // shaping estimate, infinite when no shaper is recognised.
  Bandwidth UpdateShapingSample(Bandwidth queueing_bandwidth, Bandwidth long_term_bandwidth, bool app_limited,
                                time::Time now);

  // The owner sets these from its configuration.
  void set_enabled(bool enabled) { enabled_ = enabled; }
  void set_detector_reset_time(Delta time) { detector_reset_time_ = time; }
  void set_estimate_reset_time(Delta time) { estimate_reset_time_ = time; }

  bool enabled() const { return enabled_; }
  bool initialized() const { return initialized_; }
  Bandwidth shaping_estimate() const { return shaping_estimate_; }
  uint64_t required_initial_count() const { return required_initial_count_; }

  // The histogram bucket of a rate of |kbps| kbit/s.
  static uint32_t BucketOf(int32_t kbps);

 private:
  friend class test::TrafficShapingDetectorPeer;

  void InitialAndUpdate();
  void UpdateHistogram(int32_t kbps);
  void UpdateShapingBandwidth();
  bool CheckEnoughInitialCount();
  void Reset();

  bool enabled_ = false;
  bool initialized_ = false;
  int32_t forget_factor_q15_ = 0;
  std::vector<int32_t> histogram_q30_;
  std::vector<int32_t> pending_samples_kbps_;
  Delta detector_reset_time_ = Delta::FromSeconds(60);
  Delta estimate_reset_time_ = Delta::FromSeconds(8);
  uint64_t required_initial_count_ = 0;
  uint64_t initial_count_ = 0;
  time::Time last_sample_time_;
  Bandwidth shaping_estimate_ = Bandwidth::Infinite();
  Bandwidth max_long_term_bandwidth_;
};

}  // namespace quaro::kvt
