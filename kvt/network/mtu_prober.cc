/*
 * Raises a path's packet size by probing with larger packets and steps back when the path stops
 * carrying them. Send opportunities enter through MaybeProbeMtu, which spaces probes by packet
 * number and lets Discover pick a size between current_mtu_ and current_target_. Acknowledged and
 * lost sizes come back through OnPacketAckedAndLostInBulk, which lifts current_mtu_, lowers
 * current_target_ to a size that failed, or ends the search in Finish. The optional observer is
 * fed from the same entry points and can reopen a finished search through OnMtuFallbackDetected
 * and Restart.
 */
#include "kvt/network/mtu_prober.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

constexpr uint32_t kInitialProbeIntervalPackets = 50;
constexpr uint32_t kMaxProbeInterval = 3200;
// Serves both as the smallest raise a probe aims for and as the stopping distance: a third loss of
// a probe within 50 bytes of the current MTU ends the search.
constexpr uint32_t kMinProbeStep = 50;
constexpr uint64_t kMaxProbesPerStep = 3;
constexpr uint64_t kProbeLossesPerStep = 3;

}  // namespace

MtuProber::MtuProber(Delegate* delegate, const Clock* clock) : delegate_(delegate), clock_(clock) {}

void MtuProber::ResetSearchState() {
  probe_size_ = 0;
  probe_count_ = 0;
  probe_losses_ = 0;
  probe_interval_ = kInitialProbeIntervalPackets;
}

void MtuProber::set_mtu_discovery_target(uint32_t target) {
  const uint32_t capped = std::min(target, kMaxMtuDiscoveryTarget);
  if (capped == final_target_) return;
  final_target_ = capped;
  KVT_LOG(logging::kInfo) << "set final MTU discover target: " << capped << ", current MTU: " << current_mtu_;
  if (current_target_ > capped) current_target_ = capped;
  ResetSearchState();
  if (observer_ == nullptr) MaybeEnableFallbackDetection(clock_->Now());
}

void MtuProber::set_max_packet_size(uint32_t size) {
  if (size == current_mtu_) return;
  current_mtu_ = size;
  KVT_LOG(logging::kInfo) << "set max packet size: " << size << ", final MTU discover target: " << final_target_;
  // Once the path reaches the ceiling left by an earlier failed probe, that ceiling is obsolete
  // and the search may aim for the final target again.
  if (size >= current_target_) current_target_ = final_target_;
  ResetSearchState();
}

void MtuProber::MarkAsOriginMaxPacketSize(uint32_t size) {
  origin_max_packet_size_ = size;
  if (observer_ != nullptr) {
    observer_->set_min_mtu(size);
  } else {
    MaybeEnableFallbackDetection(clock_->Now());
  }
}

void MtuProber::SetEnbaleMtuFallbackDetection(bool enable, time::Time now) {
  fallback_detection_ = enable;
  if (enable) {
    MaybeEnableFallbackDetection(now);
  } else {
    observer_.reset();
  }
}

void MtuProber::MaybeEnableFallbackDetection(time::Time now) {
  if (!fallback_detection_ || observer_ != nullptr || origin_max_packet_size_ >= final_target_) return;
  observer_ = std::make_unique<MtuFallbackObserver>(this, current_mtu_, now, origin_max_packet_size_);
}

void MtuProber::MaybeProbeMtu(PacketNumber next_packet_number, time::Time now) {
  // Runs before the finished_ test because watching goes on after the search has ended.
  if (observer_ != nullptr) observer_->MaybeTriggerProbe(now);
  if (finished_) return;
  if (current_mtu_ >= final_target_) {
    Finish(now);
    return;
  }
  // After three probes of a step this waits for a verdict: a larger acknowledged packet or a third
  // loss sets probe_count_ back to zero.
  if (!next_packet_number.IsInitialized() || probe_count_ >= kMaxProbesPerStep) return;
  if (!next_probe_packet_number_.IsInitialized()) {
    next_probe_packet_number_ = next_packet_number + (probe_interval_ + 1);
    return;
  }
  if (next_packet_number < next_probe_packet_number_) return;
  // The spacing grows as probes go out: a first call at packet 10 schedules 61, the probe at 61
  // schedules 112 and the one at 112 schedules 213, as the interval goes 50, 100, 200.
  next_probe_packet_number_ = next_packet_number + (probe_interval_ + 1);
  probe_interval_ = std::min(2 * probe_interval_, kMaxProbeInterval);
  ++probe_count_;
  Discover();
}

