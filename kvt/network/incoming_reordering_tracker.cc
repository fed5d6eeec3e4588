/*
 * Follows a front of packet numbers received one after another and turns it into two reports: in
 * order after a steady period, gaps seen when a hole outlasts the alarm. A packet either moves the
 * front on or arms the alarm, and catching up with the stream's largest number cancels it.
 */
#include "kvt/network/incoming_reordering_tracker.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

// How long a gap may stay open before the path counts as reordering.
constexpr Delta kGapTimeout = Delta::FromMilliseconds(20);
// A steady period lasts at least this long and counts at least kMinInOrderPackets packets.
constexpr Delta kMinSteadyPeriod = Delta::FromSeconds(1);
constexpr uint32_t kMinInOrderPackets = 11;

}  // namespace

IncomingReorderingTracker::IncomingReorderingTracker(Delegate* delegate, const IncomingPacketStreamInterface* incoming,
                                                     base::Alarm* alarm, const Clock* clock)
    : delegate_(delegate), incoming_(incoming), alarm_(alarm), clock_(clock) {
  alarm_->SetCallback(&IncomingReorderingTracker::OnContinousTimeout, this);
}

IncomingReorderingTracker::~IncomingReorderingTracker() {
  alarm_->Cancel();
  alarm_->SetCallback(nullptr);
}

void IncomingReorderingTracker::Enable(bool enable) {
  if (enable == enabled_) return;
  enabled_ = enable;
  if (enable) {
    expected_ = incoming_->largest_received();
  } else {
    expected_ = PacketNumber();
    alarm_->Cancel();
  }
  in_order_count_ = 0;
  first_in_order_time_ = Time();
  counting_ = true;
}

void IncomingReorderingTracker::OnPacketReceived(PacketNumber number, Time now) {
  if (!enabled_) return;
  if (expected_.IsInitialized() && !(number == expected_ + 1)) {
    // An alarm already armed is not pushed back, so the 20 ms run from the packet that armed it.
    if (!alarm_->IsSet()) alarm_->Set(now + kGapTimeout);
    return;
  }
  Advance(number, now);
  // Packets beyond a filled gap were recorded earlier, so the front walks over them: with the
  // front at 5 and 7 and 8 received, the arrival of 6 moves it to 8.
  const PacketNumber largest = incoming_->largest_received();
  while (!(expected_ == largest) && incoming_->IsReceived(expected_ + 1)) Advance(expected_ + 1, now);
  if (!(expected_ == largest)) return;

  alarm_->Cancel();
  if (counting_ && first_in_order_time_.IsInitialized() && first_in_order_time_ < now - kMinSteadyPeriod &&
      in_order_count_ >= kMinInOrderPackets) {
    // Cleared before the call, so that state() already gives kInOrder inside the delegate's
    // callback.
    counting_ = false;
    KVT_LOG(logging::kVerbose) << "OnIncomingReorderStateChanged: " << static_cast<int>(kInOrder);
    delegate_->OnIncomingReorderStateChanged(now, kInOrder);
  }
}

void IncomingReorderingTracker::OnContinousTimeout() {
  // The front jumps over the hole and gives up on the missing packets; otherwise it would stay
  // behind them and later packets could not advance it.
  expected_ = incoming_->largest_received();
  in_order_count_ = 0;
  first_in_order_time_ = Time();
  const bool was_counting = counting_;
  counting_ = true;
  if (was_counting) return;
  KVT_LOG(logging::kVerbose) << "OnIncomingReorderStateChanged: " << static_cast<int>(kGapsSeen);
  delegate_->OnIncomingReorderStateChanged(clock_->Now(), kGapsSeen);
}

void IncomingReorderingTracker::Advance(PacketNumber number, Time now) {
  expected_ = number;
  if (!counting_) return;
  ++in_order_count_;
  if (!first_in_order_time_.IsInitialized()) first_in_order_time_ = now;
}

}  // namespace quaro::kvt
