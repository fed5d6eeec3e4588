#include "kvt/core/cc_algorithm/pacing/paced_sender2.h"

#include <gtest/gtest.h>

#include "kvt/core/cc_algorithm/pacing/interval_budget.h"

namespace quaro::test {
namespace {

TEST(IntervalBudgetTest, HoldsHalfASecondAtTheTargetRateAndForgetsUnusedBudget) {
  IntervalBudget budget(750);
  budget.IncreaseBudget(1000);
  EXPECT_EQ(46875, budget.bytes_remaining());
  EXPECT_EQ(100, budget.budget_level_percent());
  budget.IncreaseBudget(10);  // unused budget does not carry over
  EXPECT_EQ(937, budget.bytes_remaining());
  budget.UseBudget(100000);
  EXPECT_EQ(0, budget.bytes_remaining());
  EXPECT_EQ(-100, budget.budget_level_percent());  // the debt is at most one window
  budget.IncreaseBudget(100);
  EXPECT_EQ(0, budget.bytes_remaining());  // still in debt: 46875 - 9375
  EXPECT_EQ(0, IntervalBudget(0).budget_level_percent());
}

TEST(IntervalBudgetTest, WindowAboveTwoGigabytesDoesNotWrap) {
  IntervalBudget budget(40000000);  // 40 Gbit/s: half a second holds 2.5e9 bytes
  budget.IncreaseBudget(500);
  EXPECT_EQ(2500000000, budget.bytes_remaining());
  EXPECT_EQ(100, budget.budget_level_percent());
  budget.UseBudget(3000000000);
  EXPECT_EQ(0, budget.bytes_remaining());
  EXPECT_EQ(-20, budget.budget_level_percent());
}

TEST(PacedSender2Test, RefillsOnlyAfterFiveMillisecondsAndAtMostTwoSecondsAtOnce) {
  PacedSender2 pacer(1000);
  pacer.SetPacingRates(800000, 0);
  EXPECT_EQ(0, pacer.CanSendPacket(1000));  // 10 ms since creation: 1000 bytes
  pacer.OnPacketSent(1000, 1500);            // 500 bytes of debt
  EXPECT_EQ(5, pacer.CanSendPacket(1003));  // too early to refill
  EXPECT_EQ(5, pacer.CanSendPacket(1005));  // 500 bytes pay the debt only
  EXPECT_EQ(5, pacer.CanSendPacket(1009));
  EXPECT_EQ(0, pacer.CanSendPacket(1010));
  pacer.OnPacketSent(1010, 100000);          // the debt stops at one window (50000 bytes)
  EXPECT_EQ(5, pacer.CanSendPacket(1015));
  EXPECT_EQ(0, pacer.CanSendPacket(11010));  // a long pause refills the whole window
  EXPECT_EQ(1000, pacer.FirstSentPacketTimeMs());
}

TEST(PacedSender2Test, ACongestionWindowHoldsPacketsWhileItIsFull) {
  PacedSender2 pacer(1000);
  pacer.SetPacingRates(8000000, 0);
  pacer.SetCongestionWindow(5000);
  pacer.UpdateOutstandingData(4999);
  EXPECT_EQ(0, pacer.CanSendPacket(1000));
  pacer.UpdateOutstandingData(5000);
  EXPECT_TRUE(pacer.Congested());
  EXPECT_EQ(5, pacer.CanSendPacket(1010));
}

}  // namespace
}  // namespace quaro::test
