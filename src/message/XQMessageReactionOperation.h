#pragma once
// One user's adding or removing of a reaction, as a reaction notification lists it. Built by the
// reaction manager and read by messaging and the API layer.
#include <cstdint>
#include <string>

namespace tenvik {

class XQMessageReactionOperation {
 public:
  // Makes the operation of user |userId| on the reaction text |reaction|; |operate| is 1 when the
  // user added the reaction and 0 when the user removed it.
  XQMessageReactionOperation(std::string userId, std::string reaction, int32_t operate)
      : mUserId(std::move(userId)), mReaction(std::move(reaction)), mOperate(operate) {}

  // The user who operated.
  const std::string& userId() const { return mUserId; }
  // Replaces the user with |userId|.
  void setUserId(const std::string& userId) { mUserId = userId; }
  // The reaction text.
  const std::string& reaction() const { return mReaction; }
  // Replaces the reaction text with |reaction|.
  void setReaction(const std::string& reaction) { mReaction = reaction; }
  // 1 when the user added the reaction, 0 when the user removed it.
  int32_t operate() const { return mOperate; }
  // Replaces the operation code with |operate|.
  void setOperate(int32_t operate) { mOperate = operate; }

 private:
  std::string mUserId;
  std::string mReaction;
  int32_t mOperate = 0;
};

}  // namespace tenvik
