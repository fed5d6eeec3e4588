/*
 * Computes the pacing rate, padding rate and congestion window of a BBR sender from delivery-rate
 * samples and RTTs. Sent packets are registered with sampler_; each congestion event turns
 * acknowledgements into samples, which feed the windowed maximum max_bandwidth_ directly or
 * through the reviser. OnCongestionEventCore then advances the mode and recovery state and derives
 * rate, compensation, window and recovery window, in that order, because later steps read earlier
 * results. The getters combine this stored state with the current mode. The connection statistics
 * are optional, shared, and both read and written here.
 */
#include "kvt/core/congestion_control/bbr_sender.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "kvt/base/connection_stats.h"
#include "kvt/base/counter_record.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/random.h"
#include "kvt/base/utils.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"
#include "kvt/core/congestion_control/unacked_packet_map_interface.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {

using Delta = time::Time::Delta;

constexpr uint32_t kDefaultMinimumCongestionWindow = 4 * kMss;
constexpr uint32_t kSmallMinimumCongestionWindow = 2 * kMss;
constexpr float kHighGain = 2.885f;
// Close to 1 / kHighGain (1 / 2.885 is about 0.3466), so DRAIN empties the queue at the inverse of
// the gain that filled it.
constexpr float kDrainGain = 0.34662044f;
constexpr uint64_t kBandwidthWindowRounds = 10;
constexpr Delta kMinRttExpiry = Delta::FromMicroseconds(10000000);
constexpr Delta kProbeRttTime = Delta::FromMicroseconds(200000);
constexpr uint32_t kGainCycleLength = 8;
// The eight gains average to 1: phase 0 probes above the estimate, phase 1 drains the queue this
// made, and the other six cruise.
constexpr float kPacingGain[kGainCycleLength] = {1.25f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
// Applied only in the public rate getters. The filter and pacing_rate_ stay undiscounted, so the
// factor does not compound: an inner rate of 10 Mbps is reported as 9.5 Mbps.
constexpr double kOutputDiscount = 0.95;
constexpr float kStartupGrowthTarget = 1.25f;
constexpr uint32_t kMaxProbeRttPacketSize = 1452;

// Each bit is tested on its own. Bits named with No switch a behaviour off, so a word of 0 passed
// to SetPrivateFlag keeps those behaviours on, and 0xC0 (0x40 with 0x80) turns off both the
// reviser and loss recovery.
constexpr uint32_t kFlagNoLimiters = 0x1;
constexpr uint32_t kFlagNoLossCap = 0x2;
constexpr uint32_t kFlagDoubleGainWithAppMaximum = 0x4;
constexpr uint32_t kFlagNoAlwaysCap = 0x8;
constexpr uint32_t kFlagQuadrupleGain = 0x10;
constexpr uint32_t kFlagNoReviser = 0x40;
constexpr uint32_t kFlagNoLossRecovery = 0x80;
constexpr uint32_t kFlagAppLimitedAging = 0x100;
constexpr uint32_t kFlagNoConservativeProbeRtt = 0x200;
constexpr uint32_t kFlagIgnoreRecoveryWindow = 0x400;
constexpr uint32_t kFlagCompensateOnlyRandomLoss = 0x1000;
constexpr uint32_t kFlagNoBurstRttExit = 0x2000;

}  // namespace

std::string BbrSender::ModeToString(Mode mode) {
  switch (mode) {
    case STARTUP:
      return "STARTUP";
    case DRAIN:
      return "DRAIN";
    case PROBE_BW:
      return "PROBE_BW";
    case PROBE_RTT:
      return "PROBE_RTT";
  }
  return "???";
}

// rtt is used without a null check and must outlive the sender; stats, random and the unacked map
// may be null. The reviser receives the address of max_bandwidth_, so the sender and the reviser
// work on the same filter.
BbrSender::BbrSender(time::Time now, const RttStats* rtt, const UnackedPacketMapInterface* unacked,
                     uint32_t initial_window_packets, uint32_t max_window_packets, Random* random,
                     ConnectionStats* stats)
    : rtt_stats_(rtt),
      unacked_packets_(unacked),
      random_(random),
      stats_(stats),
      sampler_(unacked, kBandwidthWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds, Bandwidth::Zero(), 0),
      max_ack_height_(kBandwidthWindowRounds, 0, 0),
      congestion_window_(initial_window_packets * kMss),
      initial_congestion_window_(initial_window_packets * kMss),
      max_congestion_window_(max_window_packets * kMss),
      min_congestion_window_(kDefaultMinimumCongestionWindow),
      high_gain_(kHighGain),
      high_cwnd_gain_(kHighGain),
      drain_gain_(kDrainGain),
      recovery_window_(max_window_packets * kMss),
      early_congestion_detector_(stats),
      reviser_(std::make_unique<BandwidthSampleReviser>(stats, rtt, &max_bandwidth_)) {
  // Cleared before EnterStartupMode, which increments startup_entries and stamps the start time; a
  // new sender therefore reports one entry.
  if (stats_ != nullptr) {
    stats_->startup_entries = 0;
    stats_->startup_start_time = time::Time::Zero();
  }
  EnterStartupMode(now);
}

BbrSender::~BbrSender() = default;

// A zero min_rtt_ stands for no measurement yet, so callers get a usable RTT before the first
// sample.
Delta BbrSender::MinRttOrInitial() const { return min_rtt_.IsZero() ? rtt_stats_->initial_rtt() : min_rtt_; }

uint32_t BbrSender::BytesInFlight() const {
  return unacked_packets_ != nullptr ? unacked_packets_->bytes_in_flight() : 0;
}

// index must be below kGainCycleLength. The gentler pair still sums to 2, so the cycle keeps its
// average gain of 1.
float BbrSender::GainOfPhase(uint32_t index) const {
  if (stats_ != nullptr && stats_->application_limited) {
    // A limited path probes more gently.
    if (index == 0) return 1.1f;
    if (index == 1) return 0.9f;
  }
  return kPacingGain[index];
}

bool BbrSender::ShouldSendProbingPacket() {
  if (pacing_gain_ <= 1.0f) return false;
  // Flexible app-limited marking: probe only while the pipe is not yet full.
  return !IsPipeSufficientlyFull();
}

bool BbrSender::IsPipeSufficientlyFull() const {
  // Full is judged against 1.5 BDP in STARTUP, against the probe's own gain while probing, and
  // otherwise against 1.1 BDP. With a BDP of 100000 bytes, STARTUP counts the pipe as full from
  // 150000 bytes in flight.
  const float gain = mode_ == STARTUP ? 1.5f : (pacing_gain_ > 1.0f ? pacing_gain_ : 1.1f);
  return BytesInFlight() >= GetTargetCongestionWindow(gain);
}

