// Puts an RttStats into a chosen state for the tests of its readers.
#pragma once

#include "kvt/network/rtt_stats.h"

namespace quaro::kvt::test {

class RttStatsPeer {
 public:
  using Delta = time::Time::Delta;

  // Makes |rtt| hold |smoothed|, |latest| and |mean_deviation| as if sampled, with |latest| also
  // as the minimum and recent minimum.
  static void Set(RttStats* rtt, Delta smoothed, Delta latest, Delta mean_deviation) {
    rtt->smoothed_rtt_ = smoothed;
    rtt->latest_rtt_ = latest;
    rtt->mean_deviation_ = mean_deviation;
    rtt->min_rtt_ = latest;
    rtt->recent_min_rtt_.rtt = latest;
  }
  static void SetRecentMinRtt(RttStats* rtt, Delta recent_min) { rtt->recent_min_rtt_.rtt = recent_min; }
  static void SetMinRtt(RttStats* rtt, Delta min) { rtt->min_rtt_ = min; }
};

}  // namespace quaro::kvt::test
