#pragma once
// The application's view of one group, read live from the core group record it wraps: names,
// owner, settings, counts, flags, the current user's role and the member, admin, block, mute,
// allow and shared-file lists. The group manager and its bridge hand it out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/QuaroChatGroupOptions.h"
#include "api/QuaroChatGroupSharedFile.h"

namespace tenvik {
class XQGroup;
class XQMucSetting;
}  // namespace tenvik

namespace quaro {

// The current user's role in a group or chat room.
enum QuaroChatPermissionType : long {
  QuaroChatPermissionTypeNone = -1,
  QuaroChatPermissionTypeMember = 0,
  QuaroChatPermissionTypeAdmin = 1,
  QuaroChatPermissionTypeOwner = 2,
};

class QuaroChatGroup {
 public:
  explicit QuaroChatGroup(std::shared_ptr<tenvik::XQGroup> impl) : mImpl(std::move(impl)) {}

  // A new group over |impl|, or null when |impl| is null.
  static std::shared_ptr<QuaroChatGroup> groupWithCoreImpl(const std::shared_ptr<tenvik::XQGroup>& impl);
  // The core settings for creating a group with |options|: without options style 0, 200
  // members, invitations confirmed and no extension; otherwise the options' values (style and
  // limit cut to 32 bits).
  static tenvik::XQMucSetting translateGroupSetting(const QuaroChatGroupOptions* options);

  const std::shared_ptr<tenvik::XQGroup>& impl() const { return mImpl; }
  void setImpl(std::shared_ptr<tenvik::XQGroup> impl) { mImpl = std::move(impl); }

  // Texts read "" without a core group or when they are not valid UTF-8.
  std::string groupId() const;
  std::string groupName() const;
  std::string subject() const { return groupName(); }
  std::string description() const;
  std::string announcement() const;
  std::string owner() const;
  // New options filled from the core settings, or null when the group has none.
  std::shared_ptr<QuaroChatGroupOptions> settings() const;
  int64_t occupantsCount() const;
  bool isMuteAllMembers() const;
  bool isDisabled() const;
  // Whether the current user blocks the group's messages.
  bool isBlocked() const;
  // Whether the settings' style is one of the public ones (2 or 3).
  bool isPublic() const;
  QuaroChatPermissionType permissionType() const;
  // The owner (when known), then the admins, then the members.
  std::vector<std::string> users() const;
  std::vector<std::string> adminList() const;
  std::vector<std::string> memberList() const;
  std::vector<std::string> blacklist() const;
  // The muted users, without their mute times.
  std::vector<std::string> muteList() const;
  std::vector<std::string> whiteList() const;
  // The shared files, newest first.
  std::vector<std::shared_ptr<QuaroChatGroupSharedFile>> sharedFileList() const;

 private:
  std::shared_ptr<tenvik::XQGroup> mImpl;
};

}  // namespace quaro
