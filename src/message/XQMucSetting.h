#pragma once
// The settings of a group or chat room: style, member limit, invitation confirmation and the
// application's extension text. Shared (never copied) by a record and the copies made of it.
#include <cstdint>
#include <string>

#include "foundation/XQBaseObject.h"

namespace tenvik {

class XQMucSetting : public XQBaseObject {
 public:
  // Makes the settings of style |style| (0 to 3) with at most |maxUsers| members, invitations
  // waiting for confirmation when |inviteNeedConfirm|, and the extension text |ext|.
  XQMucSetting(int32_t style, int32_t maxUsers, bool inviteNeedConfirm, std::string ext)
      : mStyle(style), mMaxUsers(maxUsers), mInviteNeedConfirm(inviteNeedConfirm), mExt(std::move(ext)) {}

  // 0: private, members may not invite; 1: private, members may invite; 2: public, members
  // only; 3: public, open.
  int32_t mStyle;
  int32_t mMaxUsers;
  bool mInviteNeedConfirm;
  std::string mExt;
};

}  // namespace tenvik