void BbrSender::OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                             bool has_retransmittable_data) {
  if (mode_ == STARTUP) {
    if (stats_ != nullptr) {
      ++stats_->startup_packets_sent;
      stats_->startup_bytes_sent += bytes;
    }
    // Measured from the first entry into STARTUP, so a later return from PROBE_RTT does not
    // restart the duration that CheckIfFullBandwidthReached and PaddingRateInner compare with
    // their limits.
    startup_duration_ = sent_time - first_startup_time_;
  }
  last_sent_packet_ = number;
  // Sending into an empty pipe while application-limited means the connection was idle. The flag
  // keeps the next congestion event from entering PROBE_RTT merely because the minimum RTT aged
  // during the pause.
  if (bytes_in_flight == 0 && sampler_.is_app_limited()) exiting_quiescence_ = true;
  if (!aggregation_epoch_start_time_.IsInitialized()) aggregation_epoch_start_time_ = sent_time;
  sampler_.set_reset_receive_marks_on_idle(mode_ == STARTUP);
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, has_retransmittable_data);
  // Entries older than the least unacked packet are dropped here as well as after each congestion
  // event, which bounds the sampler's records.
  if (unacked_packets_ != nullptr) sampler_.RemoveObsoletePackets(unacked_packets_->GetLeastUnacked());
}

Delta BbrSender::TimeUntilSend(time::Time /*now*/, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  // Uses GetCongestionWindow rather than congestion_window_, so the limits of PROBE_RTT and
  // recovery apply here too. Packets without retransmittable data bypass the window.
  if (!has_retransmittable_data || bytes_in_flight < GetCongestionWindow()) return Delta::Zero();
  return Delta::Infinite();
}

Bandwidth BbrSender::PacingRate() const { return ScaleRounded(PacingRateInner(), kOutputDiscount); }
Bandwidth BbrSender::PaddingRate() const { return ScaleRounded(PaddingRateInner(), kOutputDiscount); }
Bandwidth BbrSender::BandwidthEstimate() const { return ScaleRounded(max_bandwidth_.GetBest(), kOutputDiscount); }

uint32_t BbrSender::GetCongestionWindow() const {
  // The PROBE_RTT window takes precedence over the recovery window. congestion_window_ is left
  // untouched during the probe and applies again as soon as the mode ends.
  if (mode_ == PROBE_RTT) return ProbeRttCongestionWindow();
  if (InRecovery() && (private_flags_ & kFlagIgnoreRecoveryWindow) == 0) {
    return std::min(congestion_window_, recovery_window_);
  }
  return congestion_window_;
}

Bandwidth BbrSender::PacingRateInner() const {
  // A zero rate means that no estimate has set one yet. Then 40000 bytes of initial window over
  // 100 ms give 3.2 Mbps, or about 9.2 Mbps after the high gain, capped at twice the application's
  // maximum when one is set.
  if (!pacing_rate_.IsZero()) return pacing_rate_;
  Bandwidth rate = ScaleRounded(BandwidthFromBytesAndDelta(initial_congestion_window_, MinRttOrInitial()), kHighGain);
  if (ApplicationMaximumSet()) rate = std::min(rate, ScaleTruncated(max_source_, 2.0));
  return rate;
}

Bandwidth BbrSender::PaddingRateInner() const {
  // In STARTUP, both the round limit and the duration limit must be exceeded before padding may be
  // lowered.
  const bool past_startup =
      mode_ != STARTUP || (startup_acceleration_round_count_ > startup_acceleration_round_limit_ &&
                           startup_acceleration_duration_limit_ < startup_duration_);
  // Padding drops to the application's own rate when that is well below capacity: with a maximum
  // of 10 Mbps, an application sending 6 Mbps is padded at 6 Mbps, while one sending 9 Mbps gets
  // the pacing rate.
  if (ApplicationMaximumSet() && past_startup &&
      application_send_rate_ < ScaleRounded(max_bandwidth_.GetBest(), 0.800000011920929)) {
    return application_send_rate_;
  }
  return PacingRateInner();
}

void BbrSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t prior_in_flight, time::Time event_time,
                                  const AckedPacketVector& acked, const LostPacketVector& lost) {
  // Stored before the core runs, because the window compensation computed there reads it.
  last_ack_delay_ = acked.ack_delay;
  UpdateApplicationSendRate(event_time);
  if (!ShouldCompensateLossPackets()) {
    OnCongestionEventCore(event_time, prior_in_flight, acked, lost);
    return;
  }
  // Loss that is random (or explained by reordering) is no congestion signal: the lost packets
  // feed the model as delivered packets without a receive time, and every packet of the event,
  // lost or not, reaches it in number order.
  AckedPacketVector merged;
  merged.ack_delay = acked.ack_delay;
  merged.reserve(acked.size() + lost.size());
  for (CongestionPacket packet : acked) {
    packet.rtt = Delta::FromMicroseconds(-1);
    merged.push_back(packet);
  }
  for (CongestionPacket packet : lost) {
    packet.receive_time = Delta::Infinite();
    packet.rtt = Delta::FromMicroseconds(-1);
    merged.push_back(packet);
  }
  // The core takes the last element as the newest acknowledged packet for round and recovery
  // tracking, so the merged list must be sorted by number. The stable sort keeps the acknowledged
  // entry ahead of a lost one with the same number.
  std::stable_sort(merged.begin(), merged.end(), [](const CongestionPacket& a, const CongestionPacket& b) {
    return a.packet_number < b.packet_number;
  });
  // The lost list is empty, so this event neither starts recovery nor cuts a bandwidth probe
  // short.
  OnCongestionEventCore(event_time, prior_in_flight, merged, {});
}

void BbrSender::UpdateApplicationSendRate(time::Time event_time) {
  if (stats_ == nullptr || !stats_->link_stats_time.IsInitialized()) return;
  // Prevents the same link statistics from being averaged twice. The stored time is that of the
  // event, so the next update needs statistics stamped later than this event.
  if (last_link_stats_time_seen_.IsInitialized() && !(stats_->link_stats_time > last_link_stats_time_seen_)) return;
  last_link_stats_time_seen_ = event_time;
  // Padding is subtracted to leave what the application sends, and a negative difference counts as
  // zero.
  const Bandwidth sent = Bandwidth::FromBitsPerSecond(
      std::max<int64_t>(0, stats_->retransmittable_frame_bytes_sent_rate - stats_->padding_bytes_sent_rate));
  // The first value is taken as it is. After that the average rises faster than it falls: from 10
  // Mbps, a reading of 20 gives 7 + 6 = 13 Mbps; from 20 Mbps, a reading of 10 gives 17 + 1.5 =
  // 18.5 Mbps.
  if (application_send_rate_.IsZero()) {
    application_send_rate_ = sent;
  } else if (application_send_rate_ < sent) {
    application_send_rate_ = Bandwidth::FromBitsPerSecond(
        ScaleRounded(application_send_rate_, 0.7).ToBitsPerSecond() + ScaleRounded(sent, 0.3).ToBitsPerSecond());
  } else {
    application_send_rate_ = Bandwidth::FromBitsPerSecond(
        ScaleRounded(application_send_rate_, 0.85).ToBitsPerSecond() + ScaleRounded(sent, 0.15).ToBitsPerSecond());
  }
}

