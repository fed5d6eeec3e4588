#pragma once
// The current user's role in a group or chat room, as the server reports it.
#include <cstdint>

namespace quarochat {

enum class QuaroChatPermissionType : int64_t {
  None = -1,
  Member = 0,
  Admin = 1,
  Owner = 2,
};

}  // namespace quarochat
