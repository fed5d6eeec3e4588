#pragma once
// A notification that the reactions of one message changed, read live from the core change it
// wraps: sender, receiver, the conversation and message concerned, the new reactions and the
// operations that led to them.
#include <memory>
#include <string>
#include <vector>

#include "quarochat/QuaroChatMessageReaction.h"
#include "quarochat/QuaroChatMessageReactionOperation.h"

namespace quarochat {

class QuaroChatMessageReactionChange {
 public:
  std::string from() const;
  std::string to() const;
  // from() when to() is the user whose client received the change (the logged-in user of the
  // running client for a change made by hand), else to(): the peer of a one-to-one chat, else the
  // group.
  std::string conversationId() const;
  std::string messageId() const;
  // The message's new reactions (null core entries left out).
  std::vector<std::shared_ptr<QuaroChatMessageReaction>> reactions() const;
  // The operations, in the notification's order.
  std::vector<std::shared_ptr<QuaroChatMessageReactionOperation>> operations() const;

 private:
  friend class QuaroChatCoreAccess;
  QuaroChatMessageReactionChange() = default;
  std::shared_ptr<void> mImpl;  // the core value, typed by the library
  std::string mReceiver;         // the user whose client received the change; empty: ask then
};

}  // namespace quarochat
