/*
 * Checks how the path scheduler ranks a connection's paths, which of them it picks for a frame,
 * and when probing and padding start and stop on them. The fixture owns the path map and the
 * scheduler reads it through a pointer, so a test changes the map and then calls PrioritizePaths
 * to bring the ranking up to date. Tests steer the result through the predicted transit time, a
 * write-blocked flag shared with the link writer, and the tail loss probe callbacks. Time goes in
 * as an argument, so the loop never has to run.
 */
#include "kvt/network/path_scheduler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

using Limits = std::pair<int64_t, int64_t>;

// A link writer whose blocked state the test sets.
class BlockableWriter : public InMemoryLink::Writer {
 public:
  // The flag is shared with the fixture's map, so a test can flip it after the path has taken
  // ownership of the writer.
  BlockableWriter(InMemoryLink* link, std::shared_ptr<bool> blocked) : Writer(link, 0), blocked_(std::move(blocked)) {}
  bool IsWriteBlocked() const override { return *blocked_; }

 private:
  std::shared_ptr<bool> blocked_;
};

// Adding a path only fills the map. The scheduler takes notice of it through PrioritizePaths or
// OnPathCreated, which each test calls itself.
class PathSchedulerTest : public testing::Test {
 protected:
  // Adds path |id| whose predicted transit time is |predicted|.
  Path* AddPath(uint8_t id, Delta predicted) {
    Path::InitialInfo info;
    info.self_initial_packet_number = PacketNumber(1);
    info.peer_initial_packet_number = PacketNumber(5000);
    info.initial_rtt = Ms(40);
    info.connection_id = 9;
    info.path_id = id;
    // Must be in place before the path is created, because the writer takes its own reference to
    // this flag. Reusing an id installs a new flag, so a writer made earlier under that id no
    // longer follows the map.
    blocked_[id] = std::make_shared<bool>(false);
    Path* path = Path::Create(Unowned(&platform_), info, std::make_unique<BlockableWriter>(&link_, blocked_[id]),
                              nullptr, &visitor_, std::make_unique<PathHandler>(), nullptr, nullptr);
    paths_[id] = std::unique_ptr<Path, Path::Deleter>(path);
    PathPeer::set_predicted_transit_time(path, predicted);
    return path;
  }
  // The id must be in the map: the result of find is dereferenced unchecked.
  Path* PathOf(uint8_t id) { return paths_.find(id)->second.get(); }
  // Gives minimum then maximum padding in bits per second, the same order as Limits.
  static std::pair<int64_t, int64_t> Padding(const Path* path) {
    return {path->send_algorithm()->min_padding().ToBitsPerSecond(),
            path->send_algorithm()->max_padding().ToBitsPerSecond()};
  }
  Time Now() const { return loop_.Now(); }

  // Members are destroyed in reverse order, so the scheduler and the paths go before the visitor,
  // link, platform and loop that the paths were given pointers to. Keep paths_ below those four.
  VirtualEventLoop loop_;
  FakePlatform platform_{&loop_, 4};
  InMemoryLink link_{&loop_, 6};
  RecordingVisitor visitor_;
  std::map<uint8_t, std::shared_ptr<bool>> blocked_;
  PathAcceptor::PathMap paths_;
  PathScheduler scheduler_{&paths_, nullptr};
};

