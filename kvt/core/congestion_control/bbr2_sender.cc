/*
 * Turns packet sent, acknowledged and lost events into the pacing rate and congestion window of a
 * BBRv2 sender. OnPacketSent feeds the network model. OnCongestionEvent opens an event in the
 * model, lets the current mode set gains and name its successor, derives the pacing rate, the
 * minimum window and the window in that order, and then closes the event. The modes and the sender
 * share one model_, so gains written by a mode are read back by UpdatePacingRate and
 * UpdateCongestionWindow. The full-bandwidth flag of startup_ outlives STARTUP and decides whether
 * rate and window may follow their targets downwards.
 */
#include "kvt/core/congestion_control/bbr2_sender.h"

#include <algorithm>
#include <sstream>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/random.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"
#include "kvt/core/congestion_control/unacked_packet_map_interface.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {
// Bounds the mode loop of OnCongestionEvent, so that modes which keep naming each other as
// successor cannot spin forever inside one event.
constexpr int kMaxModeChangesPerEvent = 5;

Bbr2Params MakeParams(uint32_t max_window_packets) {
  Bbr2Params params;
  params.max_congestion_window = max_window_packets * kMss;
  return params;
}
}  // namespace

// Members are initialised in declaration order and build on each other: params_ feeds
// model_params_, whose address goes to model_; initial_cwnd_ feeds cwnd_, which feeds
// pacing_rate_. Reordering the declarations would read values not yet set. rtt is dereferenced
// here and so must not be null, while random and the unacked map are checked for null where this
// class uses them. The first pacing rate is the initial window over the smoothed or initial RTT,
// times the startup gain.
Bbr2Sender::Bbr2Sender(time::Time /*now*/, const RttStats* rtt, const UnackedPacketMapInterface* unacked,
                       uint32_t initial_window_packets, uint32_t max_window_packets, Random* random,
                       ConnectionStats* /*stats*/)
    : rtt_stats_(rtt),
      unacked_packets_(unacked),
      random_(random),
      params_(MakeParams(max_window_packets)),
      model_params_(params_),
      model_(&model_params_, rtt->SmoothedOrInitialRtt(), rtt->last_update_time(), 1.0f, params_.startup_gain,
             unacked),
      initial_cwnd_(std::min(std::max(initial_window_packets * kMss, params_.min_congestion_window),
                             params_.max_congestion_window)),
      cwnd_(initial_cwnd_),
      pacing_rate_(ScaleRounded(BandwidthFromBytesAndDelta(cwnd_, rtt->SmoothedOrInitialRtt()), params_.startup_gain)),
      startup_(this, &model_),
      drain_(this, &model_),
      probe_bw_(this, &model_),
      probe_rtt_(this, &model_) {}

Bbr2ModeBase* Bbr2Sender::CurrentMode() {
  // The const overload holds the only switch. Casting const away is legal because this overload
  // runs on a non-const sender, whose mode objects are members.
  return const_cast<Bbr2ModeBase*>(static_cast<const Bbr2Sender*>(this)->CurrentMode());
}

const Bbr2ModeBase* Bbr2Sender::CurrentMode() const {
  switch (mode_) {
    case Bbr2Mode::STARTUP:
      return &startup_;
    case Bbr2Mode::DRAIN:
      return &drain_;
    case Bbr2Mode::PROBE_BW:
      return &probe_bw_;
    case Bbr2Mode::PROBE_RTT:
      return &probe_rtt_;
  }
  // Reached only if mode_ holds a value outside the four cases; callers dereference the result
  // without a check, so it must not be null.
  return &startup_;
}

uint64_t Bbr2Sender::RandomUint64(uint64_t n) const {
  // The zero test also keeps the modulo below from dividing by zero.
  if (n == 0 || random_ == nullptr) return 0;
  return random_->RandUint64() % n;
}

bool Bbr2Sender::ShouldSendProbingPacket() {
  if (mode_ == Bbr2Mode::STARTUP) return true;
  return mode_ == Bbr2Mode::PROBE_BW && probe_bw_.IsProbingForBandwidth();
}

void Bbr2Sender::OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                              bool has_retransmittable_data) {
  model_.OnPacketSent(sent_time, bytes_in_flight, number, bytes, has_retransmittable_data);
}

time::Time::Delta Bbr2Sender::TimeUntilSend(time::Time /*now*/, uint32_t bytes_in_flight,
                                            bool has_retransmittable_data) {
  // Packets without retransmittable data are not held back by the window. An infinite delay means
  // that waiting alone does not help: the bytes in flight must first fall below cwnd_.
  if (!has_retransmittable_data || CanSend(bytes_in_flight)) return Delta::Zero();
  return Delta::Infinite();
}

