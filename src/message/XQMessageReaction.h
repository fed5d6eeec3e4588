#pragma once
// One reaction on one message: its text, how many users added it, who they are and whether the
// current user is one of them. Messages keep their reactions as a list of these; the reaction
// manager, the local store and the API layer read them.
#include <cstdint>
#include <string>
#include <vector>

namespace tenvik {

class XQMessageReaction {
 public:
  // Makes a reaction with the text |reaction|, |count| users, the users |userList| and the
  // current user's flag |state|.
  XQMessageReaction(std::string reaction, uint16_t count, std::vector<std::string> userList,
                    bool state);

  // The reaction text; a message finds its reactions by it.
  const std::string& reaction() const { return mReaction; }
  // The number of users who added the reaction.
  uint16_t count() const { return mCount; }
  // Replaces the number of users with |count|.
  void setCount(uint16_t count) { mCount = count; }
  // The users who added the reaction, in the order they added it.
  const std::vector<std::string>& userList() const { return mUserList; }
  // Replaces the user list with |userList|.
  void setUserList(std::vector<std::string> userList) { mUserList = std::move(userList); }
  // Whether the current user added the reaction.
  bool state() const { return mState; }
  // Replaces the current user's flag with |state|.
  void setState(bool state) { mState = state; }
  // The reaction's time stamp; no operation of the data model sets or reads it.
  uint64_t ts() const { return mTs; }
  // Replaces the time stamp with |ts|.
  void setTs(uint64_t ts) { mTs = ts; }

  // Records that the current user |userName| added the reaction: one more in the count, the name
  // appended, the flag set. It does not check whether the user is already listed.
  void addSelf(const std::string& userName);
  // Records that the current user |userName| removed the reaction: the count drops by one (never
  // below 0) only when the flag was set (and the flag clears); the first entry equal to the name
  // leaves the list.
  void removeSelf(const std::string& userName);

 private:
  std::string mReaction;
  uint16_t mCount = 0;
  std::vector<std::string> mUserList;
  bool mState = false;
  uint64_t mTs = 0;
};

}  // namespace tenvik
