/*
 * Checks how an alarm keeps its deadline and when it calls the platform hooks. RecordingAlarm
 * writes a letter for each hook call, S for SetImpl and C for CancelImpl, so the order of calls
 * can be compared as text. No timer runs: the tests call Fire themselves and look at the visitor's
 * count.
 */
#include "transport/base/alarm.h"

#include <gtest/gtest.h>

#include <string>

namespace quaro::base {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// An alarm that records the platform calls instead of arming a timer.
class RecordingAlarm : public Alarm {
 public:
  using Alarm::Alarm;
  std::string calls;

 protected:
  void SetImpl() override { calls += "S"; }
  void CancelImpl() override { calls += "C"; }
};

class CountingVisitor : public Alarm::Visitor {
 public:
  void OnAlarm() override { ++fired; }
  int fired = 0;
};

TEST(AlarmTest, FiresOnceThroughVisitorAndNotAfterCancel) {
  CountingVisitor visitor;
  RecordingAlarm alarm(&visitor);
  EXPECT_FALSE(alarm.IsSet());
  alarm.Cancel();  // never set: no platform call
  EXPECT_EQ(alarm.calls, "");
  alarm.Set(Time::FromMilliseconds(10));
  EXPECT_TRUE(alarm.IsSet());
  alarm.Fire();
  // The first Fire already cleared the deadline, so this one does nothing. Firing makes no
  // CancelImpl call either, which is why no C follows the first S.
  alarm.Fire();
  EXPECT_EQ(visitor.fired, 1);
  EXPECT_TRUE(alarm.deadline().IsInfinite());
  alarm.Set(Time::FromMilliseconds(20));
  alarm.Cancel();
  alarm.Fire();
  EXPECT_EQ(visitor.fired, 1);
  EXPECT_EQ(alarm.calls, "SSC");
}

TEST(AlarmTest, UpdateMovesOnlyByAtLeastTheGranularity) {
  RecordingAlarm alarm;
  const Delta grain = Delta::FromMilliseconds(1);
  alarm.Set(Time::FromMilliseconds(100));
  // 100.9 ms is only 0.9 ms away from the deadline, less than the 1 ms grain, so the timer is left
  // alone; 101 ms is exactly one grain away and moves it.
  alarm.Update(Time::FromMicroseconds(100900), grain);
  EXPECT_EQ(alarm.deadline(), Time::FromMilliseconds(100));
  alarm.Update(Time::FromMilliseconds(101), grain);
  EXPECT_EQ(alarm.deadline(), Time::FromMilliseconds(101));
  EXPECT_EQ(alarm.calls, "SCS");  // the default UpdateImpl cancels and sets again
  // A Delta shifts the current deadline: 101 - 2 = 99 ms.
  alarm.Update(Delta::FromMilliseconds(-2), grain);
  EXPECT_EQ(alarm.deadline(), Time::FromMilliseconds(99));
  // A zero time as the new deadline cancels the alarm.
  alarm.Update(Time::Zero(), grain);
  EXPECT_FALSE(alarm.IsSet());
  alarm.calls.clear();
  alarm.Update(Delta::FromMilliseconds(5), grain);  // not set: nothing
  alarm.Update(Time::FromMilliseconds(50), grain);  // cancelled: armed again with SetImpl
  EXPECT_EQ(alarm.calls, "S");
  EXPECT_TRUE(alarm.IsSet());
}

TEST(AlarmTest, MemberCallbackRuns) {
  // The alarm is given a plain pointer to the owner, so the owner is declared first and outlives
  // it.
  struct Owner {
    void OnTimeout() { ++timeouts; }
    int timeouts = 0;
  } owner;
  RecordingAlarm alarm;
  alarm.SetCallback(&Owner::OnTimeout, &owner);
  alarm.Set(Time::FromMilliseconds(1));
  alarm.Fire();
  EXPECT_EQ(owner.timeouts, 1);
}

}  // namespace
}  // namespace quaro::base
