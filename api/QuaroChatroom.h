#pragma once
// The application's read-only view of one chat room, read live from the core room it wraps: id,
// names, owner, announcement, the member, admin, block, allow and mute lists, counts, the
// current user's role and mute state. The chat-room manager and its bridge hand it out.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/QuaroChatGroup.h"

namespace tenvik {
class XQChatroom;
}

namespace quaro {

class QuaroChatroom {
 public:
  // A room over |impl| (may be null: every property then reads its default).
  explicit QuaroChatroom(std::shared_ptr<tenvik::XQChatroom> impl) : mImpl(std::move(impl)) {}

  static std::shared_ptr<QuaroChatroom> initWithCoreImpl(const std::shared_ptr<tenvik::XQChatroom>& impl) {
    return std::make_shared<QuaroChatroom>(impl);
  }
  // A new room over |impl|, also when it is null.
  static std::shared_ptr<QuaroChatroom> chatroomWithCoreImpl(const std::shared_ptr<tenvik::XQChatroom>& impl) {
    return initWithCoreImpl(impl);
  }

  const std::shared_ptr<tenvik::XQChatroom>& impl() const { return mImpl; }
  void setImpl(std::shared_ptr<tenvik::XQChatroom> impl) { mImpl = std::move(impl); }

  // Texts read "" without a core room or when they are not valid UTF-8.
  std::string chatroomId() const;
  std::string subject() const;
  std::string description() const;
  std::string owner() const;
  std::string announcement() const;
  std::vector<std::string> memberList() const;
  std::vector<std::string> adminList() const;
  std::vector<std::string> blacklist() const;
  std::vector<std::string> whitelist() const;
  // The muted users in the core's order, empty names included.
  std::vector<std::string> muteList() const;
  // Muted user to the time (ms) the mute ends; empty names left out, the later entry of a name
  // given twice wins.
  std::map<std::string, int64_t> muteMembers() const;
  QuaroChatPermissionType permissionType() const;
  int64_t maxOccupantsCount() const;
  int64_t occupantsCount() const;
  bool isMuteAllMembers() const;
  int64_t createTimestamp() const;
  bool isInWhitelist() const;
  // The time (ms) until which the current user is muted; -1 without a core room.
  int64_t muteExpireTimestamp() const;

 private:
  std::shared_ptr<tenvik::XQChatroom> mImpl;
};

}  // namespace quaro
