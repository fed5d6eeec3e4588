/*
 * Drives a sending rate by experiment. Sending a retransmittable packet may open a new monitor
 * interval, whose rate depends on the mode, and congestion events pass acknowledgements and losses
 * to the interval queue. When a round is complete the queue calls back, each interval is scored,
 * and the scores double the rate, choose a direction, take another step or fall back to probing.
 * The rate, direction and round count form one shared state: a step is undone by recomputing it
 * from the direction and round count, so these must not change between taking a step and undoing
 * it.
 */
#include "kvt/core/congestion_control/pcc_sender.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "kvt/base/random.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"
#include "kvt/core/congestion_control/unacked_packet_map_interface.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {

// Counted in round trips, not time: the bandwidth maximum forgets samples older than this many
// rounds.
constexpr uint64_t kBandwidthWindowRounds = 6;
constexpr uint64_t kMaxAckHeightWindowRounds = 6;
constexpr double kMonitorDurationGain = 1.5;
constexpr size_t kNumIntervalsInProbing = 4;

// Rate factors are single-precision constants applied in double precision.
constexpr double kProbingStepIncrease = static_cast<double>(1.05f);
constexpr double kProbingStepDecrease = static_cast<double>(0.95f);
// Undo one probing step: the reciprocals of the two factors above.
constexpr double kRestoreAfterIncrease = 0.9523809956314903;
constexpr double kRestoreAfterDecrease = 1.0526315921561542;
constexpr double kDecisionExtraIncrease = static_cast<double>(1.02f);
constexpr double kDecisionExtraDecrease = static_cast<double>(0.98f);
constexpr float kRttInflationRatio = 1.3f;
// Takes back the last doubling, which was made before its result was known.
constexpr double kStartingExitFactor = 0.5;
constexpr double kStartingExitBandwidthCap = static_cast<double>(0.95f);
constexpr double kSendAllowanceWindows = 2.5;
// One 1450-byte packet's worth of time at the interval's rate, in bit-microseconds.
constexpr int64_t kOnePacketBitMicroseconds = 11600000000;

// The tolerances bound the ratio of start RTT to end RTT. Growth from 100 ms to 130 ms gives 0.77,
// which is inside 0.7 to 1.3 and ignored while starting, but outside the 0.95 to 1.05 used after a
// decision. Probing ignores no change at all.
constexpr float kToleranceStarting = 0.3f;
constexpr float kToleranceProbing = 0.0f;
constexpr float kToleranceDecisionMade = 0.05f;

const char* ModeName(uint32_t mode) {
  switch (mode) {
    case PccSender::STARTING:
      return "STARTING";
    case PccSender::PROBING:
      return "PROBING";
    case PccSender::DECISION_MADE:
      return "DECISION_MADE";
  }
  return "???";
}

}  // namespace

