/*
 * Steers a congestion window by queueing delay. An event with acknowledgements goes to
 * OnPacketAcked, which feeds the latest RTT to two windowed minimum filters and compares a target
 * rate with the window's current rate to grow or shrink the window. Except while slow start is
 * growing it, CheckAndUpdateDirection runs before the window moves and adjusts velocity_, which
 * WindowStep then reads. The pacing rate comes last because it derives from the new window.
 * rtt_stats_ must already hold the event's RTT when OnCongestionEvent is called.
 */
#include "kvt/core/congestion_control/copa_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "kvt/base/counter_record.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {

// A queueing delay at or below this counts as none: the target rate is then unlimited.
constexpr int64_t kNoDelayMicroseconds = 4000;
// Past this the velocity stops doubling: the window steps it scales are clamped to the window
// range anyway, and a doubling past 2^63 would wrap to zero.
constexpr uint64_t kMaxVelocity = uint64_t{1} << 32;

}  // namespace

// The minimum filter spans 10 s. The 100 ms of the standing filter is only a start value:
// OnPacketAcked sets the length from the smoothed RTT before each update.
CopaSender::CopaSender(const RttStats* rtt, const UnackedPacketMapInterface* /*unacked*/,
                       uint32_t initial_window_packets, uint32_t max_window_packets, Random* /*random*/)
    : rtt_stats_(rtt),
      congestion_window_(initial_window_packets * kDefaultTcpMss),
      max_congestion_window_(max_window_packets * kDefaultTcpMss),
      min_rtt_filter_(Delta::FromSeconds(10), Delta::Zero(), time::Time()),
      standing_rtt_filter_(Delta::FromMilliseconds(100), Delta::Zero(), time::Time()) {}

void CopaSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, time::Time event_time,
                                   const AckedPacketVector& acked, const LostPacketVector& /*lost*/) {
  if (!acked.empty()) OnPacketAcked(acked, event_time);
}

SendAlgorithmInterface::Delta CopaSender::TimeUntilSend(time::Time /*now*/, uint32_t bytes_in_flight,
                                                        bool has_retransmittable_data) {
  // The next packet's size is not counted, so the last one let through may carry the bytes in
  // flight past the window.
  if (!has_retransmittable_data || congestion_window_ > bytes_in_flight) return Delta::Zero();
  return Delta::Infinite();
}

Bandwidth CopaSender::BandwidthEstimate() const {
  const int64_t srtt_us = rtt_stats_->smoothed_rtt().ToMicroseconds();
  if (srtt_us <= 0) return Bandwidth::Zero();
  return Bandwidth::FromBitsPerSecond(static_cast<int64_t>(congestion_window_) * 8000000 / srtt_us);
}

