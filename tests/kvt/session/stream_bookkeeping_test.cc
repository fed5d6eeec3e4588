/*
 * Exercises the bookkeeping that surrounds streams: handing out stream ids, an ordered map of live
 * streams, the rest period of destroyed incoming ids, and the holding of frames whose stream does
 * not exist yet. Time is either passed in as an argument or taken from a virtual loop, so limits
 * can be checked to the millisecond without waiting. One fixture builds streams through the
 * factory for the map tests, and one fixed-RTT delegate serves both classes whose limits depend on
 * the link. Each test builds its own object under test, so no state carries over between them.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kvt/network/stream_id_manager.h"
#include "kvt/network/stream_map.h"
#include "kvt/network/time_wait_streams.h"
#include "kvt/network/uninitialized_stream_cache.h"
#include "kvt/stream/default_stream_factory.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/stream/fake_stream_base_visitor.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// Stops early when the manager has no id to give, so the result can be shorter than `count`. The
// count is tested before the manager is asked, since a successful call uses up an id that would
// otherwise be lost.
std::vector<uint16_t> TakeIds(StreamIdManager* manager, int count, Time now) {
  std::vector<uint16_t> ids;
  uint16_t id = 0;
  for (int i = 0; i < count && manager->GetAvailableStreamId(&id, now); ++i) ids.push_back(id);
  return ids;
}

TEST(StreamIdManagerTest, ClientIdsAreEvenAndServerIdsOdd) {
  StreamIdManager client(Perspective::kClient);
  StreamIdManager server(Perspective::kServer);
  EXPECT_EQ(TakeIds(&client, 3, Time::Zero()), (std::vector<uint16_t>{2, 4, 6}));
  EXPECT_EQ(TakeIds(&server, 3, Time::Zero()), (std::vector<uint16_t>{1, 3, 5}));
}

TEST(StreamIdManagerTest, RetiredIdRestsTenSecondsUnlessNothingElseIsLeft) {
  StreamIdManager manager(Perspective::kClient);
  const Time t0 = Time::FromMilliseconds(1000);
  // Use up every id but the last minted batch's front, then retire id 2.
  std::vector<uint16_t> first = TakeIds(&manager, 51, t0);
  // The 51st even id is 2 * 51 = 102, which makes 104 the next unused one.
  ASSERT_EQ(first.back(), 102);
  manager.OnStreamIdRetired(2, t0);
  uint16_t id = 0;
  // Before the rest is over new ids are minted ahead of it.
  ASSERT_TRUE(manager.GetAvailableStreamId(&id, t0 + Delta::FromSeconds(9)));
  EXPECT_EQ(id, 104);
  // Drain the new batch; at 10 s the retired id is the front and is usable.
  TakeIds(&manager, 49, t0 + Delta::FromSeconds(9));
  ASSERT_TRUE(manager.GetAvailableStreamId(&id, t0 + Delta::FromSeconds(10)));
  EXPECT_EQ(id, 2);
}

TEST(StreamIdManagerTest, ThirtyThousandIdsThenNoneAndRestingIdsReusedOnlyWhenExhausted) {
  for (Perspective perspective : {Perspective::kClient, Perspective::kServer}) {
    StreamIdManager manager(perspective);
    // Asking for more than exist makes TakeIds end on the manager's refusal, so the size shows the
    // true capacity.
    const std::vector<uint16_t> ids = TakeIds(&manager, 40000, Time::Zero());
    ASSERT_EQ(ids.size(), 30000u);
    // The 30000th id is 2 * 30000 = 60000 for the client and one less for the server.
    EXPECT_EQ(ids.back(), perspective == Perspective::kClient ? 60000 : 59999);
    EXPECT_FALSE(manager.CanAllocateStreamId());
    uint16_t id = 0;
    EXPECT_FALSE(manager.GetAvailableStreamId(&id, Time::Zero()));
    // With nothing left to mint, an id comes back after 1 ms instead of the ten-second rest. Index
    // 7 is id 16 for the client and 15 for the server.
    manager.OnStreamIdRetired(ids[7], Time::FromMilliseconds(5));
    ASSERT_TRUE(manager.GetAvailableStreamId(&id, Time::FromMilliseconds(6)));
    EXPECT_EQ(id, ids[7]);
  }
}

class StreamMapTest : public ::testing::Test {
 protected:
  StreamRef MakeStream(uint16_t id) {
    return MakeStreamRef(factory_.CreateStream(id, &visitor_, 2, {}, loop_.clock(), kDirectionOutgoing, 0, {}));
  }

  // Declared ahead of the visitor, which takes its address.
  VirtualEventLoop loop_;
  FakeStreamBaseVisitor visitor_{&loop_};
  DefaultStreamFactory factory_;
};

TEST_F(StreamMapTest, WalkSurvivesErasingTheCurrentOrALaterEntry) {
  struct Case {
    uint16_t visit;  // the entry during whose visit...
    uint16_t erase;  // ...this entry is erased
    std::vector<uint16_t> expected;
  };
  const Case cases[] = {
      {4, 4, {2, 4, 6, 8}},  // the current one
      {4, 6, {2, 4, 8}},     // the next one
      {2, 8, {2, 4, 6}},     // a later one
      {6, 2, {2, 4, 6, 8}},  // an earlier one
  };
  for (const Case& c : cases) {
    StreamMap map;
    for (uint16_t id : {2, 4, 6, 8}) map.Add(id, MakeStream(id));
    std::vector<uint16_t> visited;
    // `stream` is a reference, so it is read before the erase, which in the first case removes the
    // very entry being visited.
    map.ForEach([&](uint16_t id, const StreamRef& stream) {
      visited.push_back(id);
      EXPECT_EQ(stream->stream_id(), id);
      if (id == c.visit) map.Erase(c.erase);
    });
    EXPECT_EQ(visited, c.expected) << "erase " << c.erase << " during " << c.visit;
    EXPECT_EQ(map.size(), 3u);
    EXPECT_FALSE(map.Contains(c.erase));
  }
}

TEST_F(StreamMapTest, ReAddingMovesToTheEndAndMoveHandsTheStreamOver) {
  StreamMap map;
  for (uint16_t id : {2, 4, 6}) map.Add(id, MakeStream(id));
  // Adding an id already present replaces its entry and gives up its old place: 2 appears once,
  // after 6.
  map.Add(2, MakeStream(2));
  std::vector<uint16_t> order;
  map.ForEach([&](uint16_t id, const StreamRef&) { order.push_back(id); });
  EXPECT_EQ(order, (std::vector<uint16_t>{4, 6, 2}));

  StreamRef moved = map.Move(4);
  ASSERT_NE(moved, nullptr);
  // A count of one shows that the map kept no reference of its own.
  EXPECT_EQ(moved.use_count(), 1);
  EXPECT_EQ(map.Find(4), nullptr);
  EXPECT_EQ(map.Move(4), nullptr);
  EXPECT_FALSE(map.Erase(4));
  map.Clear();
  EXPECT_TRUE(map.empty());
}

// Stores each expiry callback as a separate vector, so tests can tell ids reported together from
// ids reported in separate calls.
class FixedRtt : public TimeWaitStreams::Delegate, public UninitializedStreamCache::Delegate {
 public:
  Delta LinkRtt() const override { return rtt; }
  void OnUninitializedStreamExpired(const std::vector<uint16_t>& ids) override { expired.push_back(ids); }

  Delta rtt = Delta::FromMilliseconds(100);
  std::vector<std::vector<uint16_t>> expired;
};

TEST(TimeWaitStreamsTest, DestroyedIdRestsFiveRttsPlusTwoSeconds) {
  VirtualEventLoop loop;
  FixedRtt rtt;
  TimeWaitStreams time_wait(&rtt, loop.clock());
  loop.AdvanceTo(Time::FromMilliseconds(1000));
  time_wait.OnIncomingStreamDestroyed(3, loop.Now());
  EXPECT_FALSE(time_wait.IsTimeWaitStream(5));
  // The rest is 5 * 100 + 2000 = 2500 ms: the id is still held at 2499 ms and free at exactly 2500
  // ms.
  loop.AdvanceBy(Delta::FromMilliseconds(2499));
  EXPECT_TRUE(time_wait.IsTimeWaitStream(3));
  loop.AdvanceBy(Delta::FromMilliseconds(1));
  EXPECT_FALSE(time_wait.IsTimeWaitStream(3));
  EXPECT_EQ(time_wait.size(), 0u);
}

TEST(TimeWaitStreamsTest, SweepsAtMostOncePerSecond) {
  VirtualEventLoop loop;
  FixedRtt rtt;
  // With no RTT share the rest is a plain 2 s, so 3 is due at t0 + 2 s and 5 at t0 + 3.5 s.
  rtt.rtt = Delta::Zero();
  TimeWaitStreams time_wait(&rtt, loop.clock());
  const Time t0 = Time::FromMilliseconds(1000);
  time_wait.OnIncomingStreamDestroyed(3, t0);
  time_wait.OnIncomingStreamDestroyed(5, t0 + Delta::FromMilliseconds(1500));
  EXPECT_EQ(time_wait.size(), 2u);
  // 3 is already due, but just 600 ms have passed since the last sweep, so it stays counted.
  time_wait.OnTimer(t0 + Delta::FromMilliseconds(2100));  // a sweep was at 1.5 s: none now
  EXPECT_EQ(time_wait.size(), 2u);
  time_wait.OnTimer(t0 + Delta::FromMilliseconds(2600));  // 3's rest of 2 s is over
  EXPECT_EQ(time_wait.size(), 1u);
}

TEST(UninitializedStreamCacheTest, FramesComeBackInArrivalOrderAndTheTimerStops) {
  VirtualEventLoop loop;
  FixedRtt delegate;
  UninitializedStreamCache cache(&delegate, loop.clock(), loop.CreateTimer());
  // The flags serve as tags that make the order of three frames for one id visible.
  for (uint8_t flags : {1, 2, 3}) {
    StreamFrame frame(9);
    frame.set_flags(flags);
    cache.AddCache(loop.Now(), frame);
  }
  cache.AddCache(loop.Now(), StreamFrame(11));
  const std::vector<StreamFrame> frames = cache.TakeCache(9);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].flags(), 1);
  EXPECT_EQ(frames[2].flags(), 3);
  EXPECT_TRUE(cache.TakeCache(9).empty());
  cache.OnIncomingStreamDestroyed(11);
  EXPECT_TRUE(cache.empty());
  // Far beyond the 5.1 s limit, so an entry left behind by either removal would have been reported
  // by now.
  loop.AdvanceBy(Delta::FromSeconds(20));
  EXPECT_TRUE(delegate.expired.empty());
}

TEST(UninitializedStreamCacheTest, IdsWaitingLongerThanRttPlusFiveSecondsAreReportedTogether) {
  VirtualEventLoop loop;
  FixedRtt delegate;
  UninitializedStreamCache cache(&delegate, loop.clock(), loop.CreateTimer());
  const Time t0 = loop.Now();
  const auto at = [&](int64_t ms) { loop.AdvanceTo(t0 + Delta::FromMilliseconds(ms)); };
  // 7 arrives before 5, yet the report below lists 5 first: ids within one report are in ascending
  // order, not arrival order.
  cache.AddCache(loop.Now(), StreamFrame(7));
  cache.AddCache(loop.Now(), StreamFrame(5));
  at(1200);
  cache.AddCache(loop.Now(), StreamFrame(9));
  // Ticks every second from t0; 5 and 7 pass their 5.1 s limit at 5.1 s and are reported at 6 s,
  // 9 passes its limit at 6.3 s and is reported at 7 s.
  at(5999);
  EXPECT_TRUE(delegate.expired.empty());
  at(6000);
  ASSERT_EQ(delegate.expired.size(), 1u);
  EXPECT_EQ(delegate.expired[0], (std::vector<uint16_t>{5, 7}));
  at(7000);
  ASSERT_EQ(delegate.expired.size(), 2u);
  // Holds 9 alone, so 5 and 7 were dropped once reported.
  EXPECT_EQ(delegate.expired[1], (std::vector<uint16_t>{9}));
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace quaro::kvt::test