bool BbrSender::ShouldCompensateLossPackets() const {
  if (stats_ == nullptr) return false;
  // The order of the tests matters: loss type 2 compensates whatever the flag says, and type 1
  // excludes the reordering test below.
  if (stats_->current_loss_type == 2) return true;
  if ((private_flags_ & kFlagCompensateOnlyRandomLoss) != 0) return false;
  if (stats_->current_loss_type == 1) return false;
  if (stats_->reorder_delay < Delta::FromMicroseconds(100001)) return false;
  // Reordering must account for most of the loss: with a smoothed loss ratio of 0.10, the reorder
  // ratio must exceed 0.08. At a loss ratio of 0.05 or less nothing is compensated.
  return stats_->reorder_ratio > 0.8f * stats_->smoothed_loss_ratio && stats_->smoothed_loss_ratio > 0.05f;
}

void BbrSender::DiscardLostPackets(const LostPacketVector& lost) {
  for (const CongestionPacket& packet : lost) {
    // The sampler must hear of the loss before acknowledgements are processed, so that its records
    // are up to date when it makes samples.
    sampler_.OnPacketLost(packet.packet_number);
    if (mode_ == STARTUP && stats_ != nullptr) {
      ++stats_->startup_packets_lost;
      stats_->startup_bytes_lost += packet.bytes;
    }
  }
}

void BbrSender::OnCongestionEventCore(time::Time event_time, uint32_t prior_in_flight, const AckedPacketVector& acked,
                                      const LostPacketVector& lost) {
  uint32_t bytes_lost = 0;
  for (const CongestionPacket& packet : lost) bytes_lost += packet.bytes;
  // A snapshot from before the samples are taken; the bytes acknowledged by this event are the
  // difference from it, since the sampler itself keeps only a running total.
  const uint32_t total_bytes_acked_before = sampler_.total_bytes_acked();
  DiscardLostPackets(lost);

  bool is_round_start = false;
  bool min_rtt_expired = false;
  uint32_t excess_acked = 0;
  if (!acked.empty()) {
    // Relies on the list being in ascending number order.
    const PacketNumber last_acked = acked.back().packet_number;
    // The round comes first because the filter stamps samples with round_trip_count_. Recovery
    // needs the round flag, and the aggregation step needs the bandwidth just updated.
    is_round_start = UpdateRoundTripCounter(last_acked);
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked, prior_in_flight);
    UpdateRecoveryState(last_acked, bytes_lost != 0, is_round_start);
    excess_acked = UpdateAckAggregationBytes(event_time, sampler_.total_bytes_acked() - total_bytes_acked_before);
  }

  if (mode_ == PROBE_BW) UpdateGainCyclePhase(event_time, prior_in_flight, bytes_lost != 0);

  if (!is_at_full_bandwidth_) {
    if (is_round_start) {
      CheckIfFullBandwidthReached();
    } else if (round_trip_count_ >= 2 && (private_flags_ & kFlagNoBurstRttExit) == 0) {
      // A path whose RTT bursts far above its minimum right at the start is full already.
      const Delta recent = rtt_stats_->recent_min_rtt();
      const Delta initial = rtt_stats_->initial_rtt();
      // A negative recent minimum falls back to the initial RTT, zero gives a base of zero, and
      // otherwise the smaller of the two counts. With 50 ms recent and 100 ms initial the base is
      // 50 ms, so a smoothed RTT above 700 ms ends STARTUP, or above 400 ms when an application
      // maximum is set.
      const Delta base = recent < Delta::Zero() ? initial : (recent.IsZero() ? Delta::Zero() : std::min(recent, initial));
      const Delta burst = ApplicationMaximumSet() ? Delta::FromMicroseconds(350000) : Delta::FromMicroseconds(650000);
      if (rtt_stats_->smoothed_rtt() > base + burst) {
        is_at_full_bandwidth_ = true;
        KVT_LOG(0) << "burst rtt at the beginning, quit ss, sm rtt " << rtt_stats_->smoothed_rtt() << ", init rtt "
                   << initial << ", min rtt " << recent;
      }
    }
  }

  // Runs after both full-bandwidth checks, so their result takes effect in the same event.
  // PROBE_RTT comes second and can override the mode chosen here.
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const uint32_t bytes_acked = sampler_.total_bytes_acked() - total_bytes_acked_before;
  // The mode and its gains are final at this point. The compensation must be computed before the
  // two windows, because both add it.
  CalculatePacingRate();
  CalculateCongestionWindowCompensation();
  CalculateCongestionWindow(bytes_acked, excess_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  if (unacked_packets_ != nullptr) sampler_.RemoveObsoletePackets(unacked_packets_->GetLeastUnacked());
}

bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  // A round ends when a packet sent after its start is acknowledged. If packet 50 was the last one
  // sent when a round began, acknowledgements up to 50 belong to that round and 51 starts the
  // next. The very first acknowledgement starts a round as well.
  if (current_round_trip_end_.IsInitialized() && !(last_acked > current_round_trip_end_)) return false;
  ++round_trip_count_;
  current_round_trip_end_ = last_sent_packet_;
  ++startup_acceleration_round_count_;
  if (mode_ == STARTUP && stats_ != nullptr) ++stats_->startup_rounds;
  return true;
}

