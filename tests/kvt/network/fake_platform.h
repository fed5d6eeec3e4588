// The kvt platform over a virtual event loop for path tests: the loop's clock, alarms and timers,
// and a seeded random source.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/base/random.h"
#include "kvt/network/platform_interface.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {

class FakePlatform : public PlatformInterface {
 public:
  explicit FakePlatform(VirtualEventLoop* loop, uint32_t seed = 1) : loop_(loop), clock_(loop->clock()), random_(seed) {}

  const Clock* GetClock() const override { return clock_; }
  Random* GetRandom() override { return &random_; }
  std::unique_ptr<base::Alarm> CreateAlarm(base::Alarm::Visitor* visitor) override {
    std::unique_ptr<FakeAlarm> alarm = loop_->CreateAlarm();
    if (visitor != nullptr) alarm->SetCallback([visitor] { visitor->OnAlarm(); });
    ++alarms_created_;
    return alarm;
  }
  std::unique_ptr<base::Timer> CreateTimer() override { return loop_->CreateTimer(); }
  bool IsCryptoReady() const override { return true; }

  int alarms_created() const { return alarms_created_; }

 private:
  VirtualEventLoop* loop_;
  FakeClock* clock_;
  SimpleRandom random_;
  int alarms_created_ = 0;
};

}  // namespace quaro::kvt::test
