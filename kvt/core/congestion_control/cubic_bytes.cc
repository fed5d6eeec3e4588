#include "kvt/core/congestion_control/cubic_bytes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {
constexpr uint32_t kMaxSegmentSize = 1460;
// The cubic's constant C = 0.4 in the fixed point of a 1/1024 s clock: 410 / 2^40 per segment.
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
// 2^40 / 410 / 1460: turns a window deficit in bytes into the cube of the time to regain it.
constexpr int64_t kCubeFactor = 1836805;
// The last maximum is set below the window at a loss that came before the old maximum.
constexpr float kBetaLastMax = 0.85f;
// Within this time the same window gives the same target.
constexpr time::Time::Delta kUpdateInterval = time::Time::Delta::FromMilliseconds(30);
}  // namespace

float CubicBytes::Beta() const {
  const float n = static_cast<float>(num_connections_);
  return (n - 1 + 0.7f) / n;
}

float CubicBytes::Alpha() const {
  const float n = static_cast<float>(num_connections_);
  const float beta = Beta();
  return 3 * n * n * (1 - beta) / (1 + beta);
}

void CubicBytes::Reset() {
  epoch_ = time::Time::Zero();
  last_update_time_ = time::Time::Zero();
  last_congestion_window_ = 0;
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

uint32_t CubicBytes::CongestionWindowAfterPacketLoss(uint32_t current_window) {
  if (current_window < last_max_congestion_window_) {
    // A loss before the old maximum was regained: the path's capacity probably shrank.
    last_max_congestion_window_ = static_cast<uint32_t>(kBetaLastMax * static_cast<float>(current_window));
  } else {
    last_max_congestion_window_ = current_window;
  }
  epoch_ = time::Time::Zero();
  return static_cast<uint32_t>(static_cast<float>(current_window) * Beta());
}

uint32_t CubicBytes::CongestionWindowAfterAck(time::Time event_time, uint32_t acked_bytes, uint32_t current_window,
                                              Delta min_rtt) {
  acked_bytes_count_ += acked_bytes;
  if (current_window == last_congestion_window_ && event_time - last_update_time_ <= kUpdateInterval) {
    return std::max(estimated_tcp_congestion_window_, last_target_congestion_window_);
  }
  last_congestion_window_ = current_window;
  last_update_time_ = event_time;

  if (!epoch_.IsInitialized()) {
    epoch_ = event_time;
    acked_bytes_count_ = acked_bytes;
    estimated_tcp_congestion_window_ = current_window;
    if (last_max_congestion_window_ > current_window) {
      time_to_origin_point_ = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor) * (last_max_congestion_window_ - current_window)));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current_window;
    }
    KVT_LOG(0) << "Start of epoch, estimated_tcp_congestion_window_: " << estimated_tcp_congestion_window_
               << ", current: " << current_window;
  }

  const int64_t elapsed_time = (event_time + min_rtt - epoch_).ToMilliseconds() * 1024 / 1000;
  // Long epochs make the cube exceed 64 bits: compute it wide and keep the target within u32.
  // The offset is bounded (about 12 days) so that its cube fits 128 bits; any window is capped
  // long before.
  const __int128 offset =
      std::clamp<int64_t>(static_cast<int64_t>(time_to_origin_point_) - elapsed_time, -(int64_t{1} << 30),
                          int64_t{1} << 30);
  const __int128 delta_window = ((offset * offset * offset * kCubeCongestionWindowScale) >> kCubeScale) *
                                static_cast<__int128>(kMaxSegmentSize);
  const __int128 target_wide = static_cast<__int128>(origin_point_congestion_window_) - delta_window;
  const uint32_t target = static_cast<uint32_t>(
      std::clamp<__int128>(target_wide, 0, std::numeric_limits<uint32_t>::max()));

  const float estimated = static_cast<float>(estimated_tcp_congestion_window_);
  const float grown =
      estimated + Alpha() * static_cast<float>(kMaxSegmentSize) * static_cast<float>(acked_bytes_count_) / estimated;
  estimated_tcp_congestion_window_ =
      grown >= 4294967295.0f ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(grown);
  acked_bytes_count_ = 0;
  last_target_congestion_window_ = target;

  KVT_LOG(0) << "Target congestion_window: " << target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace quaro::kvt
