#pragma once
// A chat room as the host sees it: a read-only view of the library's live record of the room.
// The room manager, its delegate and QuaroChatroom::chatroomWithId hand rooms out; every read
// answers from the record at the time of the call, so a room object sees the changes events
// bring. Two reads are two snapshots: members read and then occupantsCount may disagree.
// Also the room options, a plain value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarochat/QuaroChatPermissionType.h"

namespace quarochat {

class QuaroChatroom {
 public:
  // The library's record behind a room; hosts never see inside it.
  class Core;

  // A room over |core| (null: every property reads its empty value). Only the library can make
  // a Core; hosts get rooms from the room manager.
  explicit QuaroChatroom(std::unique_ptr<Core> core);
  ~QuaroChatroom();
  QuaroChatroom(const QuaroChatroom&) = delete;
  QuaroChatroom& operator=(const QuaroChatroom&) = delete;

  // The room |chatroomId| of the shared client's room manager, known to the server or not; null
  // while no user is logged in or when the id is empty. Asks the server nothing.
  static std::shared_ptr<QuaroChatroom> chatroomWithId(const std::string& chatroomId);

  // ---- Texts: none without a record, and for text that is not valid UTF-8 ----
  std::optional<std::string> chatroomId() const;
  std::optional<std::string> subject() const;
  std::optional<std::string> description() const;
  // None also when the room has no owner on record.
  std::optional<std::string> owner() const;
  std::optional<std::string> announcement() const;

  // ---- Lists ----
  // The members the library has loaded (the first page with the details, then joins and
  // leaves), in byte order, a name that is not valid UTF-8 as ""; none without a record or while
  // no member is loaded. Each read copies the list (memberCount() counts without copying).
  std::optional<std::vector<std::string>> memberList() const;
  // The number of members loaded, without listing them (occupantsCount is the server's count).
  size_t memberCount() const;
  // These lists are short by the service's limits; each read copies the list.
  std::vector<std::string> adminList() const;
  std::vector<std::string> blacklist() const;
  std::vector<std::string> whitelist() const;
  // The muted users in the record's order, empty names included.
  std::vector<std::string> muteList() const;
  // Muted user to the time (ms since 1970) the mute ends; empty names left out, the later entry
  // of a name given twice wins.
  std::map<std::string, int64_t> muteMembers() const;

  // ---- Numbers and flags ----
  // The current user's role; None without a record or for a role the library does not know.
  QuaroChatPermissionType permissionType() const;
  int64_t maxOccupantsCount() const;
  // The member count the server reports.
  int64_t occupantsCount() const;
  bool isMuteAllMembers() const;
  // ms since 1970.
  int64_t createTimestamp() const;
  // The current user is on the room's allow list.
  bool isInWhitelist() const;
  // The time (ms since 1970) until which the current user is muted; -1 without a record.
  int64_t muteExpireTimestamp() const;

 private:
  friend class QuaroChatCoreAccess;
  std::unique_ptr<Core> mCore;
};

// The options of a chat room: its maximum number of users. Room creation takes its limit as a
// plain argument; the host may keep one of these to hold that number.
class QuaroChatroomOptions {
 public:
  // 0 for a new object.
  int64_t maxUsersCount() const { return mMaxUsersCount; }
  // Stores |count|, or 1 for any value of 0 or below.
  void setMaxUsersCount(int64_t count) { mMaxUsersCount = count <= 0 ? 1 : count; }

 private:
  int64_t mMaxUsersCount = 0;
};

}  // namespace quarochat
