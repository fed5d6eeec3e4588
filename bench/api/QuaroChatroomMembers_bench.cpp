// Reading the member list of a 10,000-member chat room through the public room, side by side:
// the earlier form, which copied the record's member set into a vector and that vector into the
// public list on every read (kept here as the anchor), and the shared snapshot the public room
// hands out now. Each read takes the list and looks at its size and first name, as a member
// count label or a list view would. A third run walks every name of the snapshot once, the cost
// a caller pays only when it needs them all.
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

void BM_MemberListReadSnapshot(benchmark::State& state) {
  const auto room = quaro::chatroomWithCoreImpl(roomOfTenThousand());
  for (auto _ : state) {
    const quarochat::QuaroChatroomMemberList members = room->memberList().value_or(quarochat::QuaroChatroomMemberList());
    benchmark::DoNotOptimize(members.size());
    std::string first = members.at(0);
    benchmark::DoNotOptimize(first);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberListReadSnapshot);

void BM_MemberListWalkSnapshot(benchmark::State& state) {
  const auto room = quaro::chatroomWithCoreImpl(roomOfTenThousand());
  for (auto _ : state) {
    size_t bytes = 0;
    const auto members = room->memberList();
    for (const std::string name : *members) bytes += name.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberListWalkSnapshot);

}  // namespace
