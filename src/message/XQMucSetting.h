#pragma once
// The settings of a group or chat room: style, member limit, invitation confirmation and the
// application's extension text. Shared (never copied) by a record and the copies made of it.
#include <cstdint>
#include <string>

#include "foundation/XQBaseObject.h"

namespace tenvik {

class XQMucSetting : public XQBaseObject {
 public:
  // The style of a group or chat room, kept as a plain int: 0 private, only the owner invites;
  // 1 private, members may invite; 2 public, joining needs approval; 3 public, anyone may join.
  using XQMucStyle = int32_t;

  // Makes the settings of style |style| (0 to 3) with at most |maxUsers| members, invitations
  // waiting for confirmation when |inviteNeedConfirm|, and the extension text |ext|.
  XQMucSetting(XQMucStyle style, int32_t maxUsers, bool inviteNeedConfirm, std::string ext)
      : mStyle(style), mMaxUsers(maxUsers), mInviteNeedConfirm(inviteNeedConfirm), mExt(std::move(ext)) {}

  XQMucStyle mStyle;
  int32_t mMaxUsers;
  bool mInviteNeedConfirm;
  std::string mExt;
};

}  // namespace tenvik