TEST_F(PathSchedulerTest, OrdersByScoreThenByPredictedTransitTime) {
  AddPath(0, Ms(80));
  AddPath(1, Ms(30));
  // The fastest path is also the blocked one. It has to come last, which shows that the score
  // outweighs the transit time.
  AddPath(2, Ms(10));
  *blocked_[2] = true;
  scheduler_.PrioritizePaths(Now());
  ASSERT_EQ(scheduler_.prioritized_paths().size(), 3u);
  EXPECT_EQ(scheduler_.best_path(), PathOf(1));
  EXPECT_EQ(scheduler_.prioritized_paths()[1], PathOf(0));
  EXPECT_EQ(scheduler_.prioritized_paths()[2], PathOf(2));
  struct Case {
    bool link_quality;
    bool stuck;
    bool aliveness;
    bool blocked;
    uint32_t score;
  };
  // A path with nothing against it scores 15. Link-quality probing takes off 1, a stuck head 2,
  // aliveness probing 4 and a blocked writer 8. The deductions add up: stuck and aliveness probing
  // together give 15 - 2 - 4 = 9.
  const Case cases[] = {{false, false, false, false, 15}, {true, false, false, false, 14},
                        {false, true, false, false, 13},  {false, false, true, false, 11},
                        {false, false, false, true, 7},   {false, true, true, false, 9}};
  for (const Case& c : cases) {
    Path* path = PathOf(0);
    PathPeer::set_head_inflight_stuck(path, c.stuck);
    *blocked_[0] = c.blocked;
    scheduler_.StopPathLinkQualityProbing(path, Now());
    if (c.aliveness) scheduler_.OnTailLossProbeTimeout(path, Now(), 2);
    if (c.link_quality) scheduler_.StartPathLinkQualityProbing(path, Now(), Bps(20000), Bps(3000));
    EXPECT_EQ(scheduler_.ComputePathScore(path), c.score);
    // Finishing tail loss probing turns aliveness probing into link-quality probing, so the stop
    // has to follow it. In the other order the next case could start with a leftover deduction.
    scheduler_.OnTailLossProbeFinished(path, Now(), PTO_MODE);
    scheduler_.StopPathLinkQualityProbing(path, Now());
  }
}

TEST_F(PathSchedulerTest, ANewPathProbesLinkQualityForTwoSecondsThenGetsNoPadding) {
  AddPath(0, Ms(20));
  scheduler_.PrioritizePaths(Now());
  Path* added = AddPath(1, Ms(50));
  const Time joined = Now();
  LogCapture log;
  scheduler_.OnPathCreated(joined, added);
  EXPECT_TRUE(scheduler_.IsLinkQualityProbing(added));
  EXPECT_TRUE(Logged(log, ", predict transfer time: 50ms, rtt : ")) << "the probing line names its path's quality";
  EXPECT_EQ(Padding(added), (Limits{3000, 20000}));
  // The two calls bracket the limit: at 1999 ms probing goes on, and at exactly 2000 ms the same
  // call ends it and clears the padding.
  scheduler_.PrioritizePaths(joined + Ms(1999));
  EXPECT_TRUE(scheduler_.IsLinkQualityProbing(added));
  scheduler_.PrioritizePaths(joined + Ms(2000));
  EXPECT_FALSE(scheduler_.IsLinkQualityProbing(added));
  EXPECT_EQ(Padding(added), (Limits{0, 0}));
}

TEST_F(PathSchedulerTest, TheBestPathCarriesTheConnectionsPaddingLimitsAndTheOldBestProbesWithACap) {
  struct Case {
    int64_t sending_rate;
    int64_t cap;
  };
  // The expected caps fit a tenth of the sending rate held between 20000 and 50000: 10000 is
  // raised to 20000, 100000 is cut to 50000, and 30000 stays as it is.
  for (const Case& c : {Case{100000, 20000}, Case{1000000, 50000}, Case{300000, 30000}}) {
    paths_.clear();
    // A fresh scheduler for each case, so no best path or probing state carries over from paths
    // just destroyed by the clear.
    PathScheduler scheduler(&paths_, nullptr);
    Path* first = AddPath(0, Ms(20));
    Path* second = AddPath(1, Ms(50));
    scheduler.SetPaddingLimits(Bps(100000), Bps(400000));
    scheduler.PrioritizePaths(Now());
    ASSERT_EQ(scheduler.best_path(), first);
    EXPECT_EQ(Padding(first), (Limits{100000, 400000}));
    // Set before the second ranking, since that is where the old best path loses its place and
    // gets its cap.
    PathPeer::stats(first)->bytes_sent_rate = c.sending_rate;
    PathPeer::set_predicted_transit_time(second, Ms(5));
    scheduler.PrioritizePaths(Now());
    ASSERT_EQ(scheduler.best_path(), second) << c.sending_rate;
    EXPECT_EQ(Padding(second), (Limits{100000, 400000}));
    EXPECT_TRUE(scheduler.IsLinkQualityProbing(first));
    EXPECT_EQ(Padding(first), (Limits{3000, c.cap})) << c.sending_rate;
  }
}

