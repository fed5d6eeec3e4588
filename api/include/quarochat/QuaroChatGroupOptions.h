#pragma once
// The settings a group is created with and reports back: who may join (the style), the member
// limit, whether an invitee must accept, and the group's extension text. A plain value.
#include <cstdint>
#include <optional>
#include <string>

namespace quarochat {

// Who may join a group; the numbers pass unchanged to and from the server.
enum class QuaroChatGroupStyle : int64_t {
  PrivateOnlyOwnerInvite = 0,
  PrivateMemberCanInvite = 1,
  PublicJoinNeedApproval = 2,
  PublicOpenJoin = 3,
};

class QuaroChatGroupOptions {
 public:
  QuaroChatGroupOptions() = default;

  // The group style (not range-checked: a value the server sends is kept as it is).
  QuaroChatGroupStyle style() const { return mStyle; }
  void setStyle(QuaroChatGroupStyle style) { mStyle = style; }
  // The member limit, 200 by default; every value below 4 is stored as 3.
  int64_t maxUsers() const { return mMaxUsers; }
  void setMaxUsers(int64_t maxUsers) { mMaxUsers = maxUsers < 4 ? 3 : maxUsers; }
  // Whether an invitee must accept before joining (true by default).
  bool IsInviteNeedConfirm() const { return mIsInviteNeedConfirm; }
  void setIsInviteNeedConfirm(bool needConfirm) { mIsInviteNeedConfirm = needConfirm; }
  // The group's free extension text; none on a new object.
  const std::optional<std::string>& ext() const { return mExt; }
  void setExt(std::optional<std::string> ext) { mExt = std::move(ext); }

  friend bool operator==(const QuaroChatGroupOptions&, const QuaroChatGroupOptions&) = default;

 private:
  QuaroChatGroupStyle mStyle = QuaroChatGroupStyle::PrivateOnlyOwnerInvite;
  int64_t mMaxUsers = 200;
  bool mIsInviteNeedConfirm = true;
  std::optional<std::string> mExt;
};

}  // namespace quarochat
