/*
 * Presents a core reaction change through getters that ask the core object on each call and return
 * empty values when there is none. The conversation is not read from the core but worked out from
 * sender, receiver and current user. Reactions and operations are wrapped anew on every call.
 */
#include "api/QuaroChatMessageReactionChange.h"

#include "api/QuaroChatCurrentUser.h"
#include "api/QuaroChatStringUtil.h"
#include "src/message/XQMessageReactionChange.h"

namespace quaro {

std::shared_ptr<QuaroChatMessageReactionChange> QuaroChatMessageReactionChange::changeWithCoreImpl(
    const std::shared_ptr<tenvik::XQMessageReactionChange>& impl) {
  return impl ? std::make_shared<QuaroChatMessageReactionChange>(impl) : nullptr;
}

std::string QuaroChatMessageReactionChange::from() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->from()) : std::string();
}

std::string QuaroChatMessageReactionChange::to() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->to()) : std::string();
}

std::string QuaroChatMessageReactionChange::conversationId(const std::string& currentUsername) const {
  const std::string receiver = to();
  // With from "amy" and to "bob", bob gets "amy" and amy gets "bob", so both name the other side.
  // A receiver that is not the current user, such as a group, is returned as it is.
  return receiver == currentUsername ? from() : receiver;
}

std::string QuaroChatMessageReactionChange::conversationId() const {
  // The user is looked up at call time, so the answer can differ after another user logs in.
  return conversationId(QuaroChatCurrentUser::currentUsername());
}

std::string QuaroChatMessageReactionChange::messageId() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->messageId()) : std::string();
}

std::vector<std::shared_ptr<QuaroChatMessageReaction>> QuaroChatMessageReactionChange::reactions() const {
  std::vector<std::shared_ptr<QuaroChatMessageReaction>> result;
  if (!mImpl) return result;
  for (const auto& reaction : mImpl->reactionList()) {
    // Null entries are skipped, so a core list of two reactions and one null yields two wrappers.
    if (auto wrapped = QuaroChatMessageReaction::reactionWithCoreImpl(reaction)) result.push_back(std::move(wrapped));
  }
  return result;
}

std::vector<std::shared_ptr<QuaroChatMessageReactionOperation>> QuaroChatMessageReactionChange::operations()
    const {
  std::vector<std::shared_ptr<QuaroChatMessageReactionOperation>> result;
  if (!mImpl) return result;
  for (const auto& operation : mImpl->operationList()) {
    // The core never lists a null operation; one that did would have nothing to copy.
    if (auto wrapped = QuaroChatMessageReactionOperation::initWithCoreImpl(operation)) {
      result.push_back(std::move(wrapped));
    }
  }
  return result;
}

}  // namespace quaro
