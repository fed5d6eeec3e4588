#pragma once
// The options of a chat room: its maximum number of users. A plain value the host may keep;
// room creation takes its limit as a plain argument.
#include <cstdint>

namespace quaro {

class QuaroChatroomOptions {
 public:
  QuaroChatroomOptions() = default;

  // 0 for a new object; every value of 0 or below is stored as 1.
  int64_t maxUsersCount() const { return mMaxUsersCount; }
  void setMaxUsersCount(int64_t count) { mMaxUsersCount = count <= 0 ? 1 : count; }

 private:
  int64_t mMaxUsersCount = 0;
};

}  // namespace quaro