void Bbr2Sender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t prior_in_flight, time::Time event_time,
                                   const AckedPacketVector& acked, const LostPacketVector& lost) {
  Bbr2CongestionEvent event;
  // The window and the probing state are taken before any mode reacts, so the event describes the
  // conditions in force when it arrived, even if the loop below changes the mode.
  event.prior_cwnd = cwnd_;
  event.is_probing_for_bandwidth = CurrentMode()->IsProbingForBandwidth();
  model_.OnCongestionEventStart(event_time, acked, lost, &event);

  // Each newly entered mode sees the same event again and may hand over at once, so a single
  // acknowledgement can pass through several modes. The loop ends when a mode names itself.
  for (int changes = 0;;) {
    const Bbr2Mode next = CurrentMode()->OnCongestionEvent(prior_in_flight, event_time, acked, lost, event);
    if (next == mode_) break;
    KVT_LOG(0) << "BBRv2 mode change from " << Bbr2ModeToString(mode_) << " to " << Bbr2ModeToString(next);
    mode_ = next;
    CurrentMode()->Enter(event);
    // The fifth change has already been stored and entered when the loop stops, so mode_ and the
    // entered mode agree; that mode just does not process this event.
    if (++changes >= kMaxModeChangesPerEvent) {
      KVT_LOG(4) << "Exceeded max number of mode changes per congestion event.";
      break;
    }
  }

  UpdatePacingRate(event.bytes_acked);
  if (pacing_rate_.IsZero()) {
    KVT_LOG(4) << "Pacing rate must not be zero!";
  }

  // Slow or short paths may shrink the window to two packets.
  const Bandwidth max_bandwidth = model_.MaxBandwidth();
  // The test and both results read params_, which stays as constructed, and only model_params_ is
  // written; halving therefore cannot compound over events. With a configured minimum of four
  // segments, a BDP below six segments gives a minimum of two. This must precede
  // UpdateCongestionWindow, which clamps to the model's minimum.
  model_params_.min_congestion_window =
      max_bandwidth.ToBitsPerSecond() < 400000 || model_.BDP(max_bandwidth) < params_.min_congestion_window + 2 * kMss
          ? params_.min_congestion_window / 2
          : params_.min_congestion_window;

  UpdateCongestionWindow(event.bytes_acked);
  if (cwnd_ == 0) {
    KVT_LOG(4) << "Congestion window must not be zero!";
  }

  // Closing the event comes last because the rate and window above are computed from the model
  // while the event is still open. Without a map, a default PacketNumber is passed.
  model_.OnCongestionEventFinish(unacked_packets_ != nullptr ? unacked_packets_->GetLeastUnacked() : PacketNumber(),
                                 event);
  last_sample_is_app_limited_ = event.last_sample_is_app_limited;
  KVT_LOG(0) << "BBRv2 event: acked " << acked.size() << ", lost " << lost.size() << ", mode "
             << Bbr2ModeToString(mode_) << ", round " << model_.RoundTripCount() << ", in flight "
             << event.bytes_in_flight << ", pacing rate " << pacing_rate_ << ", cwnd " << cwnd_ << ", gains "
             << model_.pacing_gain() << "/" << model_.cwnd_gain() << ", estimate " << model_.BandwidthEstimate()
             << ", min rtt " << model_.MinRtt() << ", bdp " << model_.BDP(model_.BandwidthEstimate())
             << ", bw latest/lo " << model_.bandwidth_latest() << "/" << model_.bandwidth_lo()
             << ", inflight latest/lo/hi " << model_.inflight_latest() << "/" << model_.inflight_lo() << "/"
             << model_.inflight_hi() << ", sent/acked/lost " << model_.total_bytes_sent() << "/"
             << model_.total_bytes_acked() << "/" << model_.total_bytes_lost();
}

void Bbr2Sender::UpdatePacingRate(uint32_t bytes_acked) {
  const Delta min_rtt = model_.MinRtt();
  if (model_.BandwidthEstimate().IsZero() || min_rtt.IsZero() || min_rtt.IsInfinite()) return;
  // The totals are equal when everything acknowledged so far arrived in this very event. For
  // example, 40000 bytes of window over a 50 ms minimum RTT gives 6.4 Mbps, with no gain applied.
  if (model_.total_bytes_acked() == bytes_acked) {
    // The first acknowledgement: pace the window over the measured RTT.
    pacing_rate_ = BandwidthFromBytesAndDelta(cwnd_, min_rtt);
    return;
  }
  const Bandwidth target = ScaleRounded(model_.BandwidthEstimate(), model_.pacing_gain());
  // Until full bandwidth is reached the rate can only rise, so one low estimate does not slow
  // STARTUP down. Afterwards it follows the target both ways, which DRAIN needs in order to pace
  // below the estimate.
  if (startup_.full_bandwidth_reached() || target > pacing_rate_) pacing_rate_ = target;
}

