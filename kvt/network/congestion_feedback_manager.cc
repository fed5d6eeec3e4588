/*
 * Decides when a path's statistics go to the peer and judges the age of what the peer sends back.
 * The periodic tick and the piggybacking caller both end in ComposeCongestionFeedbackFrame, which
 * stamps the send time and so restarts the interval for both. Frames carry milliseconds since
 * creation as their timestamp, and losses and arrivals are ordered by it.
 */
#include "kvt/network/congestion_feedback_manager.h"

namespace quaro::kvt {

namespace {

// A lost feedback is re-sent only this soon after the last send; later the next one is due.
constexpr time::Time::Delta kMaxResendAge = time::Time::Delta::FromMilliseconds(500);
// Intervals up to this long give a staleness limit of twice the interval.
constexpr time::Time::Delta kMaxDoubledInterval = time::Time::Delta::FromSeconds(5);

}  // namespace

CongestionFeedbackManager::CongestionFeedbackManager(const Clock* clock, Delegate* delegate,
                                                     const ConnectionStats* stats)
    : delegate_(delegate),
      stats_(stats),
      creation_time_(clock->Now()),
      last_sent_time_(creation_time_),
      last_peer_feedback_time_(creation_time_) {}

bool CongestionFeedbackManager::IsTimeToSendCongestionFeedback(time::Time now, Delta lateness) const {
  // A paused manager is not piggybacked either.
  if (!enabled_ || stats_ == nullptr || !IsOn(interval_)) return false;
  // The comparison is strict: with a 200 ms interval, 100 ms of lateness and a last send at 1000
  // ms, a frame is not due at 1300 ms but is just after.
  return last_sent_time_ + interval_ + lateness < now;
}

void CongestionFeedbackManager::MaybeGenerateCongestionFeedback(time::Time now) {
  if (!IsTimeToSendCongestionFeedback(now, kMaxEndurableDelay)) return;
  last_sent_time_ = now;
  if (delegate_ == nullptr) return;
  delegate_->OnComposedCongestionFeedback(now, ComposeCongestionFeedbackFrame(now));
}

CongestionFeedbackFrame CongestionFeedbackManager::ComposeCongestionFeedbackFrame(time::Time now) {
  // Stamped here too because a piggybacking caller does not come through
  // MaybeGenerateCongestionFeedback.
  last_sent_time_ = now;
  const int64_t elapsed_ms = (now - creation_time_).ToMilliseconds();
  last_sent_timestamp_ = elapsed_ms <= 0 ? 0 : static_cast<uint32_t>(elapsed_ms);
  static const ConnectionStats& kEmptyStats = *new const ConnectionStats{};  // never destroyed (a send at exit)
  return CongestionFeedbackFrame(stats_ != nullptr ? *stats_ : kEmptyStats, last_sent_timestamp_,
                                 AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)));
}

uint64_t CongestionFeedbackManager::PredictSerializedSizeAtMost() const {
  const uint64_t streams = stats_ != nullptr ? stats_->send_stream_stats.streams.size() : 0;
  return CongestionFeedbackFrame::kFixedSize + 4 * streams;
}

void CongestionFeedbackManager::OnCongestionFeedbackLost(time::Time now, const CongestionFeedbackFrame& frame) {
  if (!enabled_ || delegate_ == nullptr) return;
  if (now - last_sent_time_ > kMaxResendAge) return;
  // A newer frame has been composed since, so this one is superseded. A re-send leaves
  // last_sent_time_ alone, so repeated losses do not stretch the 500 ms window.
  if (frame.feedback_clock_ms() < last_sent_timestamp_) return;
  delegate_->OnComposedCongestionFeedback(now, frame);
}

bool CongestionFeedbackManager::OnCongestionFeedbackReceived(time::Time now, const CongestionFeedbackFrame& frame) {
  // Refuses duplicates and reordered older frames, which then do not refresh the peer's age. The
  // newest timestamp starts at 0, so a frame stamped 0 is refused as well.
  if (frame.feedback_clock_ms() <= newest_peer_timestamp_) return false;
  newest_peer_timestamp_ = frame.feedback_clock_ms();
  last_peer_feedback_time_ = now;
  return true;
}

bool CongestionFeedbackManager::IsPeerStatsOutdated(time::Time now) const {
  // A 200 ms interval gives a limit of 400 ms and a 5 s one gives 10 s; a 6 s interval, or
  // feedback switched off, falls back to the fixed 10 s.
  const Delta limit =
      IsOn(interval_) && interval_ <= kMaxDoubledInterval ? interval_ * 2 : kMaxCongestionFeedbackValidTime;
  return last_peer_feedback_time_ + limit < now;
}

}  // namespace quaro::kvt
