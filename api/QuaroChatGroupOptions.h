#pragma once
// The settings a group is created with and reports back: style, member limit, whether an
// invitee must accept, and the group's extension text. A plain value.
#include <string>

namespace quaro {

// Who may join a group: the core's numbers, passed unchanged both ways.
enum QuaroChatGroupStyle : long {
  QuaroChatGroupStylePrivateOnlyOwnerInvite = 0,
  QuaroChatGroupStylePrivateMemberCanInvite = 1,
  QuaroChatGroupStylePublicJoinNeedApproval = 2,
  QuaroChatGroupStylePublicOpenJoin = 3,
};

class QuaroChatGroupOptions {
 public:
  QuaroChatGroupOptions() = default;

  // The group style (not range-checked).
  long style() const { return mStyle; }
  void setStyle(long style) { mStyle = style; }
  // The member limit; every value below 4 is stored as 3.
  long maxUsers() const { return mMaxUsers; }
  void setMaxUsers(long maxUsers) { mMaxUsers = maxUsers < 4 ? 3 : maxUsers; }
  // Whether an invitee must accept before joining.
  bool IsInviteNeedConfirm() const { return mIsInviteNeedConfirm; }
  void setIsInviteNeedConfirm(bool needConfirm) { mIsInviteNeedConfirm = needConfirm; }
  // The group's free extension text.
  const std::string& ext() const { return mExt; }
  void setExt(const std::string& ext) { mExt = ext; }

 private:
  long mStyle = 0;
  long mMaxUsers = 200;
  bool mIsInviteNeedConfirm = true;
  std::string mExt;
};

}  // namespace quaro
