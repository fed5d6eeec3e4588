#pragma once
// The role type of the older chat-room model (api/QuaroChatroom.h), which is not public yet.
// The group model itself is public: quarochat/QuaroChatGroup.h.

namespace quaro {

// The current user's role in a group or chat room.
enum QuaroChatPermissionType : long {
  QuaroChatPermissionTypeNone = -1,
  QuaroChatPermissionTypeMember = 0,
  QuaroChatPermissionTypeAdmin = 1,
  QuaroChatPermissionTypeOwner = 2,
};

}  // namespace quaro
