// A kvt platform for tests of worker threads: it supplies sentinels that post their function to a
// loop the test thread runs, and a clock the test sets that can hold every other thread at its
// next read (a gate), so that a test decides when a worker may go on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "kvt/base/clock.h"
#include "kvt/base/random.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/sentinel.h"
#include "tests/kvt/loop_sentinel.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {

// A settable clock. Reads on the thread that made it pass; while the gate is closed, a read on
// any other thread waits until it opens and then returns the time of that moment.
class GatedClock : public Clock {
 public:
  GatedClock() : owner_(std::this_thread::get_id()) {}

  time::Time Now() const override {
    if (std::this_thread::get_id() != owner_) {
      std::unique_lock<std::mutex> lock(mutex_);
      other_threads_.insert(std::this_thread::get_id());
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --waiting_;
    }
    return time::Time::FromMicroseconds(now_us_.load());
  }
  time::Time::Delta MaxDeviation() const override { return time::Time::Delta::FromMilliseconds(1); }

  // Keeps the gate closed until Open or the end of its scope, so that a failing test never
  // leaves a worker held while its owner waits to join it.
  class [[nodiscard]] Closed {
   public:
    explicit Closed(GatedClock* clock) : clock_(clock) {}
    ~Closed() { Open(); }
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    void Open() {
      if (clock_ != nullptr) clock_->Open();
      clock_ = nullptr;
    }

   private:
    GatedClock* clock_;
  };

  void Advance(time::Time::Delta delta) { now_us_ += delta.ToMicroseconds(); }
  Closed Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    return Closed(this);
  }
  // Waits up to |timeout| until |count| reads are held at the closed gate; true when they are.
  bool WaitForHeldReads(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
  }
  // The threads other than the owner that have read the clock.
  std::set<std::thread::id> other_threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return other_threads_;
  }

 private:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  const std::thread::id owner_;
  std::atomic<int64_t> now_us_{time::Time::FromMilliseconds(1000000).ToMicroseconds()};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool open_ = true;
  mutable int waiting_ = 0;
  mutable std::set<std::thread::id> other_threads_;
};

class SentinelPlatform : public PlatformInterface {
 public:
  const Clock* GetClock() const override { return &clock_; }
  Random* GetRandom() override { return &random_; }
  std::unique_ptr<base::Alarm> CreateAlarm(base::Alarm::Visitor* visitor) override {
    auto alarm = timers_.CreateAlarm();
    if (visitor != nullptr) alarm->SetCallback([visitor] { visitor->OnAlarm(); });
    return alarm;
  }
  std::unique_ptr<base::Timer> CreateTimer() override { return timers_.CreateTimer(); }
  std::unique_ptr<Sentinel> CreateSentinel() override {
    ++sentinels_created_;
    return std::make_unique<LoopSentinel>(&loop_);
  }
  bool IsCryptoReady() const override { return true; }

  GatedClock& clock() { return clock_; }
  SentinelLoop& loop() { return loop_; }
  int sentinels_created() const { return sentinels_created_; }

 private:
  GatedClock clock_;
  SimpleRandom random_{11};
  VirtualEventLoop timers_;  // alarms and timers that fire only when a test advances them
  SentinelLoop loop_;
  int sentinels_created_ = 0;
};

}  // namespace quaro::kvt::test