// With a window of 10 segments, velocity 1 and a factor of 0.5, one acknowledged packet gives a
// fifth of a segment, so a full window of 10 gives about 2 segments; velocity 4 makes that 8.
uint32_t CopaSender::WindowStep(size_t acked_packets) const {
  const double step = static_cast<double>(acked_packets) * static_cast<double>(velocity_) * kDefaultTcpMss *
                      kDefaultTcpMss / (static_cast<double>(congestion_window_) * latency_factor_);
  // A window of 0 or a huge velocity gives a step beyond any window: the caller's clamp takes it.
  if (!(step < static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
    // The negated test also catches NaN; casting a double outside the range of uint32_t would be
    // undefined.
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(step);
}

void CopaSender::OnPacketAcked(const AckedPacketVector& acked, time::Time ack_time) {
  const Delta lrtt = rtt_stats_->latest_rtt();
  const Delta srtt = rtt_stats_->smoothed_rtt();
  min_rtt_filter_.Update(lrtt, ack_time);
  const Delta rtt_min = min_rtt_filter_.GetBest();
  standing_rtt_filter_.SetWindowLength(use_rtt_standing_ ? srtt : srtt / 2);
  standing_rtt_filter_.Update(lrtt, ack_time);
  const Delta rtt_standing = standing_rtt_filter_.GetBest();

  // With use_rtt_standing_ on, a standing RTT under the minimum would make the delay negative,
  // which passes the no-delay test below and would grow the window.
  if (rtt_standing < rtt_min) {
    KVT_LOG(0) << "OnPacketAcked" << "delay negative, rttStanding=" << rtt_standing << " rttMin=" << rtt_min;
    return;
  }
  // The current rate below divides by rtt_standing, so zero must not get past here.
  if (rtt_standing.IsZero()) {
    KVT_LOG(0) << "OnPacketAcked" << "rttStandingMicroSec zero, lrtt = " << lrtt << " rttMin=" << rtt_min;
    return;
  }
  // By default the delay is the latest RTT over the minimum. The standing RTT replaces it only
  // with use_rtt_standing_, yet sets the current rate in both cases.
  const Delta delay = (use_rtt_standing_ ? rtt_standing : lrtt) - rtt_min;
  KVT_LOG(0) << " estimated queuing delay microsec =" << static_cast<uint64_t>(delay.ToMicroseconds());

  bool increase = false;
  double target_rate = 0;
  double current_rate = 0;
  if (delay.ToMicroseconds() <= kNoDelayMicroseconds) {
    increase = true;
  } else {
    // Both rates are in bytes per second. With a factor of 0.5 a delay of 10,000 us allows 200
    // segments per second; a window of 10 segments at a standing RTT of 50 ms runs at exactly 200,
    // and the tie counts as an increase.
    target_rate = kDefaultTcpMss * 1000000.0 / (latency_factor_ * static_cast<double>(delay.ToMicroseconds()));
    current_rate =
        static_cast<double>(congestion_window_) * 1000000.0 / static_cast<double>(rtt_standing.ToMicroseconds());
    KVT_LOG(0) << " estimated target rate=" << target_rate << " current rate=" << current_rate;
    increase = target_rate >= current_rate;
  }

  // The event that ends slow start does get here, with slow_start_ still set, so the first
  // baseline is the window before its cut.
  if (!(increase && slow_start_)) CheckAndUpdateDirection(ack_time);

  int64_t window_delta = 0;
  if (increase) {
    if (slow_start_) {
      if (!last_cwnd_double_time_.IsInitialized()) {
        last_cwnd_double_time_ = ack_time;
      } else if (ack_time - last_cwnd_double_time_ > srtt) {
        KVT_LOG(0) << " doubling cwnd per RTT from=" << congestion_window_ << " due to slow start";
        // Growth stops at the maximum: 10 segments with a maximum of 15 gain 5. Above the maximum
        // the unsigned subtraction would wrap, hence the 0.
        const uint32_t room =
            congestion_window_ < max_congestion_window_ ? max_congestion_window_ - congestion_window_ : 0;
        congestion_window_ += std::min(congestion_window_, room);
        last_cwnd_double_time_ = ack_time;
      }
    } else {
      // A velocity built up while shrinking must not scale a step upward, so it goes back to 1
      // before WindowStep reads it.
      if (direction_ != VelocityState::kUp && velocity_ > 1) ChangeDirection(VelocityState::kUp, ack_time);
      const uint32_t addition = WindowStep(acked.size());
      KVT_LOG(0) << " increasing cwnd from=" << congestion_window_ << " by " << addition;
      const uint32_t room = congestion_window_ < max_congestion_window_ ? max_congestion_window_ - congestion_window_ : 0;
      const uint32_t applied = std::min(addition, room);
      congestion_window_ += applied;
      window_delta = applied;
    }
  } else {
    if (direction_ != VelocityState::kDown && velocity_ > 1) ChangeDirection(VelocityState::kDown, ack_time);
    const uint32_t reduction = WindowStep(acked.size());
    KVT_LOG(0) << " decreasing cwnd from=" << congestion_window_ << " by " << reduction
               << ", min_congestion_window_: " << min_congestion_window_;
    slow_start_ = false;
    // A window that began below the floor is neither cut nor raised; the subtraction below would
    // wrap for it.
    if (congestion_window_ > min_congestion_window_) {
      const uint32_t applied = std::min(reduction, congestion_window_ - min_congestion_window_);
      congestion_window_ -= applied;
      window_delta = -static_cast<int64_t>(applied);
    }
  }

  CalculatePacingRate();

  if (IsKvtPlotEnabled() && ShouldWriteKvtLine(logging::kInfo)) {
    WritePlotRecord(ack_time, increase, target_rate, current_rate, delay, rtt_min, rtt_standing, window_delta);
  }
}

void CopaSender::CalculatePacingRate() {
  pacing_rate_ = Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, 2 * BandwidthEstimate().ToBitsPerSecond()));
}