void MtuProber::Discover() {
  if (delegate_ == nullptr) return;
  if (current_mtu_ >= current_target_) {
    probe_size_ = current_target_;
  } else {
    const uint32_t gap = current_target_ - current_mtu_;
    // Halves the gap, in steps of at least 50: from 1000 toward 1450 it probes 1225, and if that
    // fails the target becomes 1225 and the next probe is 1112.
    probe_size_ = std::min({current_mtu_ + std::max(gap / 2, kMinProbeStep), current_target_, kMaxMtuDiscoveryTarget});
  }
  KVT_LOG(logging::kInfo) << "Sending a path MTU discovery packet, probe count: " << probe_count_
                          << ", final target: " << final_target_ << ", current target: " << current_target_
                          << ", current probe size: " << probe_size_ << ", current MTU: " << current_mtu_;
  delegate_->TimeToProbeMtu(probe_size_);
}

void MtuProber::OnPacketSent(const DataPacket& packet, time::Time now) {
  if (observer_ != nullptr) observer_->OnPacketSent(packet, now);
}

void MtuProber::OnPacketAckedAndLostInBulk(const Sizes& acked, const Sizes& lost, time::Time now) {
  uint64_t largest = 0;
  for (const uint64_t size : acked) largest = std::max(largest, size);
  // Only sizes up to the discovery target count: a single oversized frame may have gone out in a
  // packet of its own, and its acknowledgement must not lift the path beyond the target.
  const auto acked_mtu = static_cast<uint32_t>(std::min<uint64_t>(largest, std::max(final_target_, current_mtu_)));
  if (acked_mtu > current_mtu_) {
    probe_size_ = 0;
    probe_count_ = 0;
    probe_losses_ = 0;
    // Stored before the callback, so a set_max_packet_size call with this size made from it
    // returns at once.
    current_mtu_ = acked_mtu;
    if (delegate_ != nullptr) delegate_->OnPathMtuChanged(acked_mtu);
    if (current_mtu_ >= final_target_) Finish(now);
  }
  for (const uint64_t size : lost) {
    // A raise above has cleared probe_size_, so losses reported along with it do not count against
    // the next step.
    if (finished_ || probe_size_ == 0 || size != probe_size_) continue;
    KVT_LOG(logging::kInfo) << "Mtu probe packet lost, size: " << size;
    if (++probe_losses_ < kProbeLossesPerStep) continue;
    if (probe_size_ <= current_mtu_ + kMinProbeStep) {
      Finish(now);
      break;
    }
    // The next step probes below the size that failed.
    current_target_ = probe_size_;
    probe_size_ = 0;
    probe_count_ = 0;
    probe_losses_ = 0;
  }
  if (observer_ != nullptr) observer_->OnPacketAckedAndLostInBulk(acked, lost, now);
}

void MtuProber::Finish(time::Time now) {
  if (finished_) return;
  finished_ = true;
  ResetSearchState();
  if (observer_ != nullptr) observer_->SetObservingMtu(current_mtu_, now);
  KVT_LOG(logging::kInfo) << "MTU probe finish, MTU discovery target: " << final_target_
                          << ", max packet size: " << current_mtu_;
  if (delegate_ != nullptr) delegate_->OnProbeMtuFinished(current_mtu_, final_target_);
}

void MtuProber::OnMtuFallbackDetected(uint32_t mtu, time::Time now) {
  if (delegate_ != nullptr) delegate_->OnPathMtuChanged(mtu);
  if (observer_ != nullptr) observer_->SetObservingMtu(mtu, now);
  current_mtu_ = mtu;
  // Needs the lowered current_mtu_ in place, because Restart does nothing while the MTU is at or
  // above the final target.
  Restart();
}

void MtuProber::TimeToProbeMtu(uint32_t size) {
  if (delegate_ != nullptr) delegate_->TimeToProbeMtu(size);
}

void MtuProber::Restart() {
  if (current_mtu_ >= final_target_) return;
  finished_ = false;
  ResetSearchState();
  current_target_ = final_target_;
  KVT_LOG(logging::kInfo) << "Restart MTU discover, final target: " << final_target_
                          << ", current MTU: " << current_mtu_;
}

}  // namespace quaro::kvt
