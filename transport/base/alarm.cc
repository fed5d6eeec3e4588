/*
 * Keeps the pending deadline as the only armed state: an infinite or uninitialized value means not
 * set. Set, Cancel and Update change it first and call the platform hooks afterwards, so the hooks
 * can read it through deadline().
 */
#include "transport/base/alarm.h"

namespace quaro::base {

using time::Time;

Alarm::Alarm(Visitor* visitor) {
  if (visitor != nullptr) callback_ = [visitor] { visitor->OnAlarm(); };
}

void Alarm::Set(Time deadline) {
  deadline_ = deadline;
  SetImpl();
}

void Alarm::Cancel() {
  if (!IsSet()) return;
  deadline_ = Time::Infinite();
  CancelImpl();
}

bool Alarm::IsSet() const { return deadline_.IsInitialized() && !deadline_.IsInfinite(); }

void Alarm::Update(Time deadline, Time::Delta granularity) {
  if (!deadline.IsInitialized()) {
    Cancel();
    return;
  }
  const int64_t change_ms = (deadline - deadline_).ToMilliseconds();
  const int64_t grain_ms = granularity.ToMilliseconds();
  // The absolute value of a saturated difference can itself overflow; compare without it.
  if (change_ms < grain_ms && change_ms > -grain_ms) return;
  const bool was_set = IsSet();
  deadline_ = deadline;
  if (was_set) {
    UpdateImpl();
  } else {
    SetImpl();
  }
}

void Alarm::Update(Time::Delta delta, Time::Delta granularity) {
  if (IsSet()) Update(deadline_ + delta, granularity);
}

void Alarm::Fire() {
  if (!IsSet()) return;
  // Cleared before the callback runs, so the callback can set the alarm again and that deadline
  // survives.
  deadline_ = Time::Infinite();
  if (callback_) callback_();
}

void Alarm::UpdateImpl() {
  const Time deadline = deadline_;
  // CancelImpl sees the same infinite deadline as in Cancel; the saved one returns before SetImpl
  // needs it.
  deadline_ = Time::Infinite();
  CancelImpl();
  deadline_ = deadline;
  SetImpl();
}

}  // namespace quaro::base