// Works in bytes per millisecond. The acknowledged rate is multiplied by two sigmoid factors
// between 0 and 1, then the lost rate is subtracted in full, so heavy loss makes the result
// negative.
float CalculateUtility(const MonitorInterval& interval) {
  const int64_t rate_bps = interval.sending_rate.ToBitsPerSecond();
  // The send times span only the gaps between packets, so the time of one more packet is added.
  // Ten packets 1 ms apart at 11.6 Mbit/s span 9 ms and count as 10 ms.
  const int64_t span_us = (interval.last_packet_sent_time - interval.first_packet_sent_time).ToMicroseconds() +
                          (rate_bps != 0 ? kOnePacketBitMicroseconds / rate_bps : 0);
  // An interval shorter than a millisecond counts as one: a zero duration would make the utility
  // infinite.
  const float duration_ms = static_cast<float>(std::max<int64_t>(span_us / 1000, 1));

  const float rtt_ratio = static_cast<float>(interval.rtt_on_monitor_start.ToMilliseconds()) /
                          static_cast<float>(interval.rtt_on_monitor_end.ToMilliseconds());
  const float tolerance = interval.rtt_fluctuation_tolerance_ratio;
  // RTT growth makes x negative and pushes the factor toward 0, while a falling RTT pushes it
  // toward 1. From 100 ms to 102 ms the ratio is 0.980, x is about -3.9 and the factor about 0.02.
  double x = (1.0 - static_cast<double>(rtt_ratio)) * -200.0;
  // A change within the tolerance counts as none, which gives a factor of exactly 0.5, not 1.
  if (1 - tolerance < rtt_ratio && rtt_ratio < 1 + tolerance) x = -0.0;
  const float rtt_factor = static_cast<float>(1.0 - 1.0 / (std::exp(x) + 1.0));

  const float loss_rate = static_cast<float>(interval.bytes_lost) / static_cast<float>(interval.bytes_sent);
  // The cutoff sits at 5% loss and is steep: 4% gives y = 10 and a factor near 1, 5% gives 0.5,
  // and 6% gives y = -10 and a factor near 0.
  const double y = (static_cast<double>(loss_rate) - 0.05) * -1000.0;
  const float loss_factor =
      static_cast<float>(1.0 - 1.0 / (static_cast<double>(std::exp(static_cast<float>(y))) + 1.0));

  return static_cast<float>(interval.bytes_acked) / duration_ms * loss_factor * rtt_factor -
         static_cast<float>(interval.bytes_lost) / duration_ms;
}

PccSender::PccSender(const RttStats* rtt, const UnackedPacketMapInterface* unacked, uint32_t initial_window_packets,
                     uint32_t /*max_window_packets*/, Random* random)
    : interval_queue_(this),
      rtt_stats_(rtt),
      unacked_packets_(unacked),
      random_(random),
      sampler_(unacked, kMaxAckHeightWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds, Bandwidth::Zero(), 0) {
  const uint32_t window_bytes = initial_window_packets * kDefaultTcpMss;
  const int64_t initial_rtt_us = rtt->initial_rtt().ToMicroseconds();
  // Bytes times 8 bits times 1,000,000 microseconds: a window of 14,600 bytes over 100 ms gives
  // 1,168,000 bit/s. An initial RTT of zero gives a rate of zero instead of a division by zero.
  const int64_t bps = initial_rtt_us > 0 ? static_cast<int64_t>(window_bytes) * 8000000 / initial_rtt_us : 0;
  sending_rate_ = Bandwidth::FromBitsPerSecond(std::max<int64_t>(bps, 0));
}

void PccSender::OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                             bool has_retransmittable_data) {
  // Recorded for packets without retransmittable data as well, since this number marks where the
  // next round trip ends.
  last_sent_packet_ = number;
  if (!has_retransmittable_data) return;

  // Until a first RTT sample exists, all packets go into one interval. After that a new one starts
  // when no useful interval is queued, as after a finished round, or when the current one has
  // lasted longer than the monitor duration.
  const bool start_interval =
      interval_queue_.empty() ||
      (!rtt_stats_->latest_rtt().IsZero() &&
       (interval_queue_.num_useful_intervals() == 0 ||
        monitor_duration_ < sent_time - interval_queue_.current().first_packet_sent_time));
  if (start_interval) {
    // Must come before the new interval is queued: it reads the number of useful intervals and the
    // current interval as the previous packet left them, and the rate it sets is the one the new
    // interval takes.
    MaybeSetSendingRate();
    monitor_duration_ = Delta::FromMicroseconds(
        std::llround(kMonitorDurationGain * static_cast<double>(rtt_stats_->min_rtt().ToMicroseconds())));
    const bool is_useful = CreateUsefulInterval();
    interval_queue_.EnqueueNewMonitorInterval(is_useful ? sending_rate_ : GetSendingRateForNonUsefulInterval(),
                                              is_useful, RttFluctuationToleranceRatio(), rtt_stats_->smoothed_rtt());
  }
  interval_queue_.OnPacketSent(sent_time, number, bytes);
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, true);
}

void PccSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, time::Time event_time,
                                  const AckedPacketVector& acked, const LostPacketVector& lost) {
  // Done first so that leaving the starting mode further down caps the rate with a bandwidth
  // maximum that includes this event.
  UpdateBandwidthSampler(event_time, acked, lost);

  // A latest RTT of 0 is no sample yet (a loss-only event, or an ACK whose delay was refused): the
  // rate is scaled by the first real sample, not by an RTT nobody measured.
  if (!has_seen_valid_rtt_ && !rtt_stats_->latest_rtt().IsZero()) {
    has_seen_valid_rtt_ = true;
    const Delta latest = rtt_stats_->latest_rtt();
    const Delta initial = rtt_stats_->initial_rtt();
    // The starting rate was one window per initial RTT, so a shorter real RTT raises it in
    // proportion: 100 ms assumed and 25 ms measured multiply it by 4. A longer RTT leaves it as it
    // is.
    if (latest < initial) {
      // A latest RTT below a millisecond counts as one: the whole-millisecond divisor must not be 0.
      const float divisor = static_cast<float>(std::max<int64_t>(latest.ToMilliseconds(), 1));
      const float ratio = static_cast<float>(initial.ToMilliseconds()) / divisor;
      sending_rate_ = ScaleRounded(sending_rate_, static_cast<double>(ratio));
    }
  }

  // Rising delay ends the starting mode without waiting for a utility. The queue is emptied, so
  // this event is not credited to any interval and the next retransmittable packet opens the first
  // probing trial.
  if (mode_ == STARTING && CheckForRttInflation()) {
    interval_queue_.OnRttInflationInStarting();
    EnterProbing();
    return;
  }
  interval_queue_.OnCongestionEvent(acked, lost, rtt_stats_->smoothed_rtt());
}

SendAlgorithmInterface::Delta PccSender::TimeUntilSend(time::Time /*now*/, uint32_t bytes_in_flight,
                                                       bool has_retransmittable_data) {
  if (!has_retransmittable_data || CanSend(bytes_in_flight)) return Delta::Zero();
  // No timer would help here: sending resumes once the bytes in flight fall under the limit.
  return Delta::Infinite();
}

Bandwidth PccSender::PacingRate() const {
  // Follows the rate fixed when the current interval was queued. A newly chosen rate therefore
  // reaches pacing only with the next interval, or at once if the queue is empty.
  return interval_queue_.empty() ? sending_rate_ : interval_queue_.current().sending_rate;
}

uint32_t PccSender::GetCongestionWindow() const {
  const Delta rtt = rtt_stats_->min_rtt().IsZero() ? rtt_stats_->initial_rtt() : rtt_stats_->min_rtt();
  // One minimum RTT's worth of the sender's own rate, not of the interval's: 10 Mbit/s over 40 ms
  // gives 50,000 bytes.
  return SaturatedU32(BytesInDelta(sending_rate_, rtt));
}

void PccSender::OnApplicationLimited(time::Time now, uint32_t bytes_in_flight) {
  if (GetCongestionWindow() > bytes_in_flight) sampler_.OnAppLimited(now);
}

std::string PccSender::GetDebugState() const {
  // The exported state reads the current interval, which does not exist in an empty queue.
  if (interval_queue_.empty()) return "pcc??";
  std::ostringstream os;
  os << ExportDebugState();
  return os.str();
}

PccSender::DebugState PccSender::ExportDebugState() const {
  const MonitorInterval& interval = interval_queue_.current();
  DebugState state;
  state.mode = mode_;
  state.sending_rate = interval.sending_rate;
  state.latest_rtt = rtt_stats_->latest_rtt();
  state.smoothed_rtt = rtt_stats_->smoothed_rtt();
  state.rtt_dev = rtt_stats_->mean_deviation();
  state.is_useful = interval.is_useful;
  state.first_packet_sent_time = interval.first_packet_sent_time;
  state.last_packet_sent_time = interval.last_packet_sent_time;
  state.first_packet_number = interval.first_packet_number;
  state.last_packet_number = interval.last_packet_number;
  state.bytes_sent = interval.bytes_sent;
  state.bytes_acked = interval.bytes_acked;
  state.bytes_lost = interval.bytes_lost;
  state.rtt_on_monitor_start = interval.rtt_on_monitor_start;
  state.rtt_on_monitor_end = interval.rtt_on_monitor_end;
  state.latest_utility = latest_utility_;
  state.bandwidth = BandwidthEstimate();
  return state;
}

