#include "kvt/network/loss_differentiation_algorithm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kvt/base/counter_record.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

// Classification runs at most once per this interval: at every link-statistics update (each
// covering the last second or so), so that a sender meeting random loss is told within two
// updates, not within two seconds and more.
constexpr Delta kMinUpdateInterval = Delta::FromMilliseconds(500);
// The RTT counts as stable while its mean deviation stays below 4% of it, and at least below 5 ms.
constexpr Delta kMinStableDeviation = Delta::FromMilliseconds(5);
constexpr double kStableDeviationShare = 0.04;
// Loss counts as the path's own queue overflowing when the RTT measured as it was declared
// stands this share of the path's minimum RTT above that minimum, and at least this many ms: a
// drop-tail queue of half a bandwidth-delay product or more holds more than that when it drops,
// while a sender probing for bandwidth (a quarter of the product at most) stays below it.
constexpr float kQueueDelayShare = 0.25f;
constexpr float kMinQueueDelayMs = 3.0f;
// Once loss is labelled random, the sender keeps a short queue to fill the gaps the losses leave
// and probes above it: the queue test then takes this wider share, still below the delay at
// which a queue of half a bandwidth-delay product overflows. Earning the label takes the narrow one.
constexpr float kRandomQueueDelayShare = 0.4f;
// The jitter counts as high from this many ms above its minimum.
constexpr float kHighJitterDivergeMs = 50.0f;
// The minimum RTT moves up to a new route's only when the recent minimum stands this far above
// it, and more than this many minimum RTTs above it: a sender's own standing queue in a drop-tail
// buffer of up to two bandwidth-delay products keeps it at most two minimum RTTs above.
constexpr float kRouteChangeMs = 80.0f;
constexpr float kRouteChangeMinRtts = 2.0f;

float Milliseconds(Delta delta) { return static_cast<float>(delta.ToMicroseconds()) / 1000.0f; }

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

bool CongestionGuess(float loss, float burst_share, int32_t burst, float jitter_diverge, float rtt_diverge) {
  const bool delays_grew = jitter_diverge > 20 && rtt_diverge > 20;
  if (loss > 0.05f && loss < 0.1f) return burst < 3 && burst_share > 0.25f && delays_grew;
  if (loss >= 0.1f && loss < 0.65f) {
    if (burst_share > 0.75f && burst <= 3 && loss >= 0.2f) return true;
    return delays_grew && burst <= 3 &&
           (burst_share > 0.25f || (burst_share >= 0.2f && jitter_diverge > 400 && rtt_diverge > 400));
  }
  if (loss >= 0.7f) {
    if (burst_share > 0.8f && burst < 4) return true;
    return delays_grew && ((burst <= 2 && burst_share > 0.34f) || (burst < 4 && burst_share > 0.5f));
  }
  return false;
}

}  // namespace

