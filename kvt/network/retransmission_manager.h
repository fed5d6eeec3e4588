// The timer half of loss recovery on one path: decides which retransmission timeout applies
// (none, the loss detector's, or a probe timeout), keeps the deadline, runs a 10 ms timer while a
// deadline or an ack-stuck deadline is pending, and calls the path back when one passes: to run
// loss detection, to send probe packets, or to report that acknowledgements are stuck.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvt/base/clock.h"
#include "kvt/base/connection_stats.h"
#include "kvt/core/congestion_control/loss_detection_interface.h"
#include "kvt/network/outgoing_packet_stream_interface.h"
#include "kvt/network/rtt_stats.h"
#include "transport/base/timer.h"
#include "transport/time/time.h"

namespace quaro::kvt {

enum RetransmissionTimeoutMode : uint8_t {
  QUIESCENCE_MODE = 0,  // nothing in flight
  LOSS_MODE = 1,        // the loss detector has a timeout
  PTO_MODE = 2,         // first probe timeout since the last acknowledgement
  TLP_MODE = 3,         // later probe timeouts
};

class RetransmissionManager {
 public:
  using Delta = time::Time::Delta;

  class Delegate {
   public:
    // The loss detector's timeout passed at |now|: run loss detection.
    virtual void OnNormalLossTimeout(time::Time now) = 0;
    // A probe timeout passed at |now|, the |consecutive_count|-th since the last acknowledgement:
    // send |probe_count| probe packets.
    virtual void OnTailLossProbeTimeout(time::Time now, uint64_t consecutive_count, uint64_t probe_count) = 0;
    // The ack-stuck deadline passed at |now|.
    virtual void OnAckStuckTimeout(time::Time now) = 0;
    // Returns a new repeating timer owned by the caller.
    virtual std::unique_ptr<base::Timer> CreateTimer() = 0;
    // The mode changed from |old_mode| to |new_mode|.
    virtual void OnRetransmissionModeChanged(RetransmissionTimeoutMode old_mode,
                                             RetransmissionTimeoutMode new_mode) = 0;
    virtual ~Delegate() = default;
  };

  // The name of |mode|; empty beyond the known modes.
  static std::string ModeToString(RetransmissionTimeoutMode mode);

  // Makes a manager reporting to |delegate| that reads |clock|, |rtt| and the path's sent-packet
  // history |outgoing| (none owned); it computes timeouts only while |enabled|.
  RetransmissionManager(Delegate* delegate, const Clock* clock, const RttStats* rtt,
                        const OutgoingPacketStreamInterface* outgoing, bool enabled);
  RetransmissionManager(const RetransmissionManager&) = delete;
  RetransmissionManager& operator=(const RetransmissionManager&) = delete;

  // After every packet the path sends at |now|; |retransmittable| tells whether it carries
  // retransmittable frames.
  void OnPacketSent(bool retransmittable, time::Time now);
  // After a congestion event at |now|; |acked| tells whether a packet was newly acknowledged.
  void OnCongestionEvent(time::Time now, bool acked);
  // The path moved to another network: the count of probe timeouts in a row goes back to 0 and
  // the back-off to 1, the mode and deadline stay.
  void ResetProbeBackoff();
  // The handshake completed at |now|: timeouts are computed from now on.
  void OnOneRttHandshakeFinished(time::Time now);
  // Chooses the mode from what is in flight and the loss detector at |now|, and the deadline.
  void UpdateRetransmissionMode(time::Time now);
  // Recomputes the deadline of the current mode at |now|.
  void UpdateRetransmissionTime(time::Time now);
  // The probe timeout: the allowance for a delayed ACK plus the backed-off RTT with deviation.
  Delta GetProbeTimeoutDelay() const;
  // The 10 ms timer's callback.
  void OnHighResolutionTimer();
  // The retransmission deadline passed.
  void OnRetransmissionTimeout();

  // Sets the path's current loss detection (|loss_detection|, not owned).
  void set_loss_detection(const LossDetectionInterface* loss_detection) { loss_detection_ = loss_detection; }
  // Sets the path's statistics (|stats|, not owned, may be null).
  void set_connection_stats(const ConnectionStats* stats) { stats_ = stats; }
  // Sets the time (|deadline|, 0: none) after which acknowledgements count as stuck.
  void set_ack_stuck_deadline(time::Time deadline) { ack_stuck_deadline_ = deadline; }

  RetransmissionTimeoutMode mode() const { return mode_; }
  time::Time retransmission_deadline() const { return retransmission_deadline_; }
  time::Time ack_stuck_deadline() const { return ack_stuck_deadline_; }
  uint64_t consecutive_count() const { return consecutive_count_; }
  float probe_delay_multiplier() const { return probe_delay_multiplier_; }
  bool enabled() const { return enabled_; }

 private:
  // Takes a timer from the delegate and starts it, when there is none.
  void MaybeStartTimer();

  Delegate* delegate_;
  const LossDetectionInterface* loss_detection_ = nullptr;
  const Clock* clock_;
  const OutgoingPacketStreamInterface* outgoing_;
  const ConnectionStats* stats_ = nullptr;
  std::unique_ptr<base::Timer> timer_;
  time::Time last_update_;
  time::Time retransmission_deadline_;
  time::Time ack_stuck_deadline_;
  const RttStats* rtt_;
  uint64_t probe_packet_count_ = 2;
  uint64_t consecutive_count_ = 0;
  float probe_delay_multiplier_ = 1.0f;
  RetransmissionTimeoutMode mode_ = QUIESCENCE_MODE;
  bool enabled_;
};

}  // namespace quaro::kvt