std::ostream& operator<<(std::ostream& os, const PccSender::DebugState& state) {
  return os << "Mode: " << ModeName(state.mode) << ", Sending rate: " << state.sending_rate.ToKBitsPerSecond()
            << ", Latest rtt: " << state.latest_rtt << ", Smoothed rtt: " << state.smoothed_rtt
            << ", Rtt deviation: " << state.rtt_dev << ", Monitor useful: " << (state.is_useful ? "yes" : "no")
            << ", Monitor packet sent time: " << state.first_packet_sent_time << " -> "
            << state.last_packet_sent_time << ", Monitor packet number: " << state.first_packet_number << " -> "
            << state.last_packet_number << ", Monitor bytes: " << state.bytes_sent << " (sent), "
            << state.bytes_acked << " (acked), " << state.bytes_lost << " (lost)"
            << ", Monitor rtt change: " << state.rtt_on_monitor_start << " -> " << state.rtt_on_monitor_end
            << ", Latest utility: " << state.latest_utility
            << ", Bandwidth sample: " << state.bandwidth.ToKBitsPerSecond();
}

void PccSender::OnUtilityAvailable(const std::vector<const MonitorInterval*>& intervals) {
  std::vector<UtilityInfo> utility_info;
  utility_info.reserve(intervals.size());
  for (const MonitorInterval* interval : intervals) {
    utility_info.push_back(UtilityInfo{interval->sending_rate, CalculateUtility(*interval)});
  }
  if (utility_info.empty()) return;

  switch (mode_) {
    case STARTING:
      // The utility to beat starts at 0, so the first round must score above zero for the rate to
      // double.
      if (utility_info[0].utility > latest_utility_) {
        sending_rate_ = ScaleRounded(sending_rate_, 2.0);
        latest_utility_ = utility_info[0].utility;
        ++rounds_;
      } else {
        EnterProbing();
      }
      break;
    case PROBING:
      if (CanMakeDecision(utility_info)) {
        // CanMakeDecision has already found that both pairs agree, so the first pair alone gives
        // the direction. If 1050 kbit/s scores 90 and 950 kbit/s scores 80, the first wins with
        // the higher rate and the direction is INCREASE.
        const bool first_wins = utility_info[0].utility > utility_info[1].utility;
        const bool decrease = first_wins ? utility_info[1].sending_rate >= utility_info[0].sending_rate
                                         : utility_info[1].sending_rate < utility_info[0].sending_rate;
        direction_ = decrease ? DECREASE : INCREASE;
        // The better of the two most recent trials becomes the score that the first step after the
        // decision has to beat.
        latest_utility_ = std::max(utility_info[2].utility, utility_info[3].utility);
        EnterDecisionMade();
      } else {
        EnterProbing();
      }
      break;
    case DECISION_MADE:
      if (utility_info[0].utility > latest_utility_) {
        // Raised before the step is computed, so the round count always matches the last step
        // applied and RestoreCentralSendingRate can undo exactly that step.
        ++rounds_;
        const double step = static_cast<double>(DecisionStep());
        sending_rate_ = ScaleRounded(sending_rate_, direction_ == INCREASE ? 1.0 + step : 1.0 - step);
        latest_utility_ = utility_info[0].utility;
      } else {
        EnterProbing();
      }
      break;
  }
}

