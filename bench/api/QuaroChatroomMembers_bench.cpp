// Reading the member list of a 10,000-member chat room, side by side: the record's member set
// copied into a vector and checked name by name (the anchor), the public room's memberList()
// (a copy of the record's shared list on every read), and memberCount(), which copies nothing.
// Each read looks at the size and the first name, as a member count label or a list view would.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/chatroom/QuaroChatroomCore.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatroom.h"
#include "src/message/XQChatroom.h"

namespace {

constexpr int kMembers = 10000;

std::shared_ptr<tenvik::XQChatroom> roomOfTenThousand() {
  auto room = std::make_shared<tenvik::XQChatroom>("bench-room");
  std::vector<std::string> names;
  names.reserve(kMembers);
  for (int i = 0; i < kMembers; ++i) names.push_back("member-" + std::to_string(100000 + i));
  room->mucPrivate().setMembers(std::move(names));
  return room;
}

// The earlier read: the record's set copied out, then each name checked and copied again.
std::vector<std::string> copiedMemberList(const tenvik::XQChatroom& room) {
  return quaro::QuaroChatStringUtil::stdToNSStrings(room.chatroomMembers());
}

void BM_MemberListReadCopy(benchmark::State& state) {
  const auto core = roomOfTenThousand();
  for (auto _ : state) {
    const std::vector<std::string> members = copiedMemberList(*core);
    benchmark::DoNotOptimize(members.size());
    benchmark::DoNotOptimize(members.front());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberListReadCopy);

void BM_MemberListReadPublic(benchmark::State& state) {
  const auto room = quaro::chatroomWithCoreImpl(roomOfTenThousand());
  for (auto _ : state) {
    const std::vector<std::string> members = room->memberList().value_or(std::vector<std::string>());
    benchmark::DoNotOptimize(members.size());
    benchmark::DoNotOptimize(members.front());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberListReadPublic);

void BM_MemberCountPublic(benchmark::State& state) {
  const auto room = quaro::chatroomWithCoreImpl(roomOfTenThousand());
  for (auto _ : state) benchmark::DoNotOptimize(room->memberCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberCountPublic);

}  // namespace
