#pragma once
// The application's view of one group. It keeps no copy of the group: every call reads the
// library's live record, which events and server reads keep up to date, so an object the
// application holds shows later changes. The group manager and its delegate hand groups out.
//
// What a read costs: texts, flags and counts read one value (constant time). The list reads
// (memberList(), users(), adminList(), ...) copy the whole list on every call: O(n) time and
// memory for n names, which matters for groups of thousands of members. Use the counts
// (memberCount(), ...), containsMember() (O(log n)) or a page of the member list
// (memberList(offset, limit): O(offset + limit), copies only the page) where a full copy is not
// needed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatGroupOptions.h"
#include "quarochat/QuaroChatGroupSharedFile.h"
#include "quarochat/QuaroChatPermissionType.h"

namespace quarochat {

class QuaroChatGroup {
 public:
  // The library's record; made only inside the library.
  struct Core;
  explicit QuaroChatGroup(std::shared_ptr<Core> core);
  ~QuaroChatGroup();

  // The group |groupId| as the library knows it (an object holding only the id when the group
  // is unknown); null while the shared client is logged out or for an empty id.
  static std::shared_ptr<QuaroChatGroup> groupWithId(const std::string& groupId);

  // Texts are none without the library's record or when they are not valid UTF-8.
  std::optional<std::string> groupId() const;
  std::optional<std::string> groupName() const;
  std::optional<std::string> subject() const { return groupName(); }
  std::optional<std::string> description() const;
  std::optional<std::string> announcement() const;
  std::optional<std::string> owner() const;
  // The settings, none until the server has sent them.
  std::optional<QuaroChatGroupOptions> settings() const;
  // The member count the server reported (owner and admins included).
  int64_t occupantsCount() const;
  bool isMuteAllMembers() const;
  bool isDisabled() const;
  // Whether the current user blocks this group's messages.
  bool isBlocked() const;
  // Whether the style is one of the public ones.
  bool isPublic() const;
  // The current user's role.
  QuaroChatPermissionType permissionType() const;
  // Whether the current user gets push notifications of this group (reads the user's
  // push-ignore list); true while logged out.
  bool isPushNotificationEnabled() const;

  // ---- Lists: each call copies the whole list, O(n) ----
  // The owner (when known), then the admins, then the members.
  std::vector<std::string> users() const;
  std::vector<std::string> adminList() const;
  // The members other than the owner and the admins, ordered by name.
  std::vector<std::string> memberList() const;
  std::vector<std::string> blacklist() const;
  // The muted users, without their mute times.
  std::vector<std::string> muteList() const;
  std::vector<std::string> whiteList() const;
  // The shared files, newest first.
  std::vector<std::shared_ptr<QuaroChatGroupSharedFile>> sharedFileList() const;

  // ---- Without a copy of the lists ----
  // The numbers of names the lists above would hold, each read in constant time.
  size_t memberCount() const;
  size_t adminCount() const;
  size_t blacklistCount() const;
  size_t muteCount() const;
  size_t whiteListCount() const;
  size_t sharedFileCount() const;
  // Whether |user| is in memberList(), O(log n).
  bool containsMember(const std::string& user) const;
  // At most |limit| names of memberList() from position |offset| on; copies only those.
  std::vector<std::string> memberList(size_t offset, size_t limit) const;

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<Core> mCore;
};

}  // namespace quarochat
