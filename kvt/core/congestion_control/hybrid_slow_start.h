// The delay-increase exit from slow start (HyStart): within each round it watches the first RTT
// samples and ends slow start once they rise clearly above the path's minimum RTT. The CUBIC and
// Reno sender keeps one.
#pragma once

#include <cstdint>

#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class HybridSlowStartPeer;
}  // namespace test

class HybridSlowStart {
 public:
  using Delta = time::Time::Delta;

  HybridSlowStart() = default;
  HybridSlowStart(const HybridSlowStart&) = delete;
  HybridSlowStart& operator=(const HybridSlowStart&) = delete;

  // Takes the |latest_rtt| sample against the path's |min_rtt| with a window of
  // |congestion_window_in_packets|; true once slow start should end.
  bool ShouldExitSlowStart(Delta latest_rtt, Delta min_rtt, uint32_t congestion_window_in_packets);
  // Records the 24-bit value of the last retransmittable packet sent.
  void set_last_sent_packet_number(uint32_t value) { last_sent_packet_number_ = value; }
  // Ends the round so that the next sample starts a new one.
  void set_started(bool started) { started_ = started; }
  // Clears the round and the found exit (after a retransmission timeout).
  void Restart() { started_ = found_ = false; }

  bool started() const { return started_; }
  bool found() const { return found_; }
  uint32_t round_end_packet_number() const { return round_end_packet_number_; }

 private:
  friend class test::HybridSlowStartPeer;

  bool started_ = false;
  bool found_ = false;
  uint32_t last_sent_packet_number_ = 0;
  uint32_t round_end_packet_number_ = 0;
  uint32_t rtt_sample_count_ = 0;
  Delta current_min_rtt_;
};

}  // namespace quaro::kvt
