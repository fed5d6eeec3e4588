/*
 * Checks the byte accounting that decides when a sender must stop and when a receiver grants more.
 * On the receiving side, consumed bytes shrink the remaining window until an update is sent
 * through the recording visitor, and updates in quick succession enlarge the window. On the
 * sending side, sent bytes are measured against an offset that only the peer can raise. The
 * round-trip time comes from the visitor and the time between updates from a virtual clock, so
 * tests set the former before building a controller.
 */
#include "kvt/stream/flow_controller.h"

#include <gtest/gtest.h>

#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

class FlowControllerTest : public ::testing::Test {
 protected:
  // The defaults give equal windows of 32768 in both directions, a growth limit of 16777216 and
  // automatic growth. At the visitor's default round trip of 100 ms the initial windows are not
  // scaled up.
  FlowController Make(uint64_t send_offset = 32768, uint64_t receive_window = 32768,
                      uint32_t limit = 16777216, bool auto_tune = true) {
    return FlowController(&visitor_, loop_.clock(), 3, false, send_offset, receive_window, limit, auto_tune);
  }

  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
};

struct InitialCase {
  int64_t rtt_ms;
  uint64_t receive_window;
  uint32_t limit;
  uint64_t expected_window;
};

class FlowControllerInitialWindowTest : public FlowControllerTest,
                                        public ::testing::WithParamInterface<InitialCase> {};

TEST_P(FlowControllerInitialWindowTest, ScalesInitialWindowsFromTheRttAboveAFloor) {
  // Must precede Make, because the initial windows are already scaled when the controller is
  // returned.
  visitor_.rtt = Delta::FromMilliseconds(GetParam().rtt_ms);
  FlowController controller = Make(32768, GetParam().receive_window, GetParam().limit);
  EXPECT_EQ(controller.send_window_offset(), GetParam().expected_window);
  EXPECT_EQ(controller.receive_window_offset(), GetParam().expected_window);
  EXPECT_EQ(controller.receive_window_size(), GetParam().expected_window);
}

// The first row adds 200 * 6258688 / 400 = 3129344 to 32768, 200 being the milliseconds above 100.
// At 100 ms nothing is added. The last row would go far beyond the limit and is cut to it.
INSTANTIATE_TEST_SUITE_P(Windows, FlowControllerInitialWindowTest,
                         ::testing::Values(InitialCase{300, 32768, 16777216, 3162112},  // 200 * 6258688 / 400 + 32768
                                           InitialCase{100, 32768, 16777216, 32768},
                                           InitialCase{20, 1000, 16777216, 32768},       // raised to the minimum
                                           InitialCase{300, 32768, 0, 32768},            // limit raised to 32768
                                           InitialCase{100000000, 32768, 16777216, 16777216}));

TEST_F(FlowControllerTest, SendsWindowUpdateAfterFirst8192BytesThenBelowThreshold) {
  visitor_.rtt = Delta::FromMilliseconds(50);
  FlowController controller = Make();
  // One byte past 8192 triggers the first update, although 24575 bytes of window remain and the
  // usual threshold is not reached.
  controller.AddBytesConsumed(8193);
  ASSERT_EQ(visitor_.window_updates.size(), 1u);
  EXPECT_EQ(visitor_.window_updates[0], 8193u + 32768u);

  // 32768 of window remain; the threshold is 32768 / 2 + 1500 = 17884.
  controller.AddBytesConsumed(32768 - 17884);
  EXPECT_EQ(visitor_.window_updates.size(), 1u);
  controller.AddBytesConsumed(1);
  ASSERT_EQ(visitor_.window_updates.size(), 2u);
  // The size is read back instead of written as 32768, because an update this soon after the first
  // can enlarge the window.
  EXPECT_EQ(visitor_.window_updates[1], controller.bytes_consumed() + controller.receive_window_size());
}

struct GrowthCase {
  int64_t gap_ms;
  double growth;
};

class FlowControllerGrowthTest : public FlowControllerTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(FlowControllerGrowthTest, GrowsReceiveWindowWhenUpdatesComeWithinTwoRoundTrips) {
  visitor_.rtt = Delta::FromMilliseconds(100);
  FlowController controller = Make();
  controller.AddBytesConsumed(8193);  // first update, no growth
  ASSERT_EQ(controller.receive_window_size(), 32768u);
  loop_.AdvanceBy(Delta::FromMilliseconds(GetParam().gap_ms));
  // 32768 - 20000 leaves 12768, below the threshold of 17884, so the second update goes out and
  // its distance from the first decides the growth.
  controller.AddBytesConsumed(20000);  // leaves less than the threshold
  EXPECT_EQ(visitor_.window_updates.size(), 2u);
  EXPECT_EQ(controller.receive_window_size(), static_cast<uint32_t>(32768 * GetParam().growth));
}

