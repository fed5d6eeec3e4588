// Sentinels for tests: a signal from any thread queues the sentinel on a loop, and the test
// thread, as the sentinels' owner, runs the queued functions when it runs the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "kvt/network/sentinel.h"

namespace quaro::kvt::test {

// The owner's side of the sentinels: RunUntil runs the queued functions on the calling thread.
class SentinelLoop {
 public:
  struct Slot {
    std::function<void()> function;  // owner's thread only
    bool alive = true;               // owner's thread only
  };

  void Post(std::shared_ptr<Slot> slot) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      posted_.push_back(std::move(slot));
      ++signals_;
    }
    posted_condition_.notify_all();
  }

  // Runs posted functions until |done| holds; false when |timeout| passes first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::deque<std::shared_ptr<Slot>> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!posted_condition_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) return done();
        batch.swap(posted_);
      }
      for (const auto& slot : batch) {
        if (!slot->alive || !slot->function) continue;
        // The function may destroy its sentinel, and with it the slot's function.
        std::function<void()> function = slot->function;
        function();
      }
    }
    return true;
  }
  int signals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_condition_;
  std::deque<std::shared_ptr<Slot>> posted_;
  int signals_ = 0;
};

class LoopSentinel : public Sentinel {
 public:
  explicit LoopSentinel(SentinelLoop* loop) : loop_(loop), slot_(std::make_shared<SentinelLoop::Slot>()) {}
  ~LoopSentinel() override { slot_->alive = false; }
  void SetFunction(std::function<void()> function) override { slot_->function = std::move(function); }
  void Signal() override { loop_->Post(slot_); }

 private:
  SentinelLoop* loop_;
  const std::shared_ptr<SentinelLoop::Slot> slot_;
};

}  // namespace quaro::kvt::test
