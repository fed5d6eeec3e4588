/*
 * Plays sequences of calls against write schedulers and checks which stream comes out next. The
 * table-driven test creates a scheduler for a case's type, runs its steps in order and compares
 * the popped ids with the expected list. The remaining tests call a scheduler directly to check
 * yielding, reprioritising, byte accounting, bookkeeping and creation. Stream ids in the tests
 * start at 1, because a pop answers 0 when nothing is ready.
 */
#include "kvt/network/write_scheduler.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvt/network/priority_write_scheduler.h"

namespace quaro::kvt::test {
namespace {

// One step of a scheduling script: register, mark ready (with bytes), reprioritise or pop.
struct Step {
  enum Kind { kRegister, kReady, kReadyFront, kPriority, kPop } kind;
  uint16_t id = 0;
  // The priority for kRegister and kPriority, where it is cast back to uint8_t, and the byte count
  // for kReady. A pop reads neither this nor the id.
  uint64_t value = 0;
};

struct OrderCase {
  // GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
  // its name instead of a dump of its bytes.
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

  // Also becomes the suffix of the generated test's name, so it must be unique in the table and
  // hold just letters, digits and underscores.
  std::string name;
  PriorityInfoType type;
  std::vector<Step> steps;
  // One entry for each kPop step, including a 0 for a pop that found nothing ready.
  std::vector<uint16_t> pops;
};

Step Reg(uint16_t id, uint8_t priority) { return {Step::kRegister, id, priority}; }
Step Ready(uint16_t id, uint64_t bytes = 0) { return {Step::kReady, id, bytes}; }
Step ReadyFront(uint16_t id) { return {Step::kReadyFront, id, 0}; }
Step Prio(uint16_t id, uint8_t priority) { return {Step::kPriority, id, priority}; }
Step Pop() { return {Step::kPop, 0, 0}; }

class WriteSchedulerOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(WriteSchedulerOrderTest, PopsInTheExpectedOrder) {
  const OrderCase& c = GetParam();
  std::unique_ptr<WriteScheduler> scheduler = WriteScheduler::Create(c.type);
  ASSERT_NE(scheduler, nullptr);
  std::vector<uint16_t> pops;
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::kRegister:
        scheduler->RegisterStream(step.id, static_cast<uint8_t>(step.value));
        break;
      case Step::kReady:
        scheduler->MarkStreamReady(step.id, step.value, false);
        break;
      case Step::kReadyFront:
        scheduler->MarkStreamReady(step.id, step.value, true);
        break;
      case Step::kPriority:
        scheduler->UpdateStreamPriority(step.id, static_cast<uint8_t>(step.value));
        break;
      case Step::kPop: {
        const uint16_t id = scheduler->PopNextReadyStream();
        // Recorded before the check for 0, so that an empty pop shows up in the comparison.
        // Marking the stream ready again puts it behind its equals: 1, 3, 5 at one level come out
        // as 1, 3, 5, 1, 3, 5.
        pops.push_back(id);
        // A stream that still has data is marked ready again after its turn.
        if (id != 0) scheduler->MarkStreamReady(id, 0, false);
        break;
      }
    }
  }
  EXPECT_EQ(pops, c.pops);
}

// Within a level, streams leave in order of arrival, and a front insertion jumps that queue.
const PriorityInfoType kPackets = PriorityInfoType::kFairPacketsPriorityInfo;
// Within a level, the stream with the fewest bytes leaves first. Equal counts keep arrival order,
// and the front flag changes nothing.
const PriorityInfoType kBytes = PriorityInfoType::kFairBytesPriorityInfo;