// With a 100 ms round trip both growth factors equal 4 minus gap / round trip: 4 - 0.5 = 3.5 and 4
// - 1.5 = 2.5. A gap of exactly two round trips no longer counts as quick, so 200 ms leaves the
// window alone.
INSTANTIATE_TEST_SUITE_P(Gaps, FlowControllerGrowthTest,
                         ::testing::Values(GrowthCase{50, 3.5}, GrowthCase{150, 2.5}, GrowthCase{200, 1.0},
                                           GrowthCase{500, 1.0}));

TEST_F(FlowControllerTest, SubMillisecondRttNeverShrinksOrZeroesTheWindow) {
  visitor_.rtt = Delta::FromMicroseconds(400);
  FlowController controller = Make();
  controller.AddBytesConsumed(8193);
  // No time passes between the two updates, which at a longer round trip would enlarge the window.
  // Here it must stay at 32768.
  controller.AddBytesConsumed(20000);
  EXPECT_EQ(controller.receive_window_size(), 32768u);
  ASSERT_EQ(visitor_.window_updates.size(), 2u);
  // The peer is granted the unchanged window beyond what was consumed.
  EXPECT_EQ(visitor_.window_updates[1], controller.bytes_consumed() + 32768u);
}

TEST_F(FlowControllerTest, WindowGrowthStopsAtTheLimit) {
  visitor_.rtt = Delta::FromMilliseconds(100);
  FlowController controller = Make(32768, 32768, 40000);
  controller.AddBytesConsumed(8193);
  controller.AddBytesConsumed(20000);
  // Even the smaller factor of 2.5 would give 81920, so the limit of 40000 is what decides the
  // size.
  EXPECT_EQ(controller.receive_window_size(), 40000u);
}

TEST_F(FlowControllerTest, UpdateAfterThePeerOverranTheWindowGrantsAWindowBeyondWhatWasConsumed) {
  // Growth is switched off so that the expected grant rests on a fixed window of 32768.
  FlowController controller = Make(32768, 32768, 16777216, false);
  controller.AddBytesConsumed(40000);  // the peer sent past the 32768 it was allowed
  ASSERT_EQ(visitor_.window_updates.size(), 1u);
  EXPECT_EQ(visitor_.window_updates[0], 40000u + 32768u);
}

TEST_F(FlowControllerTest, WindowReopensAfterThePeerOverranAWholeWindow) {
  FlowController controller = Make(32768, 32768, 16777216, false);
  controller.AddBytesConsumed(70000);  // more than a whole window past the 32768 allowed
  ASSERT_EQ(visitor_.window_updates.size(), 1u);
  // Old offset + window (65536) would leave the window shut behind what was consumed: a stall.
  EXPECT_GT(visitor_.window_updates[0], 70000u);
}

TEST_F(FlowControllerTest, BlockedUntilPeerWidensTheSendWindow) {
  FlowController controller = Make();
  controller.AddBytesSent(32768 - 50);
  EXPECT_TRUE(controller.IsBlocked(100));
  // Exactly 50 bytes remain, so a write of 50 just fits and one of 100 does not.
  EXPECT_FALSE(controller.IsBlocked(50));
  // An offset below the current 32768 is ignored and reported as no change; the window never moves
  // backwards here.
  EXPECT_FALSE(controller.UpdateSendWindowOffset(30000));
  EXPECT_TRUE(controller.UpdateSendWindowOffset(40000));
  EXPECT_FALSE(controller.IsBlocked(100));
  // Sending beyond the window is counted, never refused.
  controller.AddBytesSent(20000);
  // 52718 bytes were sent against an offset of 40000. The window size stops at 0 instead of
  // wrapping round as an unsigned difference would.
  EXPECT_EQ(controller.SendWindowSize(), 0u);
  EXPECT_EQ(controller.bytes_sent(), 32768u - 50 + 20000);
}

TEST_F(FlowControllerTest, SignalsBlockedOncePerSendWindowOffset) {
  FlowController controller = Make();
  EXPECT_FALSE(controller.ShouldSendBlocked());
  controller.AddBytesSent(32768);
  EXPECT_TRUE(controller.ShouldSendBlocked());
  // Asking has a side effect: the first true answer marks this offset as signalled, so the same
  // question now gives false. Only a raised offset that is filled again gives a new signal.
  EXPECT_FALSE(controller.ShouldSendBlocked());
  controller.UpdateSendWindowOffset(40000);
  controller.AddBytesSent(40000 - 32768);
  EXPECT_TRUE(controller.ShouldSendBlocked());
}

TEST_F(FlowControllerTest, DetectsPeerSendingBeyondTheReceiveWindow) {
  FlowController controller = Make();
  EXPECT_TRUE(controller.UpdateHighestReceivedOffset(32768));
  // A lower offset, as from a frame arriving late, does not move the highest one back.
  EXPECT_FALSE(controller.UpdateHighestReceivedOffset(100));
  EXPECT_FALSE(controller.FlowControlViolation());
  // The window edge itself is allowed: 32768 is within it and 32769 is the first offset that
  // violates it.
  controller.UpdateHighestReceivedOffset(32769);
  EXPECT_TRUE(controller.FlowControlViolation());
}

}  // namespace
}  // namespace quaro::kvt::test