void PccSender::MaybeSetSendingRate() {
  if (mode_ != PROBING) return;
  // The trials run as two pairs: the first of a pair takes a random direction and the second the
  // opposite one. Around 1000 kbit/s this may give 1050, 950, 950, 1050. Each step starts from the
  // central rate, so the previous step is undone first.
  const uint64_t n = interval_queue_.num_useful_intervals();
  // After the fourth trial the rate has already been put back to the centre, and a second restore
  // would move it away.
  if (n == kNumIntervalsInProbing && !interval_queue_.current().is_useful) return;
  if (n != 0) {
    RestoreCentralSendingRate();
    if (n == kNumIntervalsInProbing) return;
    if (n % 2 == 1) {
      direction_ = direction_ == INCREASE ? DECREASE : INCREASE;
    } else {
      direction_ = RandomDirection();
    }
  } else {
    direction_ = RandomDirection();
  }
  sending_rate_ =
      ScaleRounded(sending_rate_, direction_ == INCREASE ? kProbingStepIncrease : kProbingStepDecrease);
}

// Allows four useful intervals per round while probing and one in the other modes. Packets sent
// while those await their acknowledgements go into intervals that are not scored.
bool PccSender::CreateUsefulInterval() const {
  if (rtt_stats_->smoothed_rtt().ToMicroseconds() < 1000) return false;
  const uint64_t wanted = mode_ == PROBING ? kNumIntervalsInProbing : 1;
  return interval_queue_.num_useful_intervals() < wanted;
}

Bandwidth PccSender::GetSendingRateForNonUsefulInterval() const {
  switch (mode_) {
    case STARTING:
      return ScaleRounded(sending_rate_, 0.5);
    case PROBING:
      return ScaleRounded(sending_rate_, kProbingStepDecrease);
    case DECISION_MADE:
      break;
  }
  // Uses the lower of the rates before and after the last step: the present one when decreasing,
  // the one before the step when increasing.
  if (direction_ == DECREASE) return sending_rate_;
  return ScaleRounded(sending_rate_, 1.0 / (1.0 + static_cast<double>(DecisionStep())));
}

void PccSender::UpdateBandwidthSampler(time::Time event_time, const AckedPacketVector& acked,
                                       const LostPacketVector& lost) {
  // A round trip ends when a packet sent after its start is acknowledged. If packet 50 was the
  // last one sent when a round began, the next begins with an acknowledgement above 50.
  if (!acked.empty() && acked.back().packet_number > current_round_trip_end_) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
  }
  for (const CongestionPacket& packet : acked) {
    if (packet.bytes == 0) continue;
    // Cuts the receive time to whole milliseconds, so 1,234,567 us becomes 1,234,000 us.
    const time::Time receive_time = time::Time::FromMicroseconds(packet.receive_time.ToMicroseconds() / 1000 * 1000);
    const BandwidthSample sample =
        sampler_.OnPacketAcknowledged(event_time, receive_time, packet.packet_number, nullptr);
    // A sample taken while the application had too little to send understates the path, so it is
    // used only if it beats the present maximum.
    if (sample.state_at_send.is_app_limited && sample.bandwidth <= max_bandwidth_.GetBest()) continue;
    max_bandwidth_.Update(sample.bandwidth, round_trip_count_);
  }
  for (const CongestionPacket& packet : lost) sampler_.OnPacketLost(packet.packet_number);
  // Comes after the acknowledgements and losses, which still need the sampler's records of their
  // packets.
  if (unacked_packets_ != nullptr) sampler_.RemoveObsoletePackets(unacked_packets_->GetLeastUnacked());
}

bool PccSender::CheckForRttInflation() const {
  if (interval_queue_.empty() || interval_queue_.front().rtt_on_monitor_start.IsZero() ||
      rtt_stats_->smoothed_rtt() >= rtt_stats_->latest_rtt()) {
    return false;
  }
  // Inflation needs the latest RTT above the smoothed one, and the smoothed one above 1.3 times
  // its value at the start of the current interval: with 50 ms at the start, anything over 65 ms.
  const int64_t inflated_us =
      std::llround(static_cast<double>(kRttInflationRatio) *
                   static_cast<double>(interval_queue_.current().rtt_on_monitor_start.ToMicroseconds()));
  return inflated_us < rtt_stats_->smoothed_rtt().ToMicroseconds();
}

