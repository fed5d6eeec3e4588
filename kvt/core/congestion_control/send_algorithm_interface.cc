/*
 * Builds the congestion-control sender of a requested type and carries the state of the sender it
 * replaces into it. The old window reaches the new sender through its constructor, while the base
 * settings and bandwidth estimate travel in a Config that GetLocalConfig fills and SetFromConfig
 * applies. SetFromConfig stores the base fields first and then calls the sender's own
 * OnConfigChanged, so a live settings change and a handover take the same path. The rest turns
 * types, packets and configs into log text and bounds the padding rate by the stored limits.
 */
#include "kvt/core/congestion_control/send_algorithm_interface.h"

#include <algorithm>
#include <limits>

#include "kvt/base/kvt_logging.h"
#include "kvt/core/cc_algorithm/webrtc_sender.h"
#include "kvt/core/congestion_control/bbr2_sender.h"
#include "kvt/core/congestion_control/bbr_sender.h"
#include "kvt/core/congestion_control/copa_sender.h"
#include "kvt/core/congestion_control/ledbat_sender.h"
#include "kvt/core/congestion_control/pcc_sender.h"
#include "kvt/core/congestion_control/quaro_cc_sender.h"
#include "kvt/core/congestion_control/tcp_cubic_sender_bytes.h"

namespace quaro::kvt {

// The switch has no default case, so a value outside the listed enumerators, such as one cast from
// an integer, falls through to the last return instead of failing.
std::string CongestionControlTypeToString(CongestionControlType type) {
  switch (type) {
    case CongestionControlType::kCubicBytes:
      return "CubicBytes";
    case CongestionControlType::kRenoBytes:
      return "RenoBytes";
    case CongestionControlType::kBbr:
      return "BBRv1";
    case CongestionControlType::kBbr2:
      return "BBRv2";
    case CongestionControlType::kWebRtcGoogCc:
      return "WebRTCGoogCC";
    case CongestionControlType::kWebRtcBbr:
      return "WebRTCBBR";
    case CongestionControlType::kWebRtcPcc:
      return "WebRTCPCC";
    case CongestionControlType::kPcc:
      return "PCC";
    case CongestionControlType::kQuaroCc:
      return "QuaroCC";
    case CongestionControlType::kLedbat:
      return "LEDBAT";
    case CongestionControlType::kCopa:
      return "Copa";
  }
  return "unknown type";
}

std::ostream& operator<<(std::ostream& os, const SendAlgorithmInterface::CongestionPacket& packet) {
  return os << packet.packet_number << "|" << packet.bytes << "|" << packet.receive_time << "|" << packet.rtt;
}

// Each field is written with a leading ", " so that the result can follow other text directly, as
// in the switch log of Create; with nothing set it is empty. Not all settings are printed: the
// compensation mode, shaping detection, both shaping expiry times and the conservative probe RTT
// mode are left out, so their absence from a log does not show that they are unset.
std::ostream& operator<<(std::ostream& os, const SendAlgorithmInterface::Config& config) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  if (config.initial_cwin_in_packet) os << ", initial_cwin_in_packet: " << *config.initial_cwin_in_packet;
  if (config.initial_bandwidth_estimation) {
    os << ", initial_bandwidth_estimation: " << *config.initial_bandwidth_estimation;
  }
  if (config.application_params) {
    os << ", application_params.min_source: " << config.application_params->min_source
       << ", application_params.max_source: " << config.application_params->max_source;
  }
  if (config.actual_source_bitrate) os << ", actual_source_bitrate: " << *config.actual_source_bitrate;
  if (config.private_flags) os << ", private_flags: " << *config.private_flags;
  if (config.congestion_window_compensation_jitter_gain) {
    os << ", congestion_window_compensation_jitter_gain: " << *config.congestion_window_compensation_jitter_gain;
  }
  if (config.enable_congestion_window_jitter_compensation) {
    os << ", enable_congestion_window_jitter_compensation: "
       << flag(*config.enable_congestion_window_jitter_compensation);
  }
  if (config.use_probed_bandwidth_in_slow_start) {
    os << ", use_probed_bandwidth_in_slow_start: " << flag(*config.use_probed_bandwidth_in_slow_start);
  }
  if (config.slowstart_acceleration_max_rtt_num) {
    os << ", slowstart_acceleration_max_rtt_num: " << *config.slowstart_acceleration_max_rtt_num;
  }
  if (config.slowstart_acceleration_max_duration) {
    os << ", slowstart_acceleration_max_duration: " << *config.slowstart_acceleration_max_duration;
  }
  if (config.padding_limits) {
    os << ", padding_limits.min_padding: " << config.padding_limits->min_padding
       << ", padding_limits.max_padding: " << config.padding_limits->max_padding;
  }
  if (config.allow_quit_slowstart_in_applimited) {
    os << ", allow_quit_slowstart_in_applimited: " << flag(*config.allow_quit_slowstart_in_applimited);
  }
  return os;
}

