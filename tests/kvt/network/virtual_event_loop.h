// A virtual event loop for kvt recovery tests: a settable clock, alarms and repeating timers that
// fire, in deadline order, only when the test advances the time.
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
  time::Time Now() const override { return now_; }
  time::Time::Delta MaxDeviation() const override { return time::Time::Delta::FromMilliseconds(1); }
  void set_now(time::Time now) { now_ = now; }

 private:
  // Far from 0, so that no time the tests use is mistaken for "not set".
  time::Time now_ = time::Time::FromMilliseconds(1000000);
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
        if (alarm->IsSet() && alarm->deadline() <= target && (due_alarm == nullptr || alarm->deadline() < when)) {
          when = alarm->deadline();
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
      clock_.set_now(std::max(clock_.Now(), when));
      if (due_timer != nullptr) {
        due_timer->Fire();
      } else {
        due_alarm->Fire();
      }
    }
    clock_.set_now(std::max(clock_.Now(), target));
  }
  void AdvanceBy(time::Time::Delta delta) { AdvanceTo(clock_.Now() + delta); }

 private:
  friend class FakeAlarm;
  friend class FakeTimer;

  FakeClock clock_;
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
