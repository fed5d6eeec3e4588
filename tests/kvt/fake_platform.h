// A kvt platform for tests over the virtual event loop: its clock, alarms and timers, a seeded
// random source, a settable crypto switch, sentinels on a test's loop when one is given, and
// counts of alarms made and time calibrations.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/base/random.h"
#include "kvt/network/platform_interface.h"
#include "tests/kvt/loop_sentinel.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {

// A handle on a platform that the test keeps alive itself: the handle takes no count.
inline std::shared_ptr<PlatformInterface> Unowned(PlatformInterface* platform) {
  return std::shared_ptr<PlatformInterface>(std::shared_ptr<void>(), platform);
}

class FakePlatform : public PlatformInterface {
 public:
  explicit FakePlatform(VirtualEventLoop* loop, uint32_t seed = 1) : loop_(loop), random_(seed) {}

  const Clock* GetClock() const override { return loop_->clock(); }
  Random* GetRandom() override { return &random_; }
  std::unique_ptr<base::Alarm> CreateAlarm(base::Alarm::Visitor* visitor) override {
    auto alarm = loop_->CreateAlarm();
    if (visitor != nullptr) alarm->SetCallback([visitor] { visitor->OnAlarm(); });
    ++alarms_created_;
    return alarm;
  }
  std::unique_ptr<base::Timer> CreateTimer() override { return loop_->CreateTimer(); }
  // None unless a sentinel loop was given.
  std::unique_ptr<Sentinel> CreateSentinel() override {
    if (sentinel_loop_ == nullptr) return nullptr;
    return std::make_unique<LoopSentinel>(sentinel_loop_);
  }
  bool IsCryptoReady() const override { return crypto_ready_; }
  void CalibrateTimeAccuracy() override { ++calibrations_; }

  void set_crypto_ready(bool ready) { crypto_ready_ = ready; }
  // Sentinels made from now on post to |loop| (not owned; null for none).
  void set_sentinel_loop(SentinelLoop* loop) { sentinel_loop_ = loop; }
  int calibrations() const { return calibrations_; }
  int alarms_created() const { return alarms_created_; }
  VirtualEventLoop* loop() { return loop_; }

 private:
  VirtualEventLoop* loop_;
  SimpleRandom random_;
  SentinelLoop* sentinel_loop_ = nullptr;
  bool crypto_ready_ = true;
  int calibrations_ = 0;
  int alarms_created_ = 0;
};

}  // namespace quaro::kvt::test