// Fills in just the settings that the base class stores, so a successor gets no initial window or
// estimate from here; Create adds the estimate itself. These fields are present even if nobody set
// them, which means the source bounds can arrive as their infinite defaults and a receiver has to
// cope with that.
SendAlgorithmInterface::Config SendAlgorithmInterface::GetLocalConfig() const {
  Config config;
  config.application_params = ApplicationParams{min_source_, max_source_};
  config.private_flags = private_flags_;
  config.congestion_window_compensation_jitter_gain = jitter_gain_;
  config.enable_congestion_window_jitter_compensation = jitter_compensation_;
  config.congestion_window_compensation_mode = compensation_mode_;
  config.use_probed_bandwidth_in_slow_start = use_probed_bandwidth_in_slow_start_;
  config.enable_traffic_shaping_detection = traffic_shaping_detection_;
  config.padding_limits = PaddingLimits{min_padding_, max_padding_};
  return config;
}

// An absent field leaves the stored value alone, so a caller can change one setting without
// knowing the others. A new base setting needs a line both here and in GetLocalConfig, or it is
// lost when the sender is switched.
void SendAlgorithmInterface::SetFromConfig(const Config& config) {
  if (config.application_params) {
    min_source_ = config.application_params->min_source;
    max_source_ = config.application_params->max_source;
  }
  if (config.padding_limits) {
    const PaddingLimits& limits = *config.padding_limits;
    // Equal limits are accepted. An inverted pair is dropped as a whole and the earlier pair
    // stays, because LimitedPaddingRate relies on the minimum not exceeding the maximum.
    if (limits.max_padding >= limits.min_padding) {
      min_padding_ = limits.min_padding;
      max_padding_ = limits.max_padding;
    } else {
      KVT_LOG(1) << "Insane params in SetPaddingLimits, min: " << limits.min_padding.ToKBitsPerSecond() << " kbps"
                 << ", max: " << limits.max_padding.ToKBitsPerSecond() << " kbps";
    }
  }
  if (config.congestion_window_compensation_jitter_gain) {
    jitter_gain_ = *config.congestion_window_compensation_jitter_gain;
  }
  if (config.private_flags) private_flags_ = *config.private_flags;
  if (config.enable_congestion_window_jitter_compensation) {
    jitter_compensation_ = *config.enable_congestion_window_jitter_compensation;
  }
  if (config.congestion_window_compensation_mode) compensation_mode_ = *config.congestion_window_compensation_mode;
  if (config.use_probed_bandwidth_in_slow_start) {
    use_probed_bandwidth_in_slow_start_ = *config.use_probed_bandwidth_in_slow_start;
  }
  if (config.enable_traffic_shaping_detection) traffic_shaping_detection_ = *config.enable_traffic_shaping_detection;
  // Comes last so that an override already sees the updated base fields. It receives the whole
  // config, including padding limits that were rejected above.
  OnConfigChanged(config);
}

// Lifts the sender's padding rate to the minimum, but no further than the bandwidth estimate, and
// cuts it at the maximum. With limits of 100 and 300 kbps, a padding rate of 50 and an estimate of
// 80, min(80, 100) gives 80 and the result is 80 kbps; a padding rate of 400 gives 300.
Bandwidth SendAlgorithmInterface::LimitedPaddingRate() const {
  // A zero maximum turns padding off, whatever rate the sender asks for.
  if (max_padding_.IsZero()) return Bandwidth::Zero();
  const Bandwidth padding = PaddingRate();
  if (max_padding_ < padding) return max_padding_;
  return std::max(padding, std::min(BandwidthEstimate(), min_padding_));
}