// Takes a sample per packet, feeds the bandwidth filter, picks the minimum window and tracks the
// minimum RTT. Returns whether the minimum RTT has expired, which is what sends the sender into
// PROBE_RTT.
bool BbrSender::UpdateBandwidthAndMinRtt(time::Time event_time, const AckedPacketVector& acked,
                                         uint32_t prior_in_flight) {
  Delta sample_min_rtt = Delta::Infinite();
  Bandwidth candidate;
  bool candidate_app_limited = false;
  // The reviser needs the statistics; without them samples feed the filter directly.
  const bool revise = reviser_ != nullptr && stats_ != nullptr;
  uint32_t acked_bytes = 0;
  for (const CongestionPacket& packet : acked) acked_bytes += packet.bytes;
  BandwidthSample last_sample;

  for (const CongestionPacket& packet : acked) {
    // Receive times count in whole milliseconds; an unknown one stays unknown.
    const time::Time receive_time =
        time::Time::FromMicroseconds(packet.receive_time.ToMicroseconds() / 1000 * 1000);
    const BandwidthSample sample =
        sampler_.OnPacketAcknowledged(event_time, receive_time, packet.packet_number, stats_);
    last_sample = sample;
    // An invalid sample has no usable send state, so it must touch neither the bandwidth nor the
    // RTT. It still remains in last_sample, where the plot output checks validity again.
    if (!sample.state_at_send.is_valid) continue;
    const bool app_limited = sample.state_at_send.is_app_limited;
    last_sample_is_app_limited_ = app_limited;
    if (!sample.rtt.IsZero()) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);
    if (shaping_detector_.enabled()) {
      shaping_estimate_ = shaping_detector_.UpdateShapingSample(sample.queueing_bandwidth, sample.long_term_bandwidth,
                                                                sampler_.is_app_limited(), event_time);
    }
    if (revise) {
      // The reviser was given the filter itself, so the direct filter update after the loop is
      // skipped on this path.
      candidate = reviser_->OnBandwidthSample(mode_, app_limited, sample.bandwidth, sample.raw_bandwidth,
                                              sample.long_term_bandwidth, shaping_estimate_, round_trip_count_,
                                              event_time, startup_entry_time_);
    } else {
      // The long-term bandwidth stands in when a packet gave no short-term value. Only the largest
      // value of the event is kept, together with its own application-limited mark.
      const Bandwidth value = sample.bandwidth.IsZero() ? sample.long_term_bandwidth : sample.bandwidth;
      if (value > candidate) {
        candidate = value;
        candidate_app_limited = app_limited;
      }
    }
    if (stats_ != nullptr && mode_ == PROBE_BW && is_at_full_bandwidth_) {
      const Bandwidth cut = early_congestion_detector_.MaybeEarlyCongestionHappened(
          event_time, max_bandwidth_.GetBest(), sample.bandwidth, acked_bytes, GetCongestionWindow(), prior_in_flight,
          rtt_stats_->smoothed_rtt(), rtt_stats_->recent_min_rtt());
      if (!cut.IsZero()) {
        const Bandwidth old = max_bandwidth_.GetBest();
        // Resetting puts the lower value into effect at once; otherwise the old maximum would stay
        // in the window for up to ten rounds. The reviser is told too, so that its state matches
        // the filter.
        max_bandwidth_.Reset(cut, round_trip_count_);
        if (reviser_ != nullptr) reviser_->OnEarlyCongestionDetected(cut, round_trip_count_);
        KVT_LOG(0) << "Early detect congestion. bwe from " << old.ToKBitsPerSecond() << " kbps set to "
                   << cut.ToKBitsPerSecond() << " kbps";
      }
    }
  }

  if (!revise && !candidate.IsZero()) {
    const Bandwidth max_bandwidth = max_bandwidth_.GetBest();
    // An application-limited sample may understate the path, so it can only confirm or raise the
    // maximum. With a maximum of 10 Mbps, a limited sample of 6 is ignored and one of 12 is taken.
    if (candidate_app_limited) {
      if (candidate >= max_bandwidth) max_bandwidth_.Update(candidate, round_trip_count_);
    } else {
      max_bandwidth_.Update(candidate, round_trip_count_);
      if (round_trip_count_ > 100 && candidate < ScaleRounded(max_bandwidth, 0.3)) {
        KVT_LOG(1) << "update to lower smpl bw: " << candidate << ", max bandwidth: " << max_bandwidth
                   << ", app limited: " << 0 << ", rtt: " << rtt_stats_->latest_rtt()
                   << ", current round: " << round_trip_count_
                   << ", max bandwidth round: " << max_bandwidth_.GetBestTime();
      }
    }
  }

  if (IsKvtPlotEnabled() && ShouldWriteKvtLine(logging::kInfo)) {
    WritePlotRecords(event_time, candidate, last_sample);
  }

  // Slow or short paths get a window of two packets.
  const Bandwidth max_bandwidth = max_bandwidth_.GetBest();
  const uint32_t bdp = std::max<uint32_t>(SaturatedU32(BytesInDelta(max_bandwidth, MinRttOrInitial())),
                                          kSmallMinimumCongestionWindow);
  // With an application maximum, a short BDP is enough by itself; without one, the bandwidth must
  // also be below 800 kbps. A path of 2 Mbps with a BDP of five segments therefore gets the small
  // minimum only when a maximum is set.
  const bool small = ApplicationMaximumSet()
                         ? (max_bandwidth.ToBitsPerSecond() < 400000 || bdp < 6 * kMss)
                         : (max_bandwidth.ToBitsPerSecond() < 400000 ||
                            (max_bandwidth.ToBitsPerSecond() < 800000 && bdp < 6 * kMss));
  min_congestion_window_ = small ? kSmallMinimumCongestionWindow : kDefaultMinimumCongestionWindow;

  // No packet gave an RTT, so neither the minimum nor its timestamp may change and no expiry is
  // reported.
  if (sample_min_rtt.IsInfinite()) return false;
  min_rtt_since_last_probe_rtt_ = std::min(min_rtt_since_last_probe_rtt_, sample_min_rtt);
  // Evaluated before the timestamp is renewed below. An expired minimum is replaced even by a
  // larger sample, which is how a longer path is learned.
  bool expired = !min_rtt_.IsZero() && min_rtt_timestamp_ + kMinRttExpiry < event_time;
  if (min_rtt_.IsZero() || expired || sample_min_rtt < min_rtt_) {
    KVT_LOG(0) << "Min RTT updated, old value: " << min_rtt_ << ", new value: " << sample_min_rtt
               << ", current time: " << event_time;
    // The old minimum is kept but its timestamp is renewed, so the connection skips PROBE_RTT and
    // the ten seconds start again.
    if (expired && ShouldExtendMinRttExpiry()) {
      expired = false;
    } else {
      min_rtt_ = sample_min_rtt;
    }
    min_rtt_timestamp_ = event_time;
    min_rtt_since_last_probe_rtt_ = Delta::Infinite();
    app_limited_since_last_probe_rtt_ = false;
  }
  return expired;
}

bool BbrSender::ShouldExtendMinRttExpiry() const {
  return probe_rtt_skipped_if_similar_rtt_ && app_limited_since_last_probe_rtt_ &&
         Delta::FromMicroseconds(std::llround(static_cast<double>(min_rtt_.ToMicroseconds()) * 1.125)) >=
             min_rtt_since_last_probe_rtt_;
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  if (!loss_recovery_enabled_) return;
  if (stats_ != nullptr && stats_->current_loss_type == 2) {
    recovery_state_ = NOT_IN_RECOVERY;
    return;
  }
  // Each further loss moves the end of recovery out to the newest packet sent, so recovery lasts
  // until a packet sent after the last loss is acknowledged.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case NOT_IN_RECOVERY:
      if (has_losses) {
        recovery_state_ = CONSERVATION;
        recovery_window_ = 0;  // set from the bytes in flight at the end of this event
        // Starts a new round at the loss, so that CONSERVATION lasts a whole round before GROWTH.
        // This event's round flag was computed earlier and is not affected.
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case CONSERVATION:
      if (is_round_start) recovery_state_ = GROWTH;
      // The exit test also applies to CONSERVATION, which can therefore end recovery without
      // passing an event in GROWTH.
      [[fallthrough]];
    case GROWTH:
      if (!has_losses && last_acked > end_recovery_at_) recovery_state_ = NOT_IN_RECOVERY;
      break;
  }
}

uint32_t BbrSender::UpdateAckAggregationBytes(time::Time event_time, uint32_t newly_acked) {
  const uint32_t expected =
      SaturatedU32(BytesInDelta(max_bandwidth_.GetBest(), event_time - aggregation_epoch_start_time_));
  // The epoch restarts once acknowledgements no longer run ahead of the estimated rate. At 8 Mbps,
  // 10 ms allow 10000 bytes: an epoch holding 9000 restarts with no excess, while one holding
  // 12000 that gains 3000 reports 5000.
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = event_time;
    return 0;
  }
  aggregation_epoch_bytes_ += newly_acked;
  const uint32_t excess = aggregation_epoch_bytes_ - expected;
  // The excess enters a windowed maximum, which later widens the congestion window so that bursty
  // acknowledgements do not stall sending.
  max_ack_height_.Update(excess, round_trip_count_);
  return excess;
}