void PccSender::EnterProbing() {
  switch (mode_) {
    case STARTING: {
      sending_rate_ = ScaleRounded(sending_rate_, kStartingExitFactor);
      const Bandwidth best = max_bandwidth_.GetBest();
      if (!best.IsZero()) sending_rate_ = std::min(sending_rate_, ScaleRounded(best, kStartingExitBandwidthCap));
      break;
    }
    case PROBING:
      // The mode stays the same after an undecided round, so only the trial step is taken back and
      // the round count goes up.
      RestoreCentralSendingRate();
      ++rounds_;
      return;
    case DECISION_MADE:
      // Must run before the mode changes, because the mode selects which kind of step is undone.
      RestoreCentralSendingRate();
      break;
  }
  mode_ = PROBING;
  rounds_ = 1;
}

void PccSender::EnterDecisionMade() {
  // Takes the probing step in the chosen direction and a further 2%: 1000 kbit/s becomes 1050 and
  // then 1071, or 950 and then 931. That 2% equals the decision step at round count 1, so a failed
  // first step can be undone by the same formula.
  if (direction_ == INCREASE) {
    sending_rate_ = ScaleRounded(ScaleRounded(sending_rate_, kProbingStepIncrease), kDecisionExtraIncrease);
  } else {
    sending_rate_ = ScaleRounded(ScaleRounded(sending_rate_, kProbingStepDecrease), kDecisionExtraDecrease);
  }
  mode_ = DECISION_MADE;
  rounds_ = 1;
}

void PccSender::RestoreCentralSendingRate() {
  switch (mode_) {
    case STARTING:
      return;
    case PROBING:
      // Only a useful current interval means the rate still carries a trial step; otherwise it is
      // already central.
      if (interval_queue_.empty() || !interval_queue_.current().is_useful) return;
      sending_rate_ =
          ScaleRounded(sending_rate_, direction_ == INCREASE ? kRestoreAfterIncrease : kRestoreAfterDecrease);
      return;
    case DECISION_MADE: {
      const double step = static_cast<double>(DecisionStep());
      sending_rate_ = ScaleRounded(sending_rate_, direction_ == INCREASE ? 1.0 / (1.0 + step) : 1.0 / (1.0 - step));
      return;
    }
  }
}

bool PccSender::CanMakeDecision(const std::vector<UtilityInfo>& utility_info) const {
  if (utility_info.size() < kNumIntervalsInProbing) return false;
  auto higher_rate_won = [](const UtilityInfo& first, const UtilityInfo& second) {
    return first.utility > second.utility ? first.sending_rate > second.sending_rate
                                          : first.sending_rate < second.sending_rate;
  };
  // Both pairs must agree on whether the higher or the lower rate scored better, as a single pair
  // could be swayed by noise.
  return higher_rate_won(utility_info[0], utility_info[1]) == higher_rate_won(utility_info[2], utility_info[3]);
}

bool PccSender::CanSend(uint32_t bytes_in_flight) const {
  // When the RTT varies by more than its own minimum, the window says little about the path, so
  // the bytes in flight are not limited.
  if (rtt_stats_->min_rtt() < rtt_stats_->mean_deviation()) return true;
  return static_cast<double>(bytes_in_flight) < kSendAllowanceWindows * GetCongestionWindow();
}

float PccSender::RttFluctuationToleranceRatio() const {
  switch (mode_) {
    case STARTING:
      return kToleranceStarting;
    case PROBING:
      return kToleranceProbing;
    case DECISION_MADE:
      break;
  }
  return kToleranceDecisionMade;
}

// Steps grow from 2% in the first round to 4% in the second and stay at 10% from the fifth on.
float PccSender::DecisionStep() const { return std::min(0.1f, 0.02f * static_cast<float>(rounds_)); }

PccSender::RateChangeDirection PccSender::RandomDirection() const {
  // Without a random source each pair of trials starts with the higher rate.
  if (random_ == nullptr) return INCREASE;
  return (random_->RandUint64() & 1) == 0 ? DECREASE : INCREASE;
}

}  // namespace quaro::kvt
