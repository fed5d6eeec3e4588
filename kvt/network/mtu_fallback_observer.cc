/*
 * Judges from acknowledged and lost packet sizes whether the watched size still gets through, and
 * reports a smaller size when it does not. Two loss counts lead there: ten packets at least as
 * large as the largest recently sent, or three of exactly the watched size. Acknowledgements of
 * such sizes clear the counts; those reaching the watched size also space the probes out, while
 * losses of it draw them closer.
 */
#include "kvt/network/mtu_fallback_observer.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"
#include "kvt/protocol/data_packet.h"

namespace quaro::kvt {

using time::Time;
using Delta = MtuFallbackObserver::Delta;

namespace {

constexpr Delta kInitialProbeInterval = Delta::FromSeconds(2);
constexpr Delta kMaxProbeIntervalBeforeStep = Delta::FromSeconds(5);
constexpr Delta kProbeIntervalStep = Delta::FromSeconds(1);
constexpr Delta kSizeWindow = Delta::FromSeconds(3);
constexpr uint32_t kLargePacketLossLimit = 10;
constexpr uint32_t kProbeLossLimit = 3;

}  // namespace

MtuFallbackObserver::MtuFallbackObserver(Delegate* delegate, uint32_t mtu, Time now, uint32_t min_mtu)
    : delegate_(delegate), min_mtu_(min_mtu), largest_acked_(kSizeWindow, 0, Time()), largest_sent_(kSizeWindow, 0, Time()) {
  SetObservingMtu(mtu, now);
}

void MtuFallbackObserver::Reset(Time now) {
  observing_mtu_ = 0;
  probe_size_losses_ = 0;
  large_packet_losses_ = 0;
  probe_interval_ = kInitialProbeInterval;
  next_probe_time_ = now + probe_interval_;
  largest_acked_ = SizeFilter(kSizeWindow, 0, Time());
  largest_sent_ = SizeFilter(kSizeWindow, 0, Time());
}

void MtuFallbackObserver::SetObservingMtu(uint32_t mtu, Time now) {
  if (mtu == observing_mtu_) return;
  // Reset zeroes the watched size, so the new one has to be stored after it.
  Reset(now);
  observing_mtu_ = mtu;
}

void MtuFallbackObserver::MaybeTriggerProbe(Time now) {
  if (now < next_probe_time_) return;
  // Scheduled before the call, so that a Reset or SetObservingMtu made by the delegate keeps its
  // own probe time.
  next_probe_time_ = now + probe_interval_;
  if (delegate_ != nullptr) delegate_->TimeToProbeMtu(observing_mtu_);
}

void MtuFallbackObserver::OnPacketSent(const DataPacket& packet, Time now) {
  // Padded packets are left out, so padding does not raise the size from which a loss counts as a
  // large packet's.
  if (packet.padding_bytes() == 0) largest_sent_.Update(packet.size(), now);
}

void MtuFallbackObserver::OnPacketAckedAndLostInBulk(const Sizes& acked, const Sizes& lost, Time now) {
  largest_acked_.Update(0, now);
  largest_sent_.Update(0, now);
  for (const uint64_t size : acked) {
    const auto s = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    largest_acked_.Update(s, now);
    if (s >= largest_sent_.GetBest()) large_packet_losses_ = 0;
    if (s >= observing_mtu_) {
      // From the initial 2 s, successive acknowledgements give 3, 4, 5 and 6 s, and then it stays
      // at 6 s.
      probe_interval_ = std::min(probe_interval_, kMaxProbeIntervalBeforeStep) + kProbeIntervalStep;
      next_probe_time_ = now + probe_interval_;
      probe_size_losses_ = 0;
    }
  }
  Optional<uint32_t> fallback;
  for (const uint64_t size : lost) {
    const auto s = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    const uint32_t largest_sent = largest_sent_.GetBest();
    // Acknowledgements of the same batch were taken in above, so they already raise this floor.
    // With a minimum of 1200, a largest acknowledged size of 1280 and 1400 both sent and watched,
    // the tenth large loss falls back to 1280.
    const uint32_t floor = std::max(min_mtu_, largest_acked_.GetBest());
    if (s >= largest_sent && ++large_packet_losses_ >= kLargePacketLossLimit && largest_sent > floor &&
        observing_mtu_ > floor) {
      KVT_LOG(logging::kInfo) << "[MtuFallbackObserver " << this << "]" << " Detected Mtu Fallback To " << floor
                              << ", Reason: continuous lost packet(size >= " << largest_sent << ") times reach "
                              << kLargePacketLossLimit << ", observing mtu: " << observing_mtu_;
      fallback = floor;
      break;
    }
    if (s != observing_mtu_) continue;
    if (++probe_size_losses_ >= kProbeLossLimit && observing_mtu_ > floor) {
      KVT_LOG(logging::kInfo) << "[MtuFallbackObserver " << this << "]" << " Detected Mtu Fallback To " << floor
                              << ", Reason: continuous lost probe packet(size: " << observing_mtu_ << ") times reach "
                              << kProbeLossLimit;
      fallback = floor;
      break;
    }
    // A lost packet of the watched size: look again sooner.
    probe_interval_ = Delta::FromMicroseconds((probe_interval_.ToMicroseconds() + 1) / 2);
    // The halving rounds up, so the interval never reaches zero, and the minimum only moves the
    // probe earlier.
    next_probe_time_ = std::min(next_probe_time_, now + probe_interval_);
  }
  if (!fallback) return;
  // Must precede the callback, or it would wipe a new size the delegate sets from there.
  Reset(now);
  if (delegate_ != nullptr) delegate_->OnMtuFallbackDetected(*fallback, now);
}

}  // namespace quaro::kvt