void BbrSender::UpdateGainCyclePhase(time::Time event_time, uint32_t prior_in_flight, bool has_losses) {
  // A phase normally lasts just over one minimum RTT; the two tests below lengthen a probe or
  // shorten a drain.
  bool advance = event_time - last_cycle_start_ > MinRttOrInitial();
  // Probing up lasts until the pipe holds the probe's extra bytes, unless losses end it.
  if (pacing_gain_ > 1.0f && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) {
    advance = false;
  }
  // Draining also ends as soon as the queue is gone.
  if (pacing_gain_ < 1.0f && BytesInFlight() <= GetTargetCongestionWindow(1.0f)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
  last_cycle_start_ = event_time;
  pacing_gain_ = GainOfPhase(cycle_current_offset_);
}

// Called at a round start. If the last round gave 8 Mbps, the maximum must reach 10 Mbps to count
// as growth. The reference moves only on such growth, so smaller steps add up over rounds.
void BbrSender::CheckIfFullBandwidthReached() {
  const Bandwidth target = ScaleRounded(bandwidth_at_last_round_, kStartupGrowthTarget);
  // Application-limited rounds prove nothing about the path and are skipped, unless quitting is
  // allowed and STARTUP has lasted at least two seconds.
  if (last_sample_is_app_limited_ &&
      !(quit_startup_in_app_limited_ && startup_duration_ >= Delta::FromMicroseconds(2000000))) {
    return;
  }
  if (max_bandwidth_.GetBest() >= target) {
    bandwidth_at_last_round_ = max_bandwidth_.GetBest();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(time::Time now) {
  if (mode_ == STARTUP && is_at_full_bandwidth_) {
    OnExitStartup(now);
    mode_ = DRAIN;
    pacing_gain_ = drain_gain_;
    // The window gain stays high while the pacing gain drops, so the queue drains through slower
    // pacing and not through a blocked window.
    congestion_window_gain_ = high_cwnd_gain_;
  }
  // Not an else branch: if the flight is already down to one BDP, STARTUP passes through DRAIN
  // into PROBE_BW in a single event.
  if (mode_ == DRAIN && BytesInFlight() <= GetTargetCongestionWindow(1.0f)) EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(time::Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != PROBE_RTT) {
    // Must run before mode_ changes hands, so the time spent in STARTUP is added to the statistics
    // on this way out too.
    if (mode_ == STARTUP) OnExitStartup(now);
    mode_ = PROBE_RTT;
    pacing_gain_ = 1.0f;
    // Zero marks the timer as not yet started; it is armed below once the flight is small enough.
    exit_probe_rtt_at_ = time::Time::Zero();
  }
  if (mode_ == PROBE_RTT) {
    // The small window keeps the samples low. Marking them as application-limited stops them from
    // displacing the bandwidth maximum.
    sampler_.OnAppLimited(now);
    if (!exit_probe_rtt_at_.IsInitialized()) {
      // The probe's 200 ms start once the flight has drained to the PROBE_RTT window.
      if (BytesInFlight() < ProbeRttCongestionWindow() + kMaxProbeRttPacketSize) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      // Both conditions are needed: 200 ms must have passed, and a round must have started after
      // the timer was armed, so that on a path with a long RTT at least one acknowledgement
      // reflects the reduced flight.
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // The minimum counts as fresh from now on; without this the expiry test would send the
        // sender straight back into PROBE_RTT.
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode(now);
        }
      }
    }
  }
  // The exemption covers a single congestion event, whether or not it was needed.
  exiting_quiescence_ = false;
}

void BbrSender::EnterStartupMode(time::Time now) {
  if (stats_ != nullptr) {
    ++stats_->startup_entries;
    stats_->startup_start_time = now;
  }
  mode_ = STARTUP;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
  // Renewed on each entry, unlike first_startup_time_, which keeps the first one.
  startup_entry_time_ = now;
  if (!first_startup_time_.IsInitialized()) first_startup_time_ = now;
}

void BbrSender::OnExitStartup(time::Time now) {
  if (stats_ == nullptr) return;
  // Adds this stay to a running sum. Zeroing the start afterwards means that a second call without
  // a new entry adds nothing.
  if (stats_->startup_start_time.IsInitialized() && stats_->startup_start_time < now) {
    stats_->startup_duration += now - stats_->startup_start_time;
  }
  stats_->startup_start_time = time::Time::Zero();
}

void BbrSender::EnterProbeBandwidthMode(time::Time now) {
  mode_ = PROBE_BW;
  // The window gain is twice the constant by default, and the plain constant when an application
  // maximum is set without flag 0x4. Flag 0x10 then overrides either choice with four times the
  // constant.
  congestion_window_gain_ = !ApplicationMaximumSet() || (private_flags_ & kFlagDoubleGainWithAppMaximum) != 0
                                ? 2 * congestion_window_gain_constant_
                                : congestion_window_gain_constant_;
  if ((private_flags_ & kFlagQuadrupleGain) != 0) congestion_window_gain_ = 4 * congestion_window_gain_constant_;
  // A random phase other than the draining one, so that flows do not probe in lockstep.
  uint32_t index = random_ != nullptr ? static_cast<uint32_t>(random_->RandUint64() % (kGainCycleLength - 1)) : 0;
  // The draw gives 0 to 6. Zero stays the probing phase and 1 to 6 become 2 to 7, so phase 1 is
  // never picked: draining makes no sense without a probe before it. Without a random source the
  // cycle starts at phase 0.
  if (index != 0) ++index;
  cycle_current_offset_ = index;
  last_cycle_start_ = now;
  pacing_gain_ = GainOfPhase(index);
}

void BbrSender::CalculatePacingRate() {
  const Bandwidth max_bandwidth = max_bandwidth_.GetBest();
  if (max_bandwidth.IsZero()) return;
  const Bandwidth target = ScaleRounded(max_bandwidth, pacing_gain_);
  // With full bandwidth known, the rate follows the gain cycle in both directions; before that,
  // the code below only raises it once it is set.
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  // The first estimate starts pacing at the initial window over the RTT, without the STARTUP gain.
  if (pacing_rate_.IsZero() && !rtt_stats_->recent_min_rtt().IsZero()) {
    pacing_rate_ = BandwidthFromBytesAndDelta(initial_congestion_window_, rtt_stats_->recent_min_rtt());
    if (ApplicationMaximumSet()) pacing_rate_ = std::min(pacing_rate_, ScaleTruncated(max_source_, 2.0));
    return;
  }
  Bandwidth rate = pacing_rate_;
  if (use_probed_bandwidth_in_slow_start_ && stats_ != nullptr) rate = std::max(rate, stats_->max_probe_bandwidth);
  // Never pace slower in STARTUP than before.
  pacing_rate_ = std::max(rate, target);
}

// Reads stats_ without a null check, so it may be called only after the check in
// CalculateCongestionWindowCompensation.
Delta BbrSender::CalculateAdaptiveCompensationJitter() const {
  const Delta max_ack_jitter = Delta::FromMilliseconds(stats_->ack_jitter.max.value_or(0));
  if (stats_->traffic_policing_detected) return std::max(last_ack_delay_, max_ack_jitter);
  const double ack_jitter = stats_->ack_jitter.smoothed.value_or(0);
  const double uplink_jitter = stats_->uplink_jitter.smoothed.value_or(0);
  const double rtt_ms = static_cast<double>(std::min<int64_t>(MinRttOrInitial().ToMilliseconds(), 20));
  // Counts acknowledgement jitter only when it is well above the uplink's and above the RTT,
  // itself capped at 20 ms. With 4 ms of uplink jitter and an RTT of 50 ms, 25 ms qualifies, as it
  // exceeds both 10 and 20.
  if (ack_jitter > 2.5 * uplink_jitter && ack_jitter > rtt_ms) return max_ack_jitter;
  return stats_->link_stats_time.IsInitialized() ? Delta::Zero() : last_ack_delay_;
}

void BbrSender::CalculateCongestionWindowCompensation() {
  if (stats_ == nullptr) {
    congestion_window_compensation_ = 0;
    return;
  }
  // The reordering delay counts only with more than 8 percent reordering and at least five
  // reordered packets, so a few stray packets do not widen the window.
  Delta delay = stats_->reorder_ratio > 0.08f && stats_->reordered_count >= 5 ? stats_->reorder_delay : Delta::Zero();
  if (jitter_compensation_) {
    Delta jitter;
    switch (static_cast<uint32_t>(compensation_mode_)) {
      case 0:
        jitter = CalculateAdaptiveCompensationJitter();
        break;
      case 1:
        jitter = std::max(last_ack_delay_, Delta::FromMilliseconds(stats_->ack_jitter.max.value_or(0)));
        break;
      default:
        break;
    }
    // The larger of the two delays is used, not their sum.
    delay = std::max(delay, Delta::FromMicroseconds(
                                std::llround(static_cast<double>(jitter.ToMicroseconds()) * jitter_gain_)));
  }
  // Converts the delay into the bytes the path delivers meanwhile: 20 ms at 8 Mbps give 20000
  // bytes.
  congestion_window_compensation_ = SaturatedU32(BytesInDelta(max_bandwidth_.GetBest(), delay));
}

void BbrSender::CalculateCongestionWindow(uint32_t bytes_acked, uint32_t excess_acked) {
  (void)excess_acked;
  // Keeps the window from before the probe, since GetCongestionWindow supplies the smaller one
  // during PROBE_RTT.
  if (mode_ == PROBE_RTT) return;
  float gain = congestion_window_gain_;
  if (stats_ != nullptr && stats_->latest_loss_type == 2 && mode_ == PROBE_BW && stats_->smoothed_loss_ratio > 0.55f &&
      stats_->loss_ratio && *stats_->loss_ratio > 0.3f) {
    gain *= 2;
  }
  uint32_t target = GetTargetCongestionWindow(gain);
  if (is_at_full_bandwidth_) {
    // Room for ACK aggregation and for reordering and ACK jitter.
    target = SaturatedU32(static_cast<uint64_t>(target) + max_ack_height_.GetBest() + congestion_window_compensation_);
    if (stats_ != nullptr) {
      KVT_LOG(0) << "reorder win:" << stats_->reorder_delay << "; max ack jitter: " << stats_->ack_jitter.max.value_or(0)
                 << "; gain: " << jitter_gain_;
    }
    // The window grows by at most the bytes acknowledged but drops to the target at once: with
    // 10000 acknowledged and a target of 80000, 60000 becomes 70000 and 100000 becomes 80000.
    congestion_window_ = std::min(SaturatedU32(static_cast<uint64_t>(congestion_window_) + bytes_acked), target);
  } else if (congestion_window_ < target || sampler_.total_bytes_acked() < initial_congestion_window_) {
    congestion_window_ = SaturatedU32(static_cast<uint64_t>(congestion_window_) + bytes_acked);
  }
  congestion_window_ = std::min(std::max(congestion_window_, min_congestion_window_), max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(uint32_t bytes_acked, uint32_t bytes_lost) {
  if (recovery_state_ == NOT_IN_RECOVERY) return;
  // What is in flight, plus what was just acknowledged, plus the compensation. Using it as a lower
  // bound lets each acknowledgement release at least as much new data, so recovery cannot stall
  // sending.
  const uint64_t floor = static_cast<uint64_t>(BytesInFlight()) + bytes_acked + congestion_window_compensation_;
  if (recovery_window_ == 0) {
    recovery_window_ = SaturatedU32(floor);
  } else {
    // The test avoids unsigned wrap when more was lost than the window holds. With a window of
    // 60000, 10000 lost and 5000 acknowledged, CONSERVATION gives 50000 and GROWTH gives 55000,
    // before the lower bound is applied.
    recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : kMss;
    if (recovery_state_ == GROWTH) recovery_window_ = SaturatedU32(static_cast<uint64_t>(recovery_window_) + bytes_acked);
    recovery_window_ = std::max(recovery_window_, SaturatedU32(floor));
  }
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

uint32_t BbrSender::GetTargetCongestionWindow(float gain) const {
  const Delta rtt = MinRttOrInitial();
  Bandwidth bandwidth = max_bandwidth_.GetBest();
  // A probed maximum replaces the filter's only while the link is not marked as limited, the
  // smoothed RTT is within 100 ms of the minimum, and, in PROBE_BW, the sampler is
  // application-limited.
  if (stats_ != nullptr && bandwidth < stats_->max_probe_bandwidth && !stats_->bandwidth_limited &&
      rtt_stats_->smoothed_rtt() < rtt_stats_->min_rtt() + Delta::FromMicroseconds(100000) &&
      (mode_ != PROBE_BW || sampler_.is_app_limited())) {
    // A bandwidth probe measured more than the samples show so far.
    bandwidth = stats_->max_probe_bandwidth;
  }
  const uint32_t bdp = SaturatedU32(BytesInDelta(bandwidth, rtt));
  const float scaled = static_cast<float>(bdp) * gain;
  // As a float the limit rounds up to 2 to the power of 32, so any value below it fits the cast.
  uint32_t window = scaled >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(scaled);
  // A zero product means that there is no bandwidth estimate yet, so the initial window stands in
  // for the BDP.
  if (window == 0) window = static_cast<uint32_t>(static_cast<float>(initial_congestion_window_) * gain);
  return std::max(window, min_congestion_window_);
}

uint32_t BbrSender::ProbeRttCongestionWindow() const {
  // The conservative probe keeps three quarters of a BDP in flight instead of falling to the
  // minimum window, which costs less throughput.
  return conservative_probe_rtt_ ? GetTargetCongestionWindow(0.75f) : min_congestion_window_;
}

void BbrSender::OnApplicationLimited(time::Time now, uint32_t bytes_in_flight) {
  // When the window or the pipe is full, the path and not the application is the limit, and
  // samples must stay unmarked.
  if (bytes_in_flight >= GetCongestionWindow() || IsPipeSufficientlyFull()) return;
  if (stats_ != nullptr && stats_->delay_trend_state == 2) return;
  app_limited_since_last_probe_rtt_ = true;
  sampler_.OnAppLimited(now);
  if (!app_limited_bandwidth_aging_) return;
  // Let the estimate of an idle sender expire sooner on short paths.
  uint64_t rounds = 7;
  const int64_t srtt_us = rtt_stats_->smoothed_rtt().ToMicroseconds();
  if (srtt_us > 0) {
    const int64_t q = 100000 / srtt_us;
    rounds = q < 4 ? 7 : (q > 9 ? 0 : static_cast<uint64_t>(10 - q));
  }
  // The comparison also keeps the unsigned subtraction from wrapping in the first rounds.
  if (round_trip_count_ > rounds) max_bandwidth_.Reset(max_bandwidth_.GetBest(), round_trip_count_ - rounds);
}

uint32_t BbrSender::ClampedInitialWindow(uint64_t bytes) const {
  // A window below the minimum would never open again: no congestion event could come.
  return std::max<uint32_t>(SaturatedU32(std::min<uint64_t>(bytes, max_congestion_window_)), min_congestion_window_);
}

void BbrSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  if (mode_ != STARTUP) return;
  // Both windows move together, because the first pacing rate and the fallback target are computed
  // from the initial one.
  congestion_window_ = initial_congestion_window_ = ClampedInitialWindow(static_cast<uint64_t>(packets) * kMss);
}

void BbrSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  if (mode_ != STARTUP || bandwidth.IsZero()) return;
  const uint64_t bdp = BytesInDelta(bandwidth, MinRttOrInitial());
  // The estimate can only raise the window. At 8 Mbps and 100 ms the BDP is 100000 bytes; it is
  // cut to whole segments and then clamped like any other initial window.
  if (initial_congestion_window_ < bdp) SetInitialCongestionWindowInPackets(SaturatedU32(bdp / kMss));
  // Enters the filter as an ordinary sample of the current round, so real samples replace it once
  // it has aged out of the window.
  if (max_bandwidth_.GetBest() < bandwidth) max_bandwidth_.Update(bandwidth, round_trip_count_);
}

void BbrSender::SetApplicationParams() {
  if (reviser_ != nullptr) {
    reviser_->set_application_maximum_set(ApplicationMaximumSet());
    reviser_->set_floor_bandwidth(ScaleTruncated(min_source_, 0.2));
  }
  if (ApplicationMaximumSet() && !is_at_full_bandwidth_) {
    // Limits the initial window to what twice the application's maximum delivers in one initial
    // RTT: 4 Mbps and 100 ms allow 100000 bytes. It only lowers the window, and only before full
    // bandwidth is reached.
    const uint64_t cap = BytesInDelta(ScaleTruncated(max_source_, 2.0), rtt_stats_->initial_rtt());
    if (initial_congestion_window_ > cap) congestion_window_ = initial_congestion_window_ = ClampedInitialWindow(cap);
  }
  // Zero means that SetEnableConservativeProbeRttMode was never called; an explicit choice is not
  // overridden here.
  if (conservative_probe_rtt_configured_ == 0) {
    conservative_probe_rtt_ = false;
    probe_rtt_skipped_if_similar_rtt_ = false;
  }
}

void BbrSender::SetPrivateFlag(uint32_t flags) {
  // Comes first because it may create or destroy the reviser that the settings below apply to.
  SetEnableBandwidthReviser((flags & kFlagNoReviser) == 0);
  SetEnableLossRecovery((flags & kFlagNoLossRecovery) == 0);
  app_limited_bandwidth_aging_ = (flags & kFlagAppLimitedAging) != 0;
  if (conservative_probe_rtt_configured_ == 0) conservative_probe_rtt_ = (flags & kFlagNoConservativeProbeRtt) == 0;
  if (reviser_ != nullptr) {
    reviser_->set_loss_cap_enabled((flags & kFlagNoLossCap) == 0);
    reviser_->result_limiter()->set_enabled((flags & kFlagNoLimiters) == 0);
    reviser_->raw_limiter()->set_enabled((flags & kFlagNoLimiters) == 0);
    reviser_->set_always_cap((flags & kFlagNoAlwaysCap) == 0);
  }
  KVT_LOG(0) << "cc type 1 with priv flag " << flags;
}

void BbrSender::SetEnableBandwidthReviser(bool enable) {
  // Returning when nothing changes keeps an existing reviser and whatever it has learned;
  // switching off and on again starts with a new one.
  if ((reviser_ != nullptr) == enable) return;
  if (enable) {
    reviser_ = std::make_unique<BandwidthSampleReviser>(stats_, rtt_stats_, &max_bandwidth_);
  } else {
    reviser_.reset();
  }
}

void BbrSender::SetEnableLossRecovery(bool enable) {
  if (loss_recovery_enabled_ == enable) return;
  loss_recovery_enabled_ = enable;
  // Needed because UpdateRecoveryState returns at once while recovery is disabled, so an old
  // recovery state would never be left.
  recovery_state_ = NOT_IN_RECOVERY;
}

void BbrSender::SetEnableConservativeProbeRttMode(bool enable) {
  // 2 and 1 record an explicit on or off, as opposed to 0 for no choice made; SetApplicationParams
  // and SetPrivateFlag respect either.
  conservative_probe_rtt_configured_ = enable ? 2 : 1;
  conservative_probe_rtt_ = enable;
  probe_rtt_skipped_if_similar_rtt_ = enable;
}

// Applies the options that are present, and their order matters. The bandwidth estimate may raise
// the window just set, and the application parameters may then lower it. Shaping detection follows
// the private flags because it turns off the always-cap setting that those flags may have turned
// on, and the explicit PROBE_RTT choice comes last so that it overrides their default.
void BbrSender::OnConfigChanged(const Config& config) {
  if (config.initial_cwin_in_packet) SetInitialCongestionWindowInPackets(*config.initial_cwin_in_packet);
  if (config.initial_bandwidth_estimation) SetInitialBandwidthEstimation(*config.initial_bandwidth_estimation);
  if (config.application_params) SetApplicationParams();
  if (config.private_flags) SetPrivateFlag(*config.private_flags);
  if (config.slowstart_acceleration_max_rtt_num) {
    startup_acceleration_round_limit_ = *config.slowstart_acceleration_max_rtt_num;
  }
  if (config.slowstart_acceleration_max_duration) {
    startup_acceleration_duration_limit_ = *config.slowstart_acceleration_max_duration;
  }
  if (config.enable_traffic_shaping_detection) {
    shaping_detector_.set_enabled(*config.enable_traffic_shaping_detection);
    if (*config.enable_traffic_shaping_detection && reviser_ != nullptr) reviser_->set_always_cap(false);
  }
  if (config.expire_time_to_reset_shaping_detector) {
    shaping_detector_.set_detector_reset_time(*config.expire_time_to_reset_shaping_detector);
  }
  if (config.expire_time_to_reset_shaping_estimate) {
    shaping_detector_.set_estimate_reset_time(*config.expire_time_to_reset_shaping_estimate);
  }
  if (config.allow_quit_slowstart_in_applimited) quit_startup_in_app_limited_ = *config.allow_quit_slowstart_in_applimited;
  if (config.enable_conservative_probe_rtt_mode) {
    SetEnableConservativeProbeRttMode(*config.enable_conservative_probe_rtt_mode);
  }
}

BbrSender::DebugState BbrSender::ExportDebugState() const {
  DebugState state;
  state.mode = mode_;
  state.max_bw = max_bandwidth_.GetBest();
  state.round_trip_count = round_trip_count_;
  state.gain_cycle_index = cycle_current_offset_;
  // The stored window, which can be larger than what GetCongestionWindow returns during PROBE_RTT
  // or recovery.
  state.congestion_window = congestion_window_;
  state.is_at_full_bandwidth = is_at_full_bandwidth_;
  state.bandwidth_at_last_round = bandwidth_at_last_round_;
  state.rounds_without_bandwidth_gain = rounds_without_bandwidth_gain_;
  state.min_rtt = min_rtt_;
  state.min_rtt_timestamp = min_rtt_timestamp_;
  state.recovery_state = recovery_state_;
  state.recovery_window = recovery_window_;
  state.last_sample_is_app_limited = last_sample_is_app_limited_;
  state.end_of_app_limited_phase = sampler_.end_of_app_limited_phase();
  return state;
}

std::string BbrSender::GetDebugState() const {
  const DebugState state = ExportDebugState();
  std::ostringstream text;
  text << "Mode: " << ModeToString(state.mode) << ", Maximum bandwidth: " << state.max_bw
       << ", Round trip counter: " << state.round_trip_count << ", Gain cycle index: " << state.gain_cycle_index
       << ", Congestion window: " << state.congestion_window << " bytes";
  if (state.mode == STARTUP) {
    text << ", (startup) Bandwidth at last round: " << state.bandwidth_at_last_round
         << ", (startup) Rounds without gain: " << state.rounds_without_bandwidth_gain;
  }
  text << ", Minimum RTT: " << state.min_rtt << ", Minimum RTT timestamp: " << state.min_rtt_timestamp.ToMilliseconds()
       << ", Last sample is app-limited: " << (state.last_sample_is_app_limited ? "yes" : "no");
  return text.str();
}

void BbrSender::WritePlotRecords(time::Time event_time, Bandwidth candidate,
                                 const BandwidthSample& last_sample) const {
  auto kbps = [](Bandwidth bandwidth) { return static_cast<int>(bandwidth.ToKBitsPerSecond()); };
  auto ms = [](Delta delta) { return static_cast<int>(delta.ToMilliseconds()); };
  // The object's address serves as the key, which keeps the plot lines of several senders apart.
  const std::string key = std::to_string(reinterpret_cast<uintptr_t>(this));
  if (stats_ != nullptr) {
    // Bytes are widened to 64 bits before the multiplication, and a rate of zero or less yields 0
    // instead of a division by zero. 50000 queued bytes at 4 Mbps give 100 ms.
    const int64_t pacing_bps = stats_->pacing_rate.ToBitsPerSecond();
    const int queueing_ms =
        pacing_bps <= 0 ? 0 : static_cast<int>(static_cast<int64_t>(stats_->queued_bytes) * 8 * 1000 / pacing_bps);
    // Milliseconds times bytes per second, scaled to bytes: 20 ms at 8 Mbps (1000000 bytes per
    // second) give 20000. It uses the maximum jitter alone, so it can differ from
    // congestion_window_compensation_.
    const int jitter_compensation =
        jitter_compensation_
            ? static_cast<int>(static_cast<int64_t>(stats_->ack_jitter.max.value_or(0) * jitter_gain_) *
                               (max_bandwidth_.GetBest().ToBitsPerSecond() / 8) * 1000 / 1000000)
            : 0;
    CounterRecord link("bbr", event_time, key, CounterRecord::kLine, CounterRecord::kRaw);
    link.AddCounters("bbr", "",
                     {{"peer quiescence duration", ms(stats_->time_since_last_packet_received)},
                      {"app quiescence duration", ms(stats_->time_since_last_data_packet_sent)},
                      {"queueing time", queueing_ms},
                      {"bw in limit", stats_->bandwidth_limited},
                      {"uplink_jitter", stats_->uplink_jitter.p90.value_or(-1)},
                      {"downlink_jitter", stats_->downlink_jitter.p90.value_or(-1)},
                      {"max_reorder_delay", ms(stats_->reorder_delay)},
                      {"recent_reorder_ratio*100", static_cast<int>(stats_->reorder_ratio * 100)},
                      {"congestion_window_jitter_compensation", jitter_compensation}});
    logging::SafeLogger line(__FILE__, __LINE__, logging::kInfo);
    line.stream() << "[KVT]";
    link.ToString(line.stream());
  }
  // The three sample series show 0 when the event's last sample is invalid, while the other values
  // come from the sender's current state.
  const bool valid = last_sample.state_at_send.is_valid;
  CounterRecord record("bbr", event_time, key, CounterRecord::kLine, CounterRecord::kRaw);
  record.AddCounters("bbr", "",
                     {{"this", static_cast<int>(reinterpret_cast<uintptr_t>(this))},
                      {"smpl_bw_is_app_limited", last_sample_is_app_limited_},
                      {"max bw", kbps(max_bandwidth_.GetBest())},
                      {"smpl bw", kbps(candidate)},
                      {"revise smpl", valid ? kbps(last_sample.bandwidth) : 0},
                      {"raw smpl", valid ? kbps(last_sample.raw_bandwidth) : 0},
                      {"longterm smpl", valid ? kbps(last_sample.long_term_bandwidth) : 0},
                      {"pacing target", kbps(pacing_rate_)},
                      {"pacing gain*1000", static_cast<int>(pacing_gain_ * 1000)},
                      {"mode*100", static_cast<int>(mode_) * 100},
                      {"cur_rtt", ms(rtt_stats_->latest_rtt())},
                      {"smoothed_rtt", ms(rtt_stats_->smoothed_rtt())},
                      {"min_rtt", ms(min_rtt_)},
                      {"round", static_cast<int>(round_trip_count_)},
                      {"cwin", static_cast<int>(congestion_window_)},
                      {"inflight", static_cast<int>(BytesInFlight())},
                      {"in recovery", InRecovery()},
                      {"recovery window", static_cast<int>(recovery_window_)},
                      {"excess acked", static_cast<int>(max_ack_height_.GetBest())}});
  logging::SafeLogger line(__FILE__, __LINE__, logging::kInfo);
  line.stream() << "[KVT]";
  record.ToString(line.stream());
}

}  // namespace quaro::kvt