// Judges the net window change over at least one smoothed RTT, not single steps; the first call
// only stores a baseline. By default a change of direction and the next two matches leave the
// velocity at 1, the third match makes it 2 and the fourth 4.
void CopaSender::CheckAndUpdateDirection(time::Time ack_time) {
  if (!last_cwnd_record_time_.IsInitialized()) {
    last_cwnd_record_time_ = ack_time;
    last_recorded_cwnd_ = congestion_window_;
    return;
  }
  const Delta elapsed = ack_time - last_cwnd_record_time_;
  const Delta srtt = rtt_stats_->smoothed_rtt();
  KVT_LOG(0) << "CheckAndUpdateDirection" << " elapsed time for direction update " << elapsed << ", srtt " << srtt;
  if (elapsed < srtt) return;

  // An unchanged window counts as down, for example one held at its maximum.
  const VelocityState::Direction new_direction =
      last_recorded_cwnd_ < congestion_window_ ? VelocityState::kUp : VelocityState::kDown;
  if (new_direction == direction_) {
    ++times_direction_same_;
    const uint64_t threshold = use_rtt_standing_ ? 4 : 3;
    if (times_direction_same_ >= threshold && velocity_ < kMaxVelocity) velocity_ *= 2;
  } else {
    velocity_ = 1;
    times_direction_same_ = 0;
  }
  KVT_LOG(0) << " updated direction from " << direction_ << " to " << new_direction
             << " velocityState_.numTimesDirectionSame " << times_direction_same_ << " velocity " << velocity_;
  direction_ = new_direction;
  last_cwnd_record_time_ = ack_time;
  last_recorded_cwnd_ = congestion_window_;
}

// Restarts the measuring interval too, so the next periodic check compares with the window at the
// turn.
void CopaSender::ChangeDirection(VelocityState::Direction direction, time::Time ack_time) {
  if (direction == direction_) return;
  KVT_LOG(0) << "ChangeDirection" << " Suddenly direction change to " << direction;
  direction_ = direction;
  velocity_ = 1;
  times_direction_same_ = 0;
  last_cwnd_record_time_ = ack_time;
  last_recorded_cwnd_ = congestion_window_;
}

void CopaSender::WritePlotRecord(time::Time ack_time, bool increase, double target_rate, double current_rate,
                                 Delta delay, Delta rtt_min, Delta rtt_standing, int64_t window_delta) const {
  const auto address = reinterpret_cast<uintptr_t>(this);
  CounterRecord record("copa", ack_time, std::to_string(address), CounterRecord::kLine, CounterRecord::kRaw);
  // The target and current rates go out in thousands of bytes per second, the pacing rate in
  // kilobits per second. Both former are 0 when the delay was within the no-delay limit, as they
  // are not computed then.
  record.AddCounters("copa", "",
                     {{"this", static_cast<int>(address)},
                      {"cwin", static_cast<int>(congestion_window_)},
                      {"pacing rate", static_cast<int>(pacing_rate_.ToKBitsPerSecond())},
                      {"is slow start", slow_start_},
                      {"increaseCwnd", increase},
                      {"targetRate", static_cast<int>(target_rate / 1000)},
                      {"currentRate", static_cast<int>(current_rate / 1000)},
                      {"velocity direction", static_cast<int>(direction_)},
                      {"velocity", static_cast<int>(velocity_)},
                      {"delayInMicroSec", static_cast<int>(delay.ToMicroseconds())},
                      {"rttMinInMicroSec", static_cast<int>(rtt_min.ToMicroseconds())},
                      {"rttStandingInMicroSec", static_cast<int>(rtt_standing.ToMicroseconds())},
                      {"srtt", static_cast<int>(rtt_stats_->smoothed_rtt().ToMilliseconds())},
                      {"lrtt", static_cast<int>(rtt_stats_->latest_rtt().ToMilliseconds())},
                      {"cwin_delta", static_cast<int>(window_delta)}});
  logging::SafeLogger line(__FILE__, __LINE__, logging::kInfo);
  line.stream() << "[KVT]";
  record.ToString(line.stream());
}

}  // namespace quaro::kvt