// In the cases past the last level, stream 5 at level 7 becomes ready late and still pops next,
// which shows that the others sit at level 8. With priority 200, stream 1 shares that level with
// stream 3: they pop 3, 1, 3, then 5 overtakes both.
INSTANTIATE_TEST_SUITE_P(
    Orders, WriteSchedulerOrderTest,
    ::testing::Values(
        OrderCase{"UrgentLevelFirst", kPackets, {Reg(1, 5), Reg(3, 2), Ready(1), Ready(3), Pop(), Pop()}, {3, 3}},
        OrderCase{"FairPacketsRotate",
                  kPackets,
                  {Reg(1, 3), Reg(3, 3), Reg(5, 3), Ready(1), Ready(3), Ready(5), Pop(), Pop(), Pop(), Pop(), Pop(),
                   Pop()},
                  {1, 3, 5, 1, 3, 5}},
        OrderCase{"FairPacketsFrontInsertion",
                  kPackets,
                  {Reg(1, 3), Reg(3, 3), Ready(1), ReadyFront(3), Pop()},
                  {3}},
        OrderCase{"FairBytesFewestBytesFirst",
                  kBytes,
                  {Reg(1, 4), Reg(3, 4), Ready(1, 10000), Ready(3, 100), Pop()},
                  {3}},
        OrderCase{"FairBytesIgnoresFront", kBytes, {Reg(1, 4), Reg(3, 4), Ready(1), ReadyFront(3), Pop()}, {1}},
        OrderCase{"FairBytesEqualCountsKeepArrivalOrder",
                  kBytes,
                  {Reg(1, 4), Reg(3, 4), Reg(5, 4), Ready(5), Ready(1), Ready(3), Pop(), Pop(), Pop()},
                  {5, 1, 3}},
        OrderCase{"PriorityChangeGoesToBackOfNewLevel",
                  kPackets,
                  {Reg(1, 2), Reg(3, 2), Reg(5, 6), Ready(1), Ready(3), Ready(5), Prio(5, 2), Pop(), Pop(), Pop()},
                  {1, 3, 5}},
        OrderCase{"NothingReadyPopsZero", kPackets, {Reg(1, 2), Pop()}, {0}},
        // Nine levels, 0 to 8: a priority past the last one counts as the last one.
        OrderCase{"RegisteredPastTheLastLevelSharesTheLastLevel",
                  kPackets,
                  {Reg(1, 200), Reg(3, 8), Reg(5, 7), Ready(3), Ready(1), Pop(), Pop(), Pop(), Ready(5), Pop()},
                  {3, 1, 3, 5}},
        OrderCase{"ReprioritisedPastTheLastLevelSharesTheLastLevel",
                  kPackets,
                  {Reg(1, 2), Reg(3, 8), Reg(5, 7), Ready(3), Ready(1), Prio(1, 9), Pop(), Pop(), Ready(5), Pop()},
                  {3, 1, 5}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(WriteSchedulerTest, ShouldYieldToMoreUrgentOrEarlierStreams) {
  auto scheduler = WriteScheduler::Create(kPackets);
  scheduler->RegisterStream(1, 2);
  scheduler->RegisterStream(3, 5);
  scheduler->RegisterStream(7, 5);
  scheduler->MarkStreamReady(1, 0, false);
  scheduler->MarkStreamReady(3, 0, false);
  // Stream 1 is ready at level 2, ahead of level 5. Stream 1 itself has nobody before it and may
  // go on.
  EXPECT_TRUE(scheduler->ShouldYield(3));
  EXPECT_FALSE(scheduler->ShouldYield(1));
  EXPECT_EQ(scheduler->PopNextReadyStream(), 1);
  // With stream 1 popped, stream 3 heads the ready streams and does not yield to itself. Stream 7
  // is not ready, yet must yield to 3 at the same level.
  EXPECT_FALSE(scheduler->ShouldYield(3));
  EXPECT_TRUE(scheduler->ShouldYield(7));  // 3 is first in its level
  // An unregistered id gets false even though stream 3 is waiting.
  EXPECT_FALSE(scheduler->ShouldYield(99));
}

TEST(WriteSchedulerTest, AReprioritisedReadyStreamStaysReadyOnceAndLeavesWithItsRegistration) {
  for (PriorityInfoType type : {kPackets, kBytes}) {
    auto scheduler = WriteScheduler::Create(type);
    scheduler->RegisterStream(1, 6);
    scheduler->MarkStreamReady(1, 0, false);
    // The stream is queued at level 6 when it moves, so its ready entry has to move with it to
    // level 2.
    scheduler->UpdateStreamPriority(1, 2);
    EXPECT_TRUE(scheduler->IsStreamReady(1));
    // Marking a stream that is already ready must not queue it twice, or one pop would leave a
    // stale entry behind.
    scheduler->MarkStreamReady(1, 10, false);
    EXPECT_EQ(scheduler->NumReadyStreams(), 1u);
    scheduler->UnregisterStream(1);
    EXPECT_FALSE(scheduler->HasReadyStreams());
    EXPECT_EQ(scheduler->PopNextReadyStream(), 0);
  }
}

TEST(WriteSchedulerTest, FairBytesLiftsALaggingStream) {
  PriorityWriteScheduler<FairBytesPriorityInfo> scheduler;
  scheduler.RegisterStream(1, 4);
  scheduler.RegisterStream(3, 4);
  scheduler.MarkStreamReady(1, 50000, false);
  EXPECT_EQ(scheduler.PopNextReadyStream(), 1);
  // The pop leaves 50000 as the level's largest count, which stream 3 with its 100 bytes trails by
  // far.
  EXPECT_EQ(scheduler.level(4).largest_bytes(), 50000u);
  scheduler.MarkStreamReady(3, 100, false);
  EXPECT_EQ(scheduler.PopNextReadyStream(), 3);
  // Re-queued with its lifted count, it now goes behind a fresh stream with a small count.
  scheduler.RegisterStream(5, 4);
  scheduler.MarkStreamReady(3, 0, false);
  scheduler.MarkStreamReady(5, 48599, false);
  // Stream 3 was marked first and would win a tie, so 5 leads just because its count is strictly
  // lower. Had 3 kept its own 100 bytes, it would have beaten 48599.
  EXPECT_EQ(scheduler.PopNextReadyStream(), 5);
  EXPECT_EQ(scheduler.PopNextReadyStream(), 3);
}

TEST(WriteSchedulerTest, BookkeepingOfRegisteredAndReadyStreams) {
  for (PriorityInfoType type : {kPackets, kBytes}) {
    auto scheduler = WriteScheduler::Create(type);
    scheduler->RegisterStream(2, 1);
    scheduler->RegisterStream(4, 0);
    scheduler->RegisterStream(6, 8);
    scheduler->RegisterStream(2, 7);  // ignored
    EXPECT_EQ(scheduler->GetStreamPriority(2), 1);
    // An id that is not registered reports the last level, the same 8 that comes with id 0 from an
    // empty pop below.
    EXPECT_EQ(scheduler->GetStreamPriority(9), 8);
    EXPECT_EQ(scheduler->GetStreamsSortedByPriority(), (std::vector<uint16_t>{4, 2, 6}));
    scheduler->MarkStreamReady(2, 5, false);
    scheduler->MarkStreamReady(2, 5, false);
    scheduler->MarkStreamReady(6, 5, false);
    EXPECT_EQ(scheduler->NumReadyStreams(), 2u);
    EXPECT_EQ(scheduler->DebugString(), "PriorityWriteScheduler {num_streams=3 num_ready_streams=2}");
    // Takes the stream out of the ready set but keeps its registration, so streams 2 and 4 are
    // still counted after 6 is unregistered.
    scheduler->MarkStreamNotReady(2);
    EXPECT_FALSE(scheduler->IsStreamReady(2));
    scheduler->UnregisterStream(6);
    EXPECT_FALSE(scheduler->HasReadyStreams());
    EXPECT_EQ(scheduler->NumRegisteredStreams(), 2u);
    scheduler->MarkStreamReady(77, 1, false);  // unregistered: logged and ignored
    EXPECT_EQ(scheduler->PopNextReadyStreamAndPriority(), (std::pair<uint16_t, uint8_t>{0, 8}));
    // Gives Clear a ready stream to drop, so the checks cover the ready set as well as the
    // registrations.
    scheduler->MarkStreamReady(4, 0, false);
    scheduler->Clear();
    EXPECT_EQ(scheduler->NumRegisteredStreams(), 0u);
    EXPECT_FALSE(scheduler->HasReadyStreams());
  }
}

TEST(WriteSchedulerTest, CreateRefusesUnknownTypes) {
  // An unknown type yields null, so a caller has to test the result before using it.
  EXPECT_EQ(WriteScheduler::Create(static_cast<PriorityInfoType>(2)), nullptr);
  EXPECT_NE(CreatePriorityWriteScheduler(kBytes), nullptr);
}

}  // namespace
}  // namespace quaro::kvt::test