void LossDifferentiationAlgorithm::Update(Time now, const ConnectionStats& stats, const RttStats& rtt) {
  if (!last_update_.IsInitialized()) last_update_ = now;
  const Optional<int32_t>& jitter =
      stats.uplink_jitter.smoothed.has_value() ? stats.uplink_jitter.smoothed : stats.rtt_jitter.smoothed;
  const float smoothed_ms = Milliseconds(rtt.smoothed_rtt());
  // The floor of the path's RTT samples: the smoothed RTT also carries the queue the sender keeps.
  const float recent_min_ms = rtt.recent_min_rtt().IsZero() ? smoothed_ms : Milliseconds(rtt.recent_min_rtt());
  if (jitter.has_value() && stats.loss_ratio.has_value() && stats.burst_loss_ratio.has_value() &&
      now - last_update_ > kMinUpdateInterval) {
    last_update_ = now;
    const int64_t stable_seconds = stable_since_.IsInitialized() ? (now - stable_since_).ToSeconds() : 0;
    // Only a new route moves the minimum up, and only to the new floor: a queue that stands
    // still for long is still a queue, not a longer path.
    const float route_change = std::max(kRouteChangeMs, kRouteChangeMinRtts * min_rtt_);
    if (recent_min_ms > min_rtt_ + route_change && stable_seconds >= 2) {
      KVT_LOG(logging::kInfo) << "Seems delay changed, Reset Min rtt from " << min_rtt_ << " to "
                              << rtt.recent_min_rtt() << ", accum " << *jitter << ", stable time " << stable_seconds
                              << ", local min " << rtt.recent_min_rtt();
      stable_since_ = Time();
      min_jitter_ = static_cast<float>(*jitter);
      jitter_diverge_ = -1;
      min_rtt_ = recent_min_ms;
    }
    if (recent_min_ms > 0 && (min_rtt_ < 0 || min_rtt_ > recent_min_ms)) min_rtt_ = recent_min_ms;
    NetStats net;
    net.loss_rate = *stats.loss_ratio;
    net.burst_loss_rate = *stats.burst_loss_ratio;
    net.rtt = smoothed_ms;
    net.jitter = static_cast<float>(*jitter);
    net.most_often_burst_count = stats.most_often_burst_count;
    net.sent_packet_count = stats.packet_count;
    net.sent_bitrate = ClampToInt32(std::max(stats.bytes_sent_rate, stats.ack_bytes_sent_rate) / 1000);
    net.traffic_policing_detected = stats.traffic_policing_detected;
    net.loss_rtt = MedianLossRtt();
    previous_loss_rtts_ms_.swap(loss_rtts_ms_);
    loss_rtts_ms_.clear();
    Update(net, now);
  } else if (recent_min_ms > 0 && (min_rtt_ < 0 || min_rtt_ > recent_min_ms)) {
    min_rtt_ = recent_min_ms;
  }

  const Delta limit = std::max(
      kMinStableDeviation,
      Delta::FromMicroseconds(std::llround(static_cast<double>(rtt.smoothed_rtt().ToMicroseconds()) * kStableDeviationShare)));
  if (rtt.mean_deviation() > limit) {
    stable_since_ = Time();
  } else if (!stable_since_.IsInitialized()) {
    stable_since_ = now;
  }
}

void LossDifferentiationAlgorithm::Update(const NetStats& stats, Time now) {
  const float loss = stats.loss_rate;
  const int32_t burst = stats.most_often_burst_count;
  if (min_rtt_ < 0 || min_rtt_ > stats.rtt) min_rtt_ = stats.rtt;
  if (min_jitter_ > stats.jitter) min_jitter_ = stats.jitter;
  jitter_diverge_ = stats.jitter - min_jitter_;
  const float rtt_diverge = stats.rtt - min_rtt_;

  const bool light_traffic = stats.sent_bitrate < 100 || (stats.sent_bitrate < 200 && stats.sent_packet_count < 60) ||
                             stats.sent_packet_count <= 29;
  // Losses met at a delay this far above the path's minimum RTT are the path's own queue
  // overflowing. The RTT at the losses tells it; the RTT of the moment, which may fall between a
  // loss-based sender's overflows or on a bandwidth probe's peak, stands in only without them.
  const float share = IsLikelyRandomLoss() ? kRandomQueueDelayShare : kQueueDelayShare;
  const float queue_delay = std::max(kMinQueueDelayMs, share * min_rtt_);
  float queue_rtt = stats.loss_rtt >= 0 ? stats.loss_rtt : stats.rtt;
  // A sender's first overshoot (leaving slow start) is declared lost while the newest RTT samples
  // still come from packets sent before its queue filled: in the first interval with losses, the
  // smoothed RTT, which carries that queue, counts as well.
  if (!lossy_interval_seen_) queue_rtt = std::max(queue_rtt, stats.rtt);
  if (loss > 0) lossy_interval_seen_ = true;
  const bool queue_standing = queue_rtt - min_rtt_ > queue_delay;
  const bool delay_high = jitter_diverge_ > kHighJitterDivergeMs || queue_standing;
  const bool loss_boost = loss > last_loss_rate_ + 0.6f && loss > smoothed_loss_rate_ + 0.5f;
  const float burst_share = (loss > 0 && stats.burst_loss_rate > 0.01f) ? stats.burst_loss_rate / loss : 0.0f;
  const bool congestion_guess = CongestionGuess(loss, burst_share, burst, jitter_diverge_, rtt_diverge);

  last_loss_rate_ = loss;
  smoothed_loss_rate_ = loss >= smoothed_loss_rate_ ? (3 * loss + 5 * smoothed_loss_rate_) / 8
                                                    : (loss + 7 * smoothed_loss_rate_) / 8;
  // Loss while the queue stands is the queue overflowing, whatever its rate or pattern.
  const bool is_congestion = (congestion_guess && !light_traffic) || loss_boost || stats.traffic_policing_detected ||
                             smoothed_loss_rate_ >= max_random_loss_rate_ || (queue_standing && loss > 0);

  const bool newest_random = (random_history_ & 1) != 0;
  bool random_candidate = true;
  if (delay_high) {
    const float jd = jitter_diverge_;
    random_candidate = (burst >= 7 && jd < 150) || (burst >= 12 && burst_share < 0.125f && jd < 200) ||
                       (newest_random && burst_share < 0.2f && burst >= 10 && jd < 250) ||
                       (burst >= 7 && burst_share < 0.25f && newest_random);
    if (!random_candidate && burst >= 5 && burst_share < 0.25f && std::popcount(random_history_) >= 2) {
      random_candidate = newest_random;
    }
  }
  const bool is_random = random_candidate && !is_congestion && loss > 0;

  congestion_history_ = static_cast<uint8_t>(((congestion_history_ << 1) | (is_congestion ? 1 : 0)) & kHistoryMask);
  random_history_ = static_cast<uint8_t>(((random_history_ << 1) | (is_random ? 1 : 0)) & kHistoryMask);

  if (IsKvtPlotEnabled() && ShouldWriteKvtLine(logging::kInfo)) {
    // Rates as percent, times in ms, the bit rate in kbit/s.
    CounterRecord record("loss differentiation", now, "loss differentiation", CounterRecord::kLine,
                         CounterRecord::kRaw);
    record.AddCounters("loss differentiation", "",
                       {{"loss rate", static_cast<int>(loss * 100)},
                        {"burst loss rate", static_cast<int>(stats.burst_loss_rate * 100)},
                        {"most often burst count", burst},
                        {"avg jitter", static_cast<int>(stats.jitter)},
                        {"min jitter", static_cast<int>(min_jitter_)},
                        {"avg sent bitrate", stats.sent_bitrate},
                        {"sent pkt count", static_cast<int>(stats.sent_packet_count)},
                        {"congest guest", congestion_guess},
                        {"loss boost", loss_boost},
                        {"is congest", is_congestion},
                        {"is random", is_random},
                        {"likely congest lost", IsLikelyCongestLoss()},
                        {"likely random lost", IsLikelyRandomLoss()},
                        {"jitter diverge", static_cast<int>(jitter_diverge_)}});
    logging::SafeLogger line(__FILE__, __LINE__, logging::kInfo);
    line.stream() << "[KVT]";
    record.ToString(line.stream());
  }
}

