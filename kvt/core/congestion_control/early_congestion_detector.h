// Detects congestion early in BBRv1's PROBE_BW: a run of samples, taken with the window full,
// that collapse below 40 % of the estimate while the RTT has grown far above its minimum. When
// the run lasts long enough and the statistics confirm a congested delay trend, BBRv1 cuts its
// maximum bandwidth to the run's largest sample.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ConnectionStats;

class EarlyCongestionDetector {
 public:
  using Delta = time::Time::Delta;

  // Reads the path's |stats| (not owned, may be null).
  explicit EarlyCongestionDetector(const ConnectionStats* stats) : stats_(stats) {}
  EarlyCongestionDetector(const EarlyCongestionDetector&) = delete;
  EarlyCongestionDetector& operator=(const EarlyCongestionDetector&) = delete;

  // Takes one sample at |now|: the estimate |max_bandwidth|, the |sample_bandwidth|, the event's
  // |acked_bytes|, the |congestion_window|, |prior_in_flight| and the |smoothed_rtt| against the
  // |recent_min_rtt|. Returns the bandwidth to cut to once a run is confirmed, else 0.
  Bandwidth MaybeEarlyCongestionHappened(time::Time now, Bandwidth max_bandwidth, Bandwidth sample_bandwidth,
                                         uint32_t acked_bytes, uint32_t congestion_window, uint32_t prior_in_flight,
                                         Delta smoothed_rtt, Delta recent_min_rtt);

  void set_enabled(bool enabled) { enabled_ = enabled; }
  uint32_t run_count() const { return run_count_; }

 private:
  void ClearRun();

  bool enabled_ = true;
  time::Time run_start_;
  Bandwidth run_maximum_;
  uint32_t run_count_ = 0;
  const ConnectionStats* stats_;
};

}  // namespace quaro::kvt
