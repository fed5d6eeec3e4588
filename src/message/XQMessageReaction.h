#pragma once
// One reaction on one message: its text, how many users added it, who they are and whether the
// current user is one of them. Messages keep their reactions as a list of these; the reaction
// manager, the local store and the API layer read them. A reaction guards its own fields: the
// reaction manager changes a message's reaction on its queue while a host reads the same reaction
// through a message or a change notification.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tenvik {

class XQMessageReaction {
 public:
  // Makes a reaction with the text |reaction|, |count| users, the users |userList| and the
  // current user's flag |state|.
  XQMessageReaction(std::string reaction, uint16_t count, std::vector<std::string> userList,
                    bool state);
  XQMessageReaction(const XQMessageReaction&) = delete;
  XQMessageReaction& operator=(const XQMessageReaction&) = delete;

  // The reaction text; a message finds its reactions by it. It never changes.
  const std::string& reaction() const { return mReaction; }
  // The number of users who added the reaction.
  uint16_t count() const;
  // Replaces the number of users with |count|.
  void setCount(uint16_t count);
  // A copy of the users who added the reaction, in the order they added it.
  std::vector<std::string> userList() const;
  // Replaces the user list with |userList|.
  void setUserList(std::vector<std::string> userList);
  // Whether the current user added the reaction.
  bool state() const;
  // Replaces the current user's flag with |state|.
  void setState(bool state);
  // The reaction's time stamp; no operation of the data model sets or reads it.
  uint64_t ts() const;
  // Replaces the time stamp with |ts|.
  void setTs(uint64_t ts);

  // Records that the current user |userName| added the reaction: one more in the count, the name
  // appended, the flag set. It does not check whether the user is already listed.
  void addSelf(const std::string& userName);
  // Records that the current user |userName| removed the reaction: the count drops by one (never
  // below 0) only when the flag was set (and the flag clears); the first entry equal to the name
  // leaves the list.
  void removeSelf(const std::string& userName);

 private:
  const std::string mReaction;
  mutable std::mutex mMutex;  // guards the fields below
  uint16_t mCount = 0;
  std::vector<std::string> mUserList;
  bool mState = false;
  uint64_t mTs = 0;
};

}  // namespace tenvik
