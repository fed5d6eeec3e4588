// Spaces a path's packets at its congestion sender's pacing rate. It sits between the sent-packet
// manager and the sender, lets a small burst go unpaced when the path leaves quiescence, and takes
// a fixed rate while the path probes bandwidth. The path owns one and switches it per sender.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/core/congestion_control/pacing_sender_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class PacingSenderPeer;
}  // namespace test

class SendAlgorithmInterface;

class PacingSender : public PacingSenderInterface {
 public:
  using Delta = time::Time::Delta;

  // Makes a disabled pacer that releases packets |granularity| early, lets |initial_burst_size|
  // packets go unpaced after quiescence and never paces below |min_pacing_rate|.
  PacingSender(Delta granularity, uint32_t initial_burst_size, Bandwidth min_pacing_rate);
  PacingSender(const PacingSender&) = delete;
  PacingSender& operator=(const PacingSender&) = delete;

  // Records a packet of |bytes| sent at |now| with |bytes_in_flight| before it; call after the
  // sender's own OnPacketSent, only while pacing is enabled.
  void OnPacketSent(time::Time now, uint32_t bytes_in_flight, uint32_t bytes, bool retransmittable);
  // Returns how long a packet must wait at |now| with |bytes_in_flight|: the sender's window wait,
  // else the pacing wait.
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool retransmittable) override;
  // The rate packets leave at: the forced rate while one is set, else the sender's rate, at least
  // the min pacing rate while enabled.
  Bandwidth PacingRate() const;

  // Sets the early-release |granularity|, at most 10 ms; an infinite or negative one is ignored.
  void SetPacingGranularity(Delta granularity);
  // Switches pacing on or off (|enabled|); a change resets the burst and the schedule.
  void SetEnabled(bool enabled);
  // Refills the burst tokens and clears the schedule and the unlimited window.
  void ResetBurstState();

  // Sets the sender asked for windows and rates (not owned); the path sets it on every switch.
  void set_sender(SendAlgorithmInterface* sender) { sender_ = sender; }
  void set_min_pacing_rate(Bandwidth rate) { min_pacing_rate_ = rate; }
  // Sets the initial burst size and the burst tokens to |packets|.
  void set_initial_burst_size(uint32_t packets) { initial_burst_size_ = burst_tokens_ = packets; }
  // Sets the application's maximum source rate (infinite when none).
  void set_max_source_rate(Bandwidth rate) { max_source_rate_ = rate; }
  // Sets the fixed rate of a bandwidth probe; 0 ends it.
  void set_forced_rate(Bandwidth rate) { forced_rate_ = rate; }
  // Sets the length of the window in which the sender's congestion window is ignored; the window
  // starts the next time the congestion window blocks (0 ends any window).
  void set_unlimited_duration(Delta duration) {
    unlimited_duration_ = duration;
    unlimited_end_ = time::Time::Zero();
  }
  // Restarts the pacing schedule from the next packet on (the application paused).
  void clear_window_open() { window_open_ = false; }

  bool enabled() const { return enabled_; }
  Delta granularity() const { return granularity_; }
  Bandwidth forced_rate() const { return forced_rate_; }

 private:
  friend class test::PacingSenderPeer;

  bool HasForcedRate() const { return !forced_rate_.IsZero() && !forced_rate_.IsInfinite(); }

  SendAlgorithmInterface* sender_ = nullptr;
  Delta granularity_;
  uint32_t initial_burst_size_;
  uint32_t burst_tokens_;
  time::Time ideal_next_packet_send_time_;
  Bandwidth min_pacing_rate_;
  Bandwidth max_source_rate_ = Bandwidth::Infinite();
  Delta unlimited_duration_;
  time::Time unlimited_end_;
  Bandwidth forced_rate_;
  bool window_open_ = false;
  bool enabled_ = false;
};

}  // namespace quaro::kvt
