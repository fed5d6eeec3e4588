// Sends one path's view of its own traffic to the peer: composes a congestion feedback frame from
// the path's statistics once per interval (or piggybacked by the sent-packet manager), re-sends
// the newest one when it is lost, and tracks how fresh the peer's own feedback is.
#pragma once

#include <cstdint>

#include "kvt/base/clock.h"
#include "kvt/base/connection_stats.h"
#include "kvt/network/congestion_feedback_manager_interface.h"
#include "kvt/protocol/congestion_feedback_frame.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class CongestionFeedbackManager : public CongestionFeedbackManagerInterface {
 public:
  using Delta = time::Time::Delta;

  // How late a periodic feedback may be before the timer sends it.
  static constexpr Delta kMaxEndurableDelay = Delta::FromMilliseconds(100);
  // Peer statistics older than this are stale when the interval gives no shorter limit.
  static constexpr Delta kMaxCongestionFeedbackValidTime = Delta::FromSeconds(10);

  class Delegate {
   public:
    // Sends |frame|, composed (or re-sent) at |now|.
    virtual void OnComposedCongestionFeedback(time::Time now, CongestionFeedbackFrame frame) = 0;
    virtual ~Delegate() = default;
  };

  // Makes a manager reading |clock| and the path's |stats| and reporting to |delegate| (none
  // owned; |stats| may be null, which stops feedback).
  CongestionFeedbackManager(const Clock* clock, Delegate* delegate, const ConnectionStats* stats);
  CongestionFeedbackManager(const CongestionFeedbackManager&) = delete;
  CongestionFeedbackManager& operator=(const CongestionFeedbackManager&) = delete;

  // The path's tick at |now|: composes and hands over a frame when the interval (plus 100 ms of
  // grace) has passed since the last one.
  void MaybeGenerateCongestionFeedback(time::Time now);
  // Whether a frame is due at |now| with |lateness| of grace (never while paused).
  bool IsTimeToSendCongestionFeedback(time::Time now, Delta lateness) const override;
  // The frame of |now|, which counts as sent.
  CongestionFeedbackFrame ComposeCongestionFeedbackFrame(time::Time now) override;
  // The largest size a frame can take: 20 bytes plus 4 per sending stream.
  uint64_t PredictSerializedSizeAtMost() const override;
  // A feedback |frame| was lost at |now|: sent again only when it is the newest and the last send
  // was at most 500 ms ago.
  void OnCongestionFeedbackLost(time::Time now, const CongestionFeedbackFrame& frame);
  // The peer's |frame| arrived at |now|; true when it is newer than any before.
  bool OnCongestionFeedbackReceived(time::Time now, const CongestionFeedbackFrame& frame);
  // Whether the peer's last feedback is too old at |now| (twice the interval, or 10 s).
  bool IsPeerStatsOutdated(time::Time now) const;

  void set_interval(Delta interval) { interval_ = interval; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

  Delta interval() const { return interval_; }
  bool enabled() const { return enabled_; }
  time::Time last_sent_time() const { return last_sent_time_; }

 private:
  static bool IsOn(Delta interval) { return !interval.IsZero() && !interval.IsInfinite(); }

  Delegate* delegate_;
  const ConnectionStats* stats_;
  time::Time creation_time_;
  time::Time last_sent_time_;
  time::Time last_peer_feedback_time_;
  Delta interval_ = Delta::FromMilliseconds(200);
  uint32_t newest_peer_timestamp_ = 0;
  uint32_t last_sent_timestamp_ = 0;
  bool enabled_ = true;
};

}  // namespace quaro::kvt