TEST_F(PathSchedulerTest, ABlockedBestPathKeepsTheFrameWhileItStillDeliversFirst) {
  struct Case {
    int64_t second_predicted_ms;
    uint8_t chosen;
  };
  // Taken as bytes, the 125000 passed to Schedule need 1000 ms at the estimate of 1000000 bits per
  // second. With 50 ms of transit the best path delivers after about 1050 ms, which beats 2000 ms
  // but not 500 ms.
  for (const Case& c : {Case{2000, 0}, Case{500, 1}}) {
    paths_.clear();
    PathScheduler scheduler(&paths_, nullptr);
    Path* best = AddPath(0, Ms(50));
    AddPath(1, Ms(c.second_predicted_ms));
    auto sender = std::make_unique<FakeSendAlgorithm>();
    sender->estimate = Bps(1000000);
    FakeSendAlgorithm* best_sender = sender.get();
    PathPeer::SetSender(best, std::move(sender));
    PathPeer::set_predicted_transit_time(best, Ms(50));
    // Ranked while the window is still open. It closes only afterwards, so Schedule meets a best
    // path that has since become blocked.
    scheduler.PrioritizePaths(Now());
    ASSERT_EQ(scheduler.best_path(), best);
    best_sender->window = 0;  // the best path's controller lets nothing more out
    const PathScheduler::PathList chosen =
        scheduler.Schedule(Now() + Ms(10), PathSchedulingStrategy::kDynamic, 125000);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], PathOf(c.chosen)) << c.second_predicted_ms;
  }
}

TEST_F(PathSchedulerTest, ForcedDuplicationSchedulesEveryPathAndOnePathIsAlwaysTheBest) {
  AddPath(0, Ms(20));
  scheduler_.PrioritizePaths(Now());
  *blocked_[0] = true;
  // The only path is blocked, yet it is still returned: the list is not empty while a path exists.
  PathScheduler::PathList chosen = scheduler_.Schedule(Now(), PathSchedulingStrategy::kDynamic, 0);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], PathOf(0));
  AddPath(1, Ms(30));
  scheduler_.PrioritizePaths(Now());
  // Path 0 is still blocked here, and forced duplication includes it all the same.
  chosen = scheduler_.Schedule(Now(), PathSchedulingStrategy::kForceDuplicate, 0);
  EXPECT_EQ(chosen.size(), 2u);
}

TEST_F(PathSchedulerTest, TailLossProbingTurnsAlivenessProbingIntoLinkQualityProbing) {
  Path* first = AddPath(0, Ms(20));
  Path* second = AddPath(1, Ms(30));
  scheduler_.PrioritizePaths(Now());
  // No probe timeout came before this, so there is no aliveness probing to convert and the call
  // starts nothing.
  scheduler_.OnTailLossProbeFinished(second, Now(), PTO_MODE);
  EXPECT_FALSE(scheduler_.IsLinkQualityProbing(second));
  // The timeout ranks the paths again by itself: the best path changes below without a call to
  // PrioritizePaths.
  scheduler_.OnTailLossProbeTimeout(first, Now(), 2);
  EXPECT_TRUE(scheduler_.IsAlivenessProbing(first));
  EXPECT_EQ(scheduler_.best_path(), second);
  // The old best is aliveness probing: it gets no link-quality probing on losing the best place.
  EXPECT_FALSE(scheduler_.IsLinkQualityProbing(first));
  scheduler_.OnTailLossProbeFinished(first, Now(), PTO_MODE);
  EXPECT_FALSE(scheduler_.IsAlivenessProbing(first));
  EXPECT_TRUE(scheduler_.IsLinkQualityProbing(first));
  // A path that left the map leaves the list; a new path under its id starts without its probing.
  paths_.erase(0);
  scheduler_.PrioritizePaths(Now());
  EXPECT_EQ(scheduler_.prioritized_paths().size(), 1u);
  EXPECT_EQ(scheduler_.best_path(), second);
  // AddPath does not announce the path to the scheduler, so any probing seen here could only be
  // left over from the old path with id 0.
  EXPECT_FALSE(scheduler_.IsLinkQualityProbing(AddPath(0, Ms(90))));
}

}  // namespace
}  // namespace quaro::kvt::test
