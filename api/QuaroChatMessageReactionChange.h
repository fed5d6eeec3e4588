#pragma once
// A notification that the reactions of one message changed, read live from the core change it
// wraps: sender, receiver, the conversation and message concerned, the new reactions and the
// operations that led to them.
#include <memory>
#include <string>
#include <vector>

#include "api/QuaroChatMessageReaction.h"
#include "api/QuaroChatMessageReactionOperation.h"

namespace tenvik {
class XQMessageReactionChange;
}

namespace quaro {

class QuaroChatMessageReactionChange {
 public:
  explicit QuaroChatMessageReactionChange(std::shared_ptr<tenvik::XQMessageReactionChange> impl)
      : mImpl(std::move(impl)) {}

  // A new change over |impl|, or null when |impl| is null.
  static std::shared_ptr<QuaroChatMessageReactionChange> changeWithCoreImpl(
      const std::shared_ptr<tenvik::XQMessageReactionChange>& impl);

  const std::shared_ptr<tenvik::XQMessageReactionChange>& impl() const { return mImpl; }
  void setImpl(std::shared_ptr<tenvik::XQMessageReactionChange> impl) { mImpl = std::move(impl); }

  std::string from() const;
  std::string to() const;
  // from() when to() is the current user |currentUsername|, else to().
  std::string conversationId(const std::string& currentUsername) const;
  // The same against QuaroChatCurrentUser::currentUsername().
  std::string conversationId() const;
  std::string messageId() const;
  // The message's new reactions (null core entries left out).
  std::vector<std::shared_ptr<QuaroChatMessageReaction>> reactions() const;
  // The operations, in the notification's order.
  std::vector<std::shared_ptr<QuaroChatMessageReactionOperation>> operations() const;

 private:
  std::shared_ptr<tenvik::XQMessageReactionChange> mImpl;
};

}  // namespace quaro
