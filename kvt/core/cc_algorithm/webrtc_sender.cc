/*
 * Connects the transport's send and congestion events to a GoogCC controller, a pacer and a
 * send-time history. Each data packet sent is charged to the pacer, stored in the history and
 * reported to the controller; acknowledgements and losses are matched with the history and passed
 * on as one sorted report. The controller's answers come back through UpdateNetwork, which sets
 * the estimate, the pacing rates and the congestion window that TimeUntilSend then obeys. The
 * history owns the count of bytes in flight, and the pacer holds a copy that has to be refreshed.
 */
#include "kvt/core/cc_algorithm/webrtc_sender.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kvt/base/kvt_logging.h"

namespace quaro {

namespace {

constexpr int64_t kHistoryAgeLimitMs = 60000;
constexpr int64_t kMinBitrateBps = 10000;
constexpr int64_t kMaxBitrateBps = 25000000;
constexpr int64_t kMaxPaddingRateBps = 300000;
constexpr int64_t kProcessIntervalMs = 24;
constexpr int64_t kAlrStartupMs = 10000;
constexpr int64_t kAlrCheckIntervalMs = 1000;
constexpr float kAlrRatio = 0.8f;
// Applies only to the initial pacing rate; later rates come from the controller's pacer
// configuration.
constexpr float kPacingFactor = 2.5f;

}  // namespace

// The initializers read creation_time_ms_ and estimate_bps_, so both must be declared before the
// members computed from them.
WebRTCSender::WebRTCSender(CCSubType sub_type, time::Time now, const kvt::RttStats* /*rtt*/,
                           const kvt::UnackedPacketMapInterface* /*unacked*/, uint32_t /*initial_window_packets*/,
                           uint32_t /*max_window_packets*/, kvt::Random* /*random*/, kvt::ConnectionStats* /*stats*/)
    : sub_type_(sub_type),
      creation_time_ms_(now.ToMicroseconds() / 1000),
      last_process_time_ms_(creation_time_ms_),
      last_alr_check_time_ms_(creation_time_ms_),
      pacing_rate_bps_(static_cast<uint32_t>(static_cast<float>(estimate_bps_) * kPacingFactor)) {
  KVT_LOG(1) << static_cast<const void*>(this) << " Initializing WebRTCSender " << sub_type_ << " " << now;

  NetworkControllerConfig config;
  const Timestamp at_time = Timestamp::Millis(creation_time_ms_);
  config.constraints.at_time = at_time;
  config.constraints.min_data_rate = DataRate::BitsPerSec(kMinBitrateBps);
  config.constraints.max_data_rate = DataRate::BitsPerSec(kMaxBitrateBps);
  config.constraints.starting_rate = DataRate::KilobitsPerSec(start_rate_kbps_);
  config.stream_based_config.at_time = at_time;
  config.stream_based_config.min_pacing_rate = DataRate::BitsPerSec(kMinBitrateBps);
  config.stream_based_config.max_padding_rate = DataRate::BitsPerSec(kMaxPaddingRateBps);
  controller_ = std::make_unique<GoogCcNetworkController>(config, true);
  pacer_ = std::make_unique<PacedSender2>(creation_time_ms_);
  history_ = std::make_unique<SendTimeHistory>(kHistoryAgeLimitMs);
  // The pacer starts with zero rates, so it is given the initial ones here, before the controller
  // has sent any update.
  pacer_->SetPacingRates(pacing_rate_bps_, padding_rate_bps_);
}

// Releases the parts in the reverse order of their creation.
WebRTCSender::~WebRTCSender() {
  history_.reset();
  pacer_.reset();
  controller_.reset();
}

// The sub type selects only the reported value here; the constructor builds the same controller
// for each. A value outside the enumerators reports GoogCC too.
kvt::CongestionControlType WebRTCSender::GetCongestionControlType() const {
  switch (sub_type_) {
    case kBbr:
      return kvt::CongestionControlType::kWebRtcBbr;
    case kPcc:
      return kvt::CongestionControlType::kWebRtcPcc;
    case kGoogCc:
      break;
  }
  return kvt::CongestionControlType::kWebRtcGoogCc;
}

// Network ids 0 and 0 are the pair under which OnPacketSent stores its packets. The pacer's copy
// goes stale whenever the history changes, so call this after such a change and before asking the
// pacer.
void WebRTCSender::RefreshOutstandingBytes() {
  pacer_->UpdateOutstandingData(static_cast<int64_t>(history_->GetOutstandingBytes(0, 0)));
}

void WebRTCSender::OnPacketSent(time::Time sent_time, uint32_t /*bytes_in_flight*/, kvt::PacketNumber number,
                                uint32_t bytes, bool has_retransmittable_data) {
  // The low 16 bits are the history's key, and OnCongestionEvent must cut packet numbers the same
  // way to find the packet again.
  const uint16_t sequence = static_cast<uint16_t>(number.value() & 0xFFFF);
  if (!has_retransmittable_data) {
    // Not tracked, but its number still counts: after 32,768 of them the next data packet would
    // otherwise unwrap a whole 16-bit cycle too low.
    history_->OnUntrackedPacketSent(sequence);
    return;
  }
  const int64_t now_ms = sent_time.ToMicroseconds() / 1000;
  pacer_->OnPacketSent(now_ms, bytes);
  // The packet is stored without a send time, and the next call sets the time and counts the
  // bytes. In the other order the packet would be unknown when its send is recorded.
  history_->AddAndRemoveOld(now_ms, PacketFeedback(now_ms, sequence, bytes, 0, 0, PacedPacketInfo()));
  history_->OnSentPacket(sequence, now_ms);
  RefreshOutstandingBytes();

  // Read back to get the unwrapped 64-bit number, which the controller receives in place of the
  // 16-bit one. The bytes in flight reported below already include this packet.
  const std::optional<PacketFeedback> packet = history_->GetPacket(sequence);
  if (!packet) return;
  SentPacket sent;
  sent.send_time = Timestamp::Millis(packet->send_time_ms);
  sent.size = DataSize::Bytes(static_cast<int64_t>(packet->payload_size));
  sent.sequence_number = packet->long_sequence_number;
  sent.data_in_flight = DataSize::Bytes(static_cast<int64_t>(history_->GetOutstandingBytes(0, 0)));
  controller_->OnSentPacket(sent);
}

void WebRTCSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, time::Time event_time,
                                     const AckedPacketVector& acked, const LostPacketVector& lost) {
  // Taken before the lookups below, which lower the count as they acknowledge packets.
  const uint64_t prior_in_flight = history_->GetOutstandingBytes(0, 0);
  std::vector<PacketFeedback> feedbacks;
  feedbacks.reserve(acked.size() + lost.size());
  // Losses first: they also move the acknowledged sequence past the lost packets.
  for (const CongestionPacket& packet : lost) {
    PacketFeedback feedback(-1, static_cast<uint16_t>(packet.packet_number.value() & 0xFFFF));
    // The result is not checked: a packet the history does not know keeps send time -1 and enters
    // the report without a sent packet. Removing the record means that a later report of the same
    // number finds nothing.
    history_->GetFeedback(&feedback, true);
    feedbacks.push_back(feedback);
  }
  const int64_t now_ms = event_time.ToMicroseconds() / 1000;
  int32_t unknown_arrival_count = 0;
  for (const CongestionPacket& packet : acked) {
    // The engine reports a packet whose receive time the peer did not send with a negative
    // time; truncating it would give an arrival at 0 ms, a propagation RTT far below zero and a
    // window of 3000 bytes.
    const int64_t arrival_ms = packet.receive_time < Delta::Zero() ? -1 : packet.receive_time.ToMicroseconds() / 1000;
    // Losses carry arrival -1 as well, so this count is what tells the controller how many of
    // those entries were in fact acknowledged.
    if (arrival_ms == -1) ++unknown_arrival_count;
    PacketFeedback feedback(arrival_ms, static_cast<uint16_t>(packet.packet_number.value() & 0xFFFF));
    history_->GetFeedback(&feedback, true);
    feedbacks.push_back(feedback);
  }
  // Entries with arrival -1, lost or of unknown arrival, come first, and the others follow in
  // order of arrival.
  std::sort(feedbacks.begin(), feedbacks.end(), PacketFeedbackComparator());
  RefreshOutstandingBytes();

  if (!feedbacks.empty()) {
    TransportPacketsFeedback report;
    report.feedback_time = Timestamp::Millis(now_ms);
    report.data_in_flight = DataSize::Bytes(static_cast<int64_t>(history_->GetOutstandingBytes(0, 0)));
    report.prior_in_flight = DataSize::Bytes(static_cast<int64_t>(prior_in_flight));
    report.unknown_arrival_count = unknown_arrival_count;
    for (const PacketFeedback& feedback : feedbacks) {
      PacketResult result;
      // The history's -1 becomes plus infinity, the controller's form for a packet without an
      // arrival time.
      result.receive_time = feedback.arrival_time_ms == -1 ? Timestamp::PlusInfinity()
                                                           : Timestamp::Millis(feedback.arrival_time_ms);
      if (feedback.send_time_ms != -1) {
        SentPacket sent;
        sent.send_time = Timestamp::Millis(feedback.send_time_ms);
        sent.size = DataSize::Bytes(static_cast<int64_t>(feedback.payload_size));
        sent.pacing_info = feedback.pacing_info;
        sent.sequence_number = feedback.long_sequence_number;
        result.sent_packet = sent;
      }
      report.packet_feedbacks.push_back(result);
    }
    const NetworkControlUpdate update = controller_->OnTransportPacketsFeedback(report);
    UpdateNetwork(update);
    // There is no timer here, so periodic processing runs only on events that bring feedback.
    // After a run at 1000 ms, an event at 1024 ms does not trigger it and one at 1025 ms does.
    if (now_ms - last_process_time_ms_ > kProcessIntervalMs) {
      last_process_time_ms_ = now_ms;
      UpdateNetwork(update);
      ProcessInterval interval;
      interval.at_time = Timestamp::Millis(now_ms);
      UpdateNetwork(controller_->OnProcessInterval(interval));
    }
  }

  // Checks start once the sender is more than 10 s old and then lie more than 1 s apart, whether
  // or not the event carried feedback.
  if (now_ms - creation_time_ms_ > kAlrStartupMs && now_ms - last_alr_check_time_ms_ > kAlrCheckIntervalMs) {
    // With an estimate of 1,000,000 bps the limit is 800,000, so a smoothed source rate of 700,000
    // counts as application limited. The controller is told only when this state changes.
    const bool application_limited = actual_source_bitrate_bps_ < kAlrRatio * static_cast<float>(estimate_bps_);
    if (application_limited != alr_state_) {
      KVT_LOG(1) << "Actual Source Bitrate = " << actual_source_bitrate_bps_ / 1000.0f
                 << "kbps alr = " << (application_limited ? 1 : 0);
      alr_state_ = application_limited;
      StreamsConfig config;
      config.at_time = Timestamp::Millis(now_ms);
      config.requests_alr_probing = application_limited;
      controller_->OnStreamsConfig(config);
    }
    last_alr_check_time_ms_ = now_ms;
  }
}

