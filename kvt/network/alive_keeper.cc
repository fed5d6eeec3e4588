#include "kvt/network/alive_keeper.h"

namespace quaro::kvt {

namespace {

// More than this many data packets within one window end low-power mode.
constexpr uint32_t kDataPacketsPerWindow = 5;
constexpr time::Time::Delta kDataWindow = time::Time::Delta::FromSeconds(1);

}  // namespace

AliveKeeper::AliveKeeper(Delegate* delegate, time::Time now, Delta remote_timeout, Delta ping_interval)
    : delegate_(delegate),
      remote_timeout_(remote_timeout),
      ping_interval_(ping_interval),
      last_received_time_(now),
      last_sent_time_(now),
      last_data_sent_time_(now),
      data_limiter_(kDataPacketsPerWindow, kDataWindow, now) {}

void AliveKeeper::OnPacketSent(time::Time now, bool is_data) {
  last_sent_time_ = now;
  if (!is_data) return;
  last_data_sent_time_ = now;
  const bool granted = data_limiter_.Consume(now, 1);
  if (low_power_mode_ && !granted) {
    low_power_mode_ = false;
    if (delegate_ != nullptr) delegate_->OnExitLowPowerMode(now);
  }
}

void AliveKeeper::OnTimer(time::Time now, Delta grace) {
  // A path that sent nothing for more than the interval pings; one that has heard nothing for the
  // interval pings at every call until something arrives (the peer acknowledges pings), so that one
  // lost ping cannot leave a live peer silent for the whole remote timeout.
  const bool quiet = now - last_sent_time_ > ping_interval_;
  const bool unheard = now - last_received_time_ >= ping_interval_ && now > last_sent_time_;
  if (IsOn(ping_interval_) && (quiet || unheard)) {
    last_sent_time_ = now;
    if (delegate_ != nullptr) delegate_->TimeToPing(now);
  }
  if (!IsOn(remote_timeout_)) return;
  time::Time deadline = last_received_time_ + remote_timeout_;
  // Data sent shortly before the deadline may still be answered: wait for it once.
  if (deadline < last_data_sent_time_ + grace) deadline = deadline + grace;
  if (deadline < now) {
    last_received_time_ = now;
    if (delegate_ != nullptr) delegate_->OnRemoteTimeout();
  }
}

bool AliveKeeper::MaybeEnterLowPowerMode(time::Time now) {
  if (low_power_mode_) return false;
  if (data_limiter_.UnlimitedDurationUntil(now) <= kLowPowerIntervalThreshold) return false;
  low_power_mode_ = true;
  return true;
}

}  // namespace quaro::kvt
