/*
 * Simulates timers on a clock that moves only in AdvanceBy. Each timer handle shares an entry with
 * the delegate's list: the handle changes the entry's state, and AdvanceBy picks entries from the
 * list and runs their callables. Handles also keep a pointer to the delegate's clock, so they must
 * not be started after the delegate is gone.
 */
#include "tests/support/VirtualTransportDelegate.h"

#include <algorithm>

#include "transport/base/clock.h"

namespace xq::test {

struct VirtualTransportDelegate::Entry {
  uint64_t interval = 0;
  uint64_t due = 0;
  uint64_t order = 0;
  bool repeat = false;
  bool armed = true;
  bool alive = true;
  std::function<void()> fn;
};

namespace {

class VirtualTimer : public quaro::transport::TimerInterface {
 public:
  VirtualTimer(std::shared_ptr<VirtualTransportDelegate::Entry> entry, const uint64_t* now)
      : entry_(std::move(entry)), now_(now) {}
  // Only marks the entry; AdvanceBy drops it from the list at its end, so a callable may destroy
  // timers while the clock is moving.
  ~VirtualTimer() override { entry_->alive = false; }
  // Counts a full interval from the current time, also for a timer that is already running.
  void Start() override {
    entry_->armed = true;
    entry_->due = *now_ + entry_->interval;
  }
  void Stop() override { entry_->armed = false; }
  // Also arms a timer that was stopped, since it goes through Start.
  void UpdateInterval(uint32_t ms) override {
    entry_->interval = ms;
    Start();
  }

 private:
  std::shared_ptr<VirtualTransportDelegate::Entry> entry_;
  const uint64_t* now_;
};

}  // namespace

VirtualTransportDelegate::VirtualTransportDelegate(uint64_t start_ms) : now_(start_ms) {
  // The getter captures this object, so the destructor has to replace it.
  quaro::transport::SetMilliSecondsGetter([this] { return now_; });
}

VirtualTransportDelegate::~VirtualTransportDelegate() { quaro::transport::SetMilliSecondsGetter(nullptr); }

std::unique_ptr<quaro::transport::TimerInterface> VirtualTransportDelegate::CreateTimer(std::function<void()>&& fn,
                                                                                        uint32_t interval_ms,
                                                                                        bool repeat) {
  auto entry = std::make_shared<Entry>();
  entry->interval = interval_ms;
  // A new timer is armed at once, without a call to Start.
  entry->due = now_ + interval_ms;
  entry->order = next_order_++;
  entry->repeat = repeat;
  entry->fn = std::move(fn);
  entries_.push_back(entry);
  return std::make_unique<VirtualTimer>(entry, &now_);
}

void VirtualTransportDelegate::AdvanceBy(uint64_t ms) {
  const uint64_t target = now_ + ms;
  for (;;) {
    // The search starts afresh after every firing, because a callable may create, stop, restart or
    // destroy timers.
    std::shared_ptr<Entry> next;
    for (const auto& entry : entries_) {
      if (!entry->alive || !entry->armed || entry->due > target) continue;
      if (!next || entry->due < next->due || (entry->due == next->due && entry->order < next->order)) next = entry;
    }
    if (!next) break;
    now_ = std::max(now_, next->due);
    if (next->repeat) {
      // A repeating timer of 0 ms would never let the clock move: it waits at least 1 ms.
      next->due += std::max<uint64_t>(next->interval, 1);
      // The fresh number puts it behind timers already waiting for the same moment. Its due time
      // builds on the last one: an interval of 10 created at 1000 fires at 1010, 1020 and 1030
      // within AdvanceBy(35), and the clock ends at 1035.
      next->order = next_order_++;
    } else {
      // Disarmed before the callable runs, so that a Start inside it takes effect.
      next->armed = false;
    }
    auto fn = next->fn;  // the timer may be destroyed by its own callable
    fn();
  }
  now_ = target;
  entries_.remove_if([](const std::shared_ptr<Entry>& entry) { return !entry->alive; });
}

size_t VirtualTransportDelegate::live_timers() const {
  // Stopped timers and one-shot timers that have fired are left out, even while their handles
  // exist.
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry->alive && entry->armed; }));
}

}  // namespace xq::test