kvt::SendAlgorithmInterface::Delta WebRTCSender::TimeUntilSend(time::Time now, uint32_t /*bytes_in_flight*/,
                                                          bool has_retransmittable_data) {
  // Matches OnPacketSent, which does not charge such packets to the pacer, so neither the budgets
  // nor the congestion window delay them.
  if (!has_retransmittable_data) return Delta::Zero();
  RefreshOutstandingBytes();
  return Delta::FromMilliseconds(pacer_->CanSendPacket(now.ToMicroseconds() / 1000));
}

kvt::Bandwidth WebRTCSender::PaddingRate() const {
  int64_t rate = padding_rate_bps_;
  // While application limited under a finite source maximum, padding follows the smoothed source
  // rate rather than the controller's padding rate. Either is scaled to 90 %, so 400,000 bps gives
  // 360,000.
  if (alr_state_ && max_source_bitrate_bps_ > 0) rate = static_cast<int32_t>(actual_source_bitrate_bps_);
  return kvt::Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, static_cast<int64_t>(0.9 * rate)));
}

void WebRTCSender::OnConfigChanged(const Config& config) {
  if (config.actual_source_bitrate) SetActualSourceBitrate(config.actual_source_bitrate->ToBitsPerSecond());
  if (config.application_params) {
    SetApplicationParams(config.application_params->min_source, config.application_params->max_source);
  }
}

