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
  std::vector<std::string> users;
  if (!mImpl) return users;
  for (const std::string& user : mImpl->userList()) users.push_back(QuaroChatStringUtil::stdToNSString(user));
  return users;
}

bool QuaroChatMessageReaction::isAddedBySelf() const { return mImpl ? mImpl->state() : false; }

}  // namespace quaro