uint32_t Bbr2Sender::GetTargetCongestionWindow(float gain) const {
  // The single-precision gain is applied in double precision.
  const double scaled = static_cast<double>(model_.BDP(model_.BandwidthEstimate())) * static_cast<double>(gain);
  // The comparison comes before the cast because converting a double outside the uint32_t range is
  // undefined. A BDP of 100000 bytes with a gain of 2 gives 200000.
  const uint32_t target = scaled >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(scaled);
  return std::max(target, model_.min_congestion_window());
}

void Bbr2Sender::UpdateCongestionWindow(uint32_t bytes_acked) {
  uint32_t target = GetTargetCongestionWindow(model_.cwnd_gain());
  if (startup_.full_bandwidth_reached()) {
    target = SaturatedU32(static_cast<uint64_t>(target) + model_.MaxAckHeight());
    // Growth is limited to the bytes acknowledged, but a fall is immediate: with 10000 bytes
    // acknowledged and a target of 55000, a window of 40000 becomes 50000 and a window of 90000
    // becomes 55000.
    cwnd_ = std::min(SaturatedU32(static_cast<uint64_t>(cwnd_) + bytes_acked), target);
  } else if (cwnd_ < target || cwnd_ < 2 * initial_cwnd_) {
    cwnd_ = SaturatedU32(static_cast<uint64_t>(cwnd_) + bytes_acked);
  }
  // The mode's limits are applied first and the model's bounds second, so the model's minimum wins
  // even when a mode's upper limit lies below it.
  const Limits limits = CurrentMode()->GetCwndLimits();
  cwnd_ = std::min(std::max(cwnd_, limits.min), limits.max);
  cwnd_ = std::min(std::max(cwnd_, model_.min_congestion_window()), model_.max_congestion_window());
}

void Bbr2Sender::OnApplicationLimited(time::Time now, uint32_t bytes_in_flight) {
  // With a full window it is the window, not the application, that holds sending back, so the
  // model must not be told otherwise.
  if (bytes_in_flight >= cwnd_) return;
  model_.OnApplicationLimited(now);
}

void Bbr2Sender::OnConfigChanged(const Config& config) {
  if (config.initial_cwin_in_packet) SetInitialCongestionWindowInPackets(*config.initial_cwin_in_packet);
}

void Bbr2Sender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  if (mode_ != Bbr2Mode::STARTUP) return;
  // The product is formed in 64 bits and clamped before narrowing, so a huge packet count ends at
  // the maximum instead of wrapping. initial_cwnd_ and pacing_rate_ keep their values.
  const uint64_t bytes = static_cast<uint64_t>(packets) * kMss;
  cwnd_ = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(bytes, model_.min_congestion_window()),
                                                   model_.max_congestion_window()));
}

std::string Bbr2Sender::GetDebugState() const {
  std::ostringstream text;
  text << "mode: " << Bbr2ModeToString(mode_) << ", round_trip_count: " << model_.RoundTripCount()
       << "bandwidth_hi ~ lo ~ est: " << model_.MaxBandwidth() << " ~ " << model_.bandwidth_lo() << " ~ "
       << model_.BandwidthEstimate() << ", min_rtt: " << model_.MinRtt()
       << ", min_rtt_timestamp: " << model_.MinRttTimestamp() << ", congestion_window: " << cwnd_
       << ", pacing_rate: " << pacing_rate_
       << ", last_sample_is_app_limited: " << (last_sample_is_app_limited_ ? "true" : "false");
  // Only the active mode's fields are appended, so the set of keys in the text changes with the
  // mode.
  switch (mode_) {
    case Bbr2Mode::STARTUP:
      text << ", [STARTUP] full_bandwidth_reached: " << startup_.full_bandwidth_reached()
           << ", [STARTUP] full_bandwidth_baseline: " << startup_.full_bandwidth_baseline()
           << ", [STARTUP] round_trips_without_bandwidth_growth: " << startup_.rounds_without_bandwidth_growth();
      break;
    case Bbr2Mode::DRAIN:
      text << ", [DRAIN] drain_target: " << drain_.DrainTarget();
      break;
    case Bbr2Mode::PROBE_BW:
      text << ", [PROBE_BW] phase: " << Bbr2ProbeBwMode::CyclePhaseToString(probe_bw_.phase())
           << ", [PROBE_BW] cycle_start_time: " << probe_bw_.cycle_start_time()
           << ", [PROBE_BW] phase_start_time: " << probe_bw_.phase_start_time();
      break;
    case Bbr2Mode::PROBE_RTT:
      text << ", [PROBE_RTT] inflight_target: " << probe_rtt_.InflightTarget()
           << ", [PROBE_RTT] exit_time: " << probe_rtt_.exit_time();
      break;
  }
  return text.str();
}

}  // namespace quaro::kvt