namespace {

// Every kind of the table has a sender; any other type gives none, and a path keeps its current one.
std::unique_ptr<SendAlgorithmInterface> MakeSender(time::Time now, const RttStats* rtt,
                                                   const UnackedPacketMapInterface* unacked,
                                                   CongestionControlType type, Random* random,
                                                   ConnectionStats* stats, uint32_t initial_window,
                                                   uint32_t max_window) {
  // One class can serve several types: the bool picks Reno (true) or cubic (false) in
  // TcpCubicSenderBytes, and the first argument of WebRTCSender picks its controller. The argument
  // lists differ between classes in both content and order, so a new case must follow its own
  // constructor.
  switch (type) {
    case CongestionControlType::kCubicBytes:
      return std::make_unique<TcpCubicSenderBytes>(rtt, false, initial_window, max_window, stats);
    case CongestionControlType::kRenoBytes:
      return std::make_unique<TcpCubicSenderBytes>(rtt, true, initial_window, max_window, stats);
    case CongestionControlType::kBbr:
      return std::make_unique<BbrSender>(now, rtt, unacked, initial_window, max_window, random, stats);
    case CongestionControlType::kBbr2:
      return std::make_unique<Bbr2Sender>(now, rtt, unacked, initial_window, max_window, random, stats);
    case CongestionControlType::kWebRtcGoogCc:
      return std::make_unique<WebRTCSender>(WebRTCSender::kGoogCc, now, rtt, unacked, initial_window, max_window,
                                            random, stats);
    case CongestionControlType::kWebRtcBbr:
      return std::make_unique<WebRTCSender>(WebRTCSender::kBbr, now, rtt, unacked, initial_window, max_window,
                                            random, stats);
    case CongestionControlType::kWebRtcPcc:
      return std::make_unique<WebRTCSender>(WebRTCSender::kPcc, now, rtt, unacked, initial_window, max_window,
                                            random, stats);
    case CongestionControlType::kPcc:
      return std::make_unique<PccSender>(rtt, unacked, initial_window, max_window, random);
    case CongestionControlType::kQuaroCc:
      return std::make_unique<QuaroCCSender>(now, rtt, unacked, initial_window, max_window, random, stats);
    case CongestionControlType::kLedbat:
      return std::make_unique<LedbatSender>(rtt, unacked, initial_window, max_window, stats);
    case CongestionControlType::kCopa:
      return std::make_unique<CopaSender>(rtt, unacked, initial_window, max_window);
  }
  return nullptr;
}

}  // namespace

// Runs in a fixed order: settle the window, construct, then configure, because the window is a
// constructor argument and OnConfigChanged needs a finished object. The previous sender is only
// read and stays with the caller, who can keep using it when null comes back. The window is
// written back even then.
std::unique_ptr<SendAlgorithmInterface> SendAlgorithmInterface::Create(
    time::Time now, const RttStats* rtt, const UnackedPacketMapInterface* unacked, CongestionControlType type,
    Random* random, ConnectionStats* stats, uint32_t* initial_window_in_packets,
    const SendAlgorithmInterface* previous) {
  // Rate-based senders answer the largest window when they keep none; that is no window to start
  // from, and the new sender keeps its own initial window. A window below one packet still carries
  // over as one packet: a new sender built with a window of 0 would never send again, since with
  // nothing in flight no acknowledgement or loss could ever open it.
  const uint32_t previous_window = previous != nullptr ? previous->GetCongestionWindow() : 0;
  // The division drops a partial segment: a window of 30000 bytes gives 30000 / 1460 = 20 packets.
  // Without a previous sender, or with a window of 0 or 4294967295, the caller's number stays and
  // meets just the cap below.
  if (previous_window != 0 && previous_window != std::numeric_limits<uint32_t>::max()) {
    *initial_window_in_packets = std::max<uint32_t>(previous_window / kDefaultTcpMss, 1);
  }
  *initial_window_in_packets = std::min(*initial_window_in_packets, kMaxCongestionWindowPackets);
  // The cap also bounds the byte windows that senders compute: 43666 * 1460 = 63752360, well
  // inside 32 bits.
  std::unique_ptr<SendAlgorithmInterface> sender =
      MakeSender(now, rtt, unacked, type, random, stats, *initial_window_in_packets, kMaxCongestionWindowPackets);
  if (sender == nullptr) return nullptr;
  if (previous != nullptr) {
    Config config = previous->GetLocalConfig();
    const Bandwidth estimate = previous->BandwidthEstimate();
    // A zero or infinite estimate carries no measurement, for example from a cubic sender that has
    // no smoothed RTT yet. The field then stays absent and the new sender starts from its own
    // default.
    if (!estimate.IsZero() && !estimate.IsInfinite()) config.initial_bandwidth_estimation = estimate;
    sender->SetFromConfig(config);
    KVT_LOG(1) << "send algorithm switch, from " << CongestionControlTypeToString(previous->GetCongestionControlType())
               << " to " << CongestionControlTypeToString(sender->GetCongestionControlType())
               << ", inherit config " << config;
  }
  return sender;
}

}  // namespace quaro::kvt