void WebRTCSender::SetActualSourceBitrate(int64_t bps) {
  // Moving average in which a new report weighs one tenth: 1,000,000 followed by a report of
  // 500,000 gives 950,000. A short dip therefore does not switch the application-limited state at
  // once.
  actual_source_bitrate_bps_ = 0.9f * actual_source_bitrate_bps_ + 0.1f * static_cast<float>(bps);
}

void WebRTCSender::SetApplicationParams(kvt::Bandwidth min_source, kvt::Bandwidth max_source) {
  KVT_LOG(1) << "CC SetBitrateConstraints: " << " min " << min_source << " max " << max_source;
  // An infinite maximum is stored as -1, which makes PaddingRate keep the controller's padding
  // rate.
  max_source_bitrate_bps_ = max_source.IsInfinite() ? -1 : max_source.ToBitsPerSecond();

  // No current time is passed in, so the time of the last processing run stands in for it.
  // Infinite bounds fall back to the default limits of 10 kbit/s and 25 Mbit/s.
  TargetRateConstraints constraints;
  constraints.at_time = Timestamp::Millis(last_process_time_ms_);
  constraints.min_data_rate =
      DataRate::BitsPerSec(min_source.IsInfinite() ? kMinBitrateBps : min_source.ToBitsPerSecond());
  constraints.max_data_rate =
      DataRate::BitsPerSec(max_source.IsInfinite() ? kMaxBitrateBps : max_source.ToBitsPerSecond());
  // Without a starting rate the controller would restart its delay-based estimate at 30 % of the
  // maximum (7.5 Mbit/s for the default), far above what the path has shown: on a shallow queue
  // a burst of losses follows before the estimate falls back. It goes on from the current
  // estimate instead.
  constraints.starting_rate = DataRate::BitsPerSec(estimate_bps_);
  UpdateNetwork(controller_->OnTargetRateConstraints(constraints));

  StreamsConfig streams;
  streams.at_time = Timestamp::Millis(last_process_time_ms_);
  streams.requests_alr_probing = false;
  // Padding may go up to the source maximum and is unbounded when there is none.
  streams.max_padding_rate = max_source.IsInfinite() ? DataRate::PlusInfinity()
                                                     : DataRate::BitsPerSec(max_source.ToBitsPerSecond());
  controller_->OnStreamsConfig(streams);
}

