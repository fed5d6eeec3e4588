// Reading the members of a 10,000-member group through the public group, side by side: the
// earlier form, which copied the record's member set into a vector and that vector into the
// public list on every read (kept here as the anchor), the full list now (one copy straight from
// the record's set), and the reads that copy nothing or only what they return: the count, one
// page of 20 names, and a membership test.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/group/QuaroChatGroupCore.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatGroup.h"
#include "src/message/XQGroup.h"
#include "src/message/XQMucPrivate.h"

namespace {

constexpr int kGroupBenchMembers = 10000;

std::shared_ptr<tenvik::XQGroup> groupOfTenThousand() {
  auto group = std::make_shared<tenvik::XQGroup>("bench-group");
  std::vector<std::string> names;
  names.reserve(kGroupBenchMembers);
  for (int i = 0; i < kGroupBenchMembers; ++i) names.push_back("member-" + std::to_string(100000 + i));
  group->mucPrivate().setMembers(std::move(names));
  return group;
}

void BM_GroupMemberListEarlierCopy(benchmark::State& state) {
  const auto core = groupOfTenThousand();
  for (auto _ : state) {
    const std::vector<std::string> members = quaro::QuaroChatStringUtil::stdToNSStrings(core->groupMembers());
    benchmark::DoNotOptimize(members.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupMemberListEarlierCopy);

void BM_GroupMemberListNow(benchmark::State& state) {
  const auto group = quaro::groupWithCoreImpl(groupOfTenThousand());
  for (auto _ : state) {
    const std::vector<std::string> members = group->memberList();
    benchmark::DoNotOptimize(members.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupMemberListNow);

void BM_GroupMemberCount(benchmark::State& state) {
  const auto group = quaro::groupWithCoreImpl(groupOfTenThousand());
  for (auto _ : state) benchmark::DoNotOptimize(group->memberCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupMemberCount);

void BM_GroupMemberPageOf20(benchmark::State& state) {
  const auto group = quaro::groupWithCoreImpl(groupOfTenThousand());
  for (auto _ : state) {
    const std::vector<std::string> page = group->memberList(0, 20);
    benchmark::DoNotOptimize(page.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupMemberPageOf20);

void BM_GroupContainsMember(benchmark::State& state) {
  const auto group = quaro::groupWithCoreImpl(groupOfTenThousand());
  for (auto _ : state) benchmark::DoNotOptimize(group->containsMember("member-105000"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupContainsMember);

}  // namespace
