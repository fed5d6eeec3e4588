#pragma once
// A chat room as the host sees it: a read-only view of the library's live record of the room.
// The room manager, its delegate and QuaroChatroom::chatroomWithId hand rooms out; every read
// answers from the record at the time of the call, so a room object sees the changes events
// bring. Two reads are two snapshots: members read and then occupantsCount may disagree.
// Also the room options, a plain value.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarochat/QuaroChatPermissionType.h"

namespace quarochat {

// The member names of a room as one unchanging snapshot, shared with the room's record: taking
// it does not copy the names (the first read after the members changed lists them once), and
// later changes of the room leave a snapshot alone. Cheap to copy.
class QuaroChatroomMemberList {
 public:
  // Walks the names in order; each step reads one name (see at()).
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    const_iterator(const QuaroChatroomMemberList* list, size_t index) : mList(list), mIndex(index) {}
    std::string operator*() const { return mList->at(mIndex); }
    const_iterator& operator++() {
      ++mIndex;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++mIndex;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.mIndex == b.mIndex; }

   private:
    const QuaroChatroomMemberList* mList;
    size_t mIndex;
  };

  // An empty list.
  QuaroChatroomMemberList() = default;
  // A list over |names| (null: empty); the library makes them, tests may too.
  explicit QuaroChatroomMemberList(std::shared_ptr<const std::vector<std::string>> names)
      : mNames(std::move(names)) {}

  size_t size() const { return mNames ? mNames->size() : 0; }
  bool empty() const { return size() == 0; }
  // The name at |index| (below size()), "" when it is not valid UTF-8; costs one name's copy.
  std::string at(size_t index) const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // Every name as a new vector: a copy of the whole list, for a caller that keeps it.
  std::vector<std::string> toVector() const;

 private:
  std::shared_ptr<const std::vector<std::string>> mNames;
};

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
  // leaves); none without a record or while no member is loaded. Costs no copy of the names
  // while they stay unchanged; see QuaroChatroomMemberList.
  std::optional<QuaroChatroomMemberList> memberList() const;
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
