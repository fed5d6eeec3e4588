/*
 * Reads a core reaction on every call, so the values follow that object rather than a copy.
 * Without a core reaction the getters fall back to empty or zero values.
 */
#include "api/QuaroChatMessageReaction.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQMessageReaction.h"

namespace quaro {

std::shared_ptr<QuaroChatMessageReaction> QuaroChatMessageReaction::reactionWithCoreImpl(
    const std::shared_ptr<tenvik::XQMessageReaction>& impl) {
  return impl ? std::make_shared<QuaroChatMessageReaction>(impl) : nullptr;
}

std::string QuaroChatMessageReaction::reaction() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->reaction()) : std::string();
}

unsigned long QuaroChatMessageReaction::count() const { return mImpl ? mImpl->count() : 0; }

std::vector<std::string> QuaroChatMessageReaction::userList() const {
  return mImpl ? QuaroChatStringUtil::stdToNSStrings(mImpl->userList()) : std::vector<std::string>();
}

// The core keeps this as its state flag; a missing core reaction counts as not added.
bool QuaroChatMessageReaction::isAddedBySelf() const { return mImpl ? mImpl->state() : false; }

}  // namespace quaro
