#pragma once
// The settings of a group or chat room: style, member limit, invitation confirmation and the
// application's extension text. Shared by a record, the copies made of it and every reader that
// took it without the record's lock (a group's settings are read so): a change of a group's style,
// limit or flag, or of a room's limit, installs a changed copy of the settings installed at that
// moment (XQMucPrivate::setSetting, under the record's lock), so such a reader sees the old values
// or the new, never a mix.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/XQBaseObject.h"

namespace tenvik {

class XQMucSetting : public XQBaseObject {
 public:
  // Who may invite and who may join: the values the style field takes.
  enum XQMucStyle : int32_t {
    PRIVATE_OWNER_INVITE = 0,       // private, only the owner invites
    PRIVATE_MEMBER_CAN_INVITE = 1,  // private, members invite too
    PUBLIC_JOIN_NEED_APPROVAL = 2,  // public, joining needs an administrator's approval
    PUBLIC_OPEN_JOIN = 3,           // public, anyone may join
  };

  // Makes the settings of style |style| (an XQMucStyle, 0 to 3) with at most |maxUsers| members, invitations
  // waiting for confirmation when |inviteNeedConfirm|, and the extension text |ext|.
  XQMucSetting(int32_t style, int32_t maxUsers, bool inviteNeedConfirm, std::string ext)
      : mStyle(style), mMaxUsers(maxUsers), mInviteNeedConfirm(inviteNeedConfirm), mExt(std::move(ext)) {}

  // A new settings object with the same four values, for a change to be made on and installed.
  std::shared_ptr<XQMucSetting> copy() const {
    return std::make_shared<XQMucSetting>(mStyle, mMaxUsers, mInviteNeedConfirm, ext());
  }

  // The extension text. A confirmed extension change still replaces it in the shared object; the
  // text is read and replaced only through these, under the object's own lock, so that a
  // replaced text is never freed under another thread copying it.
  std::string ext() const {
    std::lock_guard<std::mutex> guard(mExtMutex);
    return mExt;
  }
  void setExt(std::string ext) {
    std::lock_guard<std::mutex> guard(mExtMutex);
    mExt.swap(ext);
  }

  // One of XQMucStyle, kept as the plain number that stores and peers carry.
  int32_t mStyle;
  int32_t mMaxUsers;
  bool mInviteNeedConfirm;

 private:
  std::string mExt;
  mutable std::mutex mExtMutex;
};

}  // namespace tenvik
