#pragma once
// The role of the current user in a group or chat room, with the values the service uses.
#include <cstdint>

namespace quarochat {

enum class QuaroChatPermissionType : int32_t {
  None = -1,  // not a member, or a role the library does not know
  Member = 0,
  Admin = 1,
  Owner = 2,
};

}  // namespace quarochat