// Each part of the update is optional, and a missing part leaves the earlier value in force.
void WebRTCSender::UpdateNetwork(const NetworkControlUpdate& update) {
  if (update.target_rate) {
    // Negative estimates become 0 and are then raised to the 10,000 bps minimum. The pass through
    // float keeps 24 significant bits, so 20,000,001 becomes 20,000,000.
    const double bandwidth = static_cast<double>(static_cast<float>(
        static_cast<uint32_t>(std::clamp<int64_t>(update.target_rate->network_estimate.bandwidth.bps(), 0,
                                                  4294967295LL))));
    estimate_bps_ = static_cast<uint32_t>(std::max<double>(kMinBitrateBps, bandwidth));
    // The pacing rate and window logged here are those from before this update, as they are
    // replaced further down; the bandwidth is already the new one.
    KVT_LOG(0) << "CC" << " bandwidth=" << estimate_bps_ / 1000 << "kbps" << " pacing=" << pacing_rate_bps_ / 1000
               << "kbps" << " Loss=" << std::round(update.target_rate->network_estimate.loss_rate_ratio * 255) / 255
               << " rtt=" << update.target_rate->network_estimate.round_trip_time.RoundedMs() << "ms"
               << " inflight=" << history_->GetOutstandingBytes(0, 0) << " window=" << congestion_window_bytes_;
  }
  if (update.pacer_config) {
    const PacerConfig& pacer = *update.pacer_config;
    const int64_t window_us = pacer.time_window.us();
    // The window is the divisor below, so zero, negative or infinite windows are skipped and the
    // old rates stay.
    if (window_us > 0 && pacer.time_window.IsFinite()) {
      auto to_bps = [window_us](DataSize size) {
        // Bytes per window become bits per second: 25,000 bytes over 1,000,000 us give 200,000
        // bps. The 128-bit product cannot overflow for large sizes, and the result is capped to
        // fit 32 bits.
        const __int128 bps = static_cast<__int128>(std::max<int64_t>(size.bytes(), 0)) * 8000000 / window_us;
        return static_cast<uint32_t>(std::min<__int128>(bps, 4294967295LL));
      };
      pacing_rate_bps_ = to_bps(pacer.data_window);
      padding_rate_bps_ = to_bps(pacer.pad_window);
      pacer_->SetPacingRates(pacing_rate_bps_, padding_rate_bps_);
    }
  }
  if (update.congestion_window) {
    // The value is kept here for the log line, while the pacer needs its own copy to hold packets
    // back.
    congestion_window_bytes_ = update.congestion_window->bytes();
    pacer_->SetCongestionWindow(congestion_window_bytes_);
  }
  for (const ProbeClusterConfig& probe : update.probe_cluster_configs) {
    KVT_LOG(1) << "CC" << " probe bitrate=" << probe.target_data_rate.bps() << "bps";
  }
}

}  // namespace quaro
