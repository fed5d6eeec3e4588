/*
 * Presents a core reaction change as a public object. The object keeps the core change in
 * type-erased form, plus a receiver name given at creation that serves only to work out the
 * conversation id. The getters read the core on each call, and the two list getters build new
 * public objects every time through the QuaroChatCoreAccess factories.
 */
#include "quarochat/QuaroChatMessageReactionChange.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/client/QuaroChatCurrentUser.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQMessageReactionChange.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;
using quaro::QuaroChatCurrentUser;

namespace {

// The core value this class stores, back from its type-erased form.
const tenvik::XQMessageReactionChange* changeCoreOf(const std::shared_ptr<void>& core) {
  return static_cast<const tenvik::XQMessageReactionChange*>(core.get());
}

}  // namespace

std::shared_ptr<QuaroChatMessageReactionChange> QuaroChatCoreAccess::changeWithCoreImpl(
    const std::shared_ptr<tenvik::XQMessageReactionChange>& impl, const std::string& receiver) {
  if (!impl) return nullptr;
  std::shared_ptr<QuaroChatMessageReactionChange> change(new QuaroChatMessageReactionChange());
  change->mImpl = impl;
  change->mReceiver = receiver;
  return change;
}

std::string QuaroChatMessageReactionChange::from() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(changeCoreOf(mImpl)->from()) : std::string();
}

std::string QuaroChatMessageReactionChange::to() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(changeCoreOf(mImpl)->to()) : std::string();
}

std::string QuaroChatMessageReactionChange::conversationId() const {
  // The receiver given at creation stands for the current user. The logged-in name is asked for
  // only when it is empty, so a change with a receiver gives the same id whoever is logged in.
  const std::string currentUsername = mReceiver.empty() ? QuaroChatCurrentUser::currentUsername() : mReceiver;
  const std::string receiver = to();
  // The conversation is named after the other side. With bob as current user, a change from ann to
  // bob gives ann, while one from bob to ann gives the to() value, again ann.
  return receiver == currentUsername ? from() : receiver;
}

std::string QuaroChatMessageReactionChange::messageId() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(changeCoreOf(mImpl)->messageId()) : std::string();
}

std::vector<std::shared_ptr<QuaroChatMessageReaction>> QuaroChatMessageReactionChange::reactions() const {
  std::vector<std::shared_ptr<QuaroChatMessageReaction>> result;
  if (!mImpl) return result;
  for (const auto& reaction : changeCoreOf(mImpl)->reactionList()) {
    // A null entry in the core list yields no wrapper and is left out, so the result can be
    // shorter than the core's list.
    if (auto wrapped = QuaroChatCoreAccess::reactionWithCoreImpl(reaction)) result.push_back(std::move(wrapped));
  }
  return result;
}

std::vector<std::shared_ptr<QuaroChatMessageReactionOperation>> QuaroChatMessageReactionChange::operations()
    const {
  std::vector<std::shared_ptr<QuaroChatMessageReactionOperation>> result;
  if (!mImpl) return result;
  for (const auto& operation : changeCoreOf(mImpl)->operationList()) {
    // The core never lists a null operation; one that did would have nothing to copy.
    if (auto wrapped = QuaroChatCoreAccess::initWithCoreImpl(operation)) {
      result.push_back(std::move(wrapped));
    }
  }
  return result;
}


std::shared_ptr<tenvik::XQMessageReactionChange> QuaroChatCoreAccess::impl(const QuaroChatMessageReactionChange& change) {
  return std::static_pointer_cast<tenvik::XQMessageReactionChange>(change.mImpl);
}

void QuaroChatCoreAccess::setImpl(QuaroChatMessageReactionChange& change,
                                  const std::shared_ptr<tenvik::XQMessageReactionChange>& impl) {
  // Only the core object is replaced; mReceiver keeps its value and goes on deciding
  // conversationId().
  change.mImpl = impl;
}

}  // namespace quarochat
