// A virtual event loop for kvt recovery tests: a settable clock, alarms and repeating timers that
// fire, in deadline order, only when the test advances the time. On request it keeps time as a
// real loop does: a clock read in whole milliseconds, alarms due at the millisecond their
// deadline falls in, and timers that run late.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kvt/base/clock.h"
#include "transport/base/alarm.h"
#include "transport/base/timer.h"
#include "transport/time/time.h"

namespace quaro::kvt::test {

class FakeClock : public Clock {
 public:
  time::Time Now() const override {
    return whole_milliseconds_ ? time::Time::FromMicroseconds(now_.ToMicroseconds() / 1000 * 1000) : now_;
  }
  // The exact time, below the whole milliseconds a coarse clock reads.
  time::Time exact_now() const { return now_; }
  void set_whole_milliseconds(bool whole) { whole_milliseconds_ = whole; }
  bool whole_milliseconds() const { return whole_milliseconds_; }
  time::Time::Delta MaxDeviation() const override { return time::Time::Delta::FromMilliseconds(1); }
  void set_now(time::Time now) { now_ = now; }

 private:
  // Far from 0, so that no time the tests use is mistaken for "not set".
  time::Time now_ = time::Time::FromMilliseconds(1000000);
  bool whole_milliseconds_ = false;
};

class VirtualEventLoop;

class FakeAlarm : public base::Alarm {
 public:
  explicit FakeAlarm(VirtualEventLoop* loop);
  ~FakeAlarm() override;
  int set_count() const { return set_count_; }

 protected:
  void SetImpl() override { ++set_count_; }
  void CancelImpl() override {}

 private:
  VirtualEventLoop* loop_;
  int set_count_ = 0;
};

class FakeTimer : public base::Timer {
 public:
  explicit FakeTimer(VirtualEventLoop* loop);
  ~FakeTimer() override;
  void Clear() override { callback_ = nullptr; }
  bool IsIdle() const override { return !callback_; }
  uint32_t period_ms() const { return period_ms_; }
  time::Time next_fire() const { return next_fire_; }

  // Runs the callback once and schedules the next run; the callback may destroy this timer.
  void Fire() {
    next_fire_ = next_fire_ + time::Time::Delta::FromMilliseconds(period_ms_);
    std::function<void()> callback = callback_;
    callback();
  }

 protected:
  void UpdateInternal(uint32_t period_ms, std::function<void()> callback) override;

 private:
  VirtualEventLoop* loop_;
  uint32_t period_ms_ = 0;
  time::Time next_fire_;
  std::function<void()> callback_;
};

class VirtualEventLoop {
 public:
  FakeClock* clock() { return &clock_; }
  time::Time Now() const { return clock_.Now(); }

  std::unique_ptr<FakeAlarm> CreateAlarm() { return std::make_unique<FakeAlarm>(this); }
  std::unique_ptr<FakeTimer> CreateTimer() { return std::make_unique<FakeTimer>(this); }

  // Moves the clock to |target|, firing every alarm and timer that falls due on the way at its
  // own time, earliest first (alarms before timers, older before newer, on equal times).
  void AdvanceTo(time::Time target) {
    while (true) {
      time::Time when;
      FakeAlarm* due_alarm = nullptr;
      FakeTimer* due_timer = nullptr;
      for (FakeAlarm* alarm : alarms_) {
        if (!alarm->IsSet()) continue;
        const time::Time due = DueTime(alarm->deadline());
        if (due <= target && (due_alarm == nullptr || due < when)) {
          when = due;
          due_alarm = alarm;
        }
      }
      for (FakeTimer* timer : timers_) {
        const bool earlier = (due_alarm == nullptr && due_timer == nullptr) || timer->next_fire() < when;
        if (!timer->IsIdle() && timer->next_fire() <= target && earlier) {
          when = timer->next_fire();
          due_timer = timer;
          due_alarm = nullptr;
        }
      }
      if (due_alarm == nullptr && due_timer == nullptr) break;
      if (clock_.whole_milliseconds() && when <= clock_.exact_now()) {
        // A loop turn for an alarm already due takes a little real time.
        when = clock_.exact_now() + time::Time::Delta::FromMicroseconds(20);
        if (when > target) break;
      }
      if (lateness_) {
        // A busy loop runs what fell due late, all of it in deadline order.
        const time::Time late = when + lateness_();
        when = late > target ? target : late;
      }
      clock_.set_now(std::max(clock_.exact_now(), when));
      if (due_timer != nullptr) {
        due_timer->Fire();
      } else {
        due_alarm->Fire();
      }
    }
    clock_.set_now(std::max(clock_.exact_now(), target));
  }
  void AdvanceBy(time::Time::Delta delta) { AdvanceTo(clock_.Now() + delta); }
  // When set, each alarm or timer runs this much after it fell due.
  void set_lateness(std::function<time::Time::Delta()> lateness) { lateness_ = std::move(lateness); }

 private:
  friend class FakeAlarm;
  friend class FakeTimer;

  // With a whole-millisecond clock an alarm is due at the millisecond its deadline falls in, as
  // a platform timer armed in whole milliseconds fires it.
  time::Time DueTime(time::Time deadline) const {
    if (!clock_.whole_milliseconds()) return deadline;
    return time::Time::FromMicroseconds(deadline.ToMicroseconds() / 1000 * 1000);
  }

  FakeClock clock_;
  std::function<time::Time::Delta()> lateness_;
  // In creation order.
  std::vector<FakeAlarm*> alarms_;
  std::vector<FakeTimer*> timers_;
};

inline FakeAlarm::FakeAlarm(VirtualEventLoop* loop) : loop_(loop) { loop_->alarms_.push_back(this); }
inline FakeAlarm::~FakeAlarm() { std::erase(loop_->alarms_, this); }

inline FakeTimer::FakeTimer(VirtualEventLoop* loop) : loop_(loop) { loop_->timers_.push_back(this); }
inline FakeTimer::~FakeTimer() { std::erase(loop_->timers_, this); }
inline void FakeTimer::UpdateInternal(uint32_t period_ms, std::function<void()> callback) {
  period_ms_ = period_ms;
  next_fire_ = loop_->Now() + time::Time::Delta::FromMilliseconds(period_ms);
  callback_ = std::move(callback);
}

}  // namespace quaro::kvt::test
