#pragma once
// One user's adding or removing of a reaction, copied from the core operation when made.
#include <memory>
#include <string>
#include <utility>

namespace quarochat {

class QuaroChatMessageReactionOperation {
 public:
  // One operation: |userId| added (|operate| 1) or removed (0) |reaction|.
  QuaroChatMessageReactionOperation(std::string userId, std::string reaction, unsigned long operate)
      : mUserId(std::move(userId)), mReaction(std::move(reaction)), mOperate(operate) {}

  const std::string& userId() const { return mUserId; }
  const std::string& reaction() const { return mReaction; }
  // 1 when the user added the reaction, 0 when the user removed it.
  unsigned long operate() const { return mOperate; }

 private:
  std::string mUserId;
  std::string mReaction;
  unsigned long mOperate = 0;
};

}  // namespace quarochat