void LossDifferentiationAlgorithm::OnPacketLost(Delta latest_rtt) {
  if (latest_rtt <= Delta::Zero() || latest_rtt.IsInfinite() || loss_rtts_ms_.size() >= kMaxLossRtts) return;
  loss_rtts_ms_.push_back(Milliseconds(latest_rtt));
}

float LossDifferentiationAlgorithm::MedianLossRtt() const {
  // The median, not the mean: a host that stalls now and then lifts a few samples far up, and
  // those must not turn random loss into a queue's.
  std::vector<float> all(previous_loss_rtts_ms_);
  all.insert(all.end(), loss_rtts_ms_.begin(), loss_rtts_ms_.end());
  if (all.empty()) return -1;
  const auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), middle, all.end());
  if (all.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(all.begin(), middle)) / 2;
}

bool LossDifferentiationAlgorithm::IsLikelyCongestLoss() const {
  const bool newest_congestion = (congestion_history_ & 1) != 0;
  if ((random_history_ & 1) != 0) return newest_congestion;
  return std::popcount(congestion_history_) >= 2 || newest_congestion;
}

bool LossDifferentiationAlgorithm::IsLikelyRandomLoss() const {
  if ((congestion_history_ & 0x3) != 0) return false;
  return std::popcount(random_history_) >= 2;
}

uint8_t LossDifferentiationAlgorithm::CurrentLossType() const {
  if (IsLikelyCongestLoss()) return 1;
  return IsLikelyRandomLoss() ? 2 : 0;
}

uint8_t LossDifferentiationAlgorithm::LatestLossType() const {
  const bool likely_random = IsLikelyRandomLoss();
  const bool newest_random = (random_history_ & 1) != 0;
  if (likely_random && newest_random) return 2;
  return !likely_random && !newest_random ? 1 : 0;
}

void LossDifferentiationAlgorithm::Reset() {
  lossy_interval_seen_ = false;
  congestion_history_ = 0;
  random_history_ = 0;
  last_loss_rate_ = 0;
  smoothed_loss_rate_ = 0;
  loss_rtts_ms_.clear();
  previous_loss_rtts_ms_.clear();
}

}  // namespace quaro::kvt
