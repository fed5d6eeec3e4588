/*
 * Wraps a core reaction in a public object that holds it as a type-erased shared pointer.
 * QuaroChatCoreAccess puts the core pointer in and takes it out again, and each getter casts the
 * handle back and reads the core object at the time of the call, with strings converted on the
 * way. A wrapper with no core object answers nullopt, 0 or false.
 */
#include "quarochat/QuaroChatMessageReaction.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQMessageReaction.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core value this class stores, back from its type-erased form.
const tenvik::XQMessageReaction* reactionCoreOf(const std::shared_ptr<void>& core) {
  // A static cast from void is not checked, so mImpl may only be filled from a shared pointer to
  // tenvik::XQMessageReaction, as both writers here do.
  return static_cast<const tenvik::XQMessageReaction*>(core.get());
}

}  // namespace

std::shared_ptr<QuaroChatMessageReaction> QuaroChatCoreAccess::reactionWithCoreImpl(
    const std::shared_ptr<tenvik::XQMessageReaction>& impl) {
  if (!impl) return nullptr;
  auto reaction = std::make_shared<QuaroChatMessageReaction>();
  reaction->mImpl = impl;
  return reaction;
}

std::optional<std::string> QuaroChatMessageReaction::reaction() const {
  if (!mImpl) return std::nullopt;
  return QuaroChatStringUtil::stdToNSString(reactionCoreOf(mImpl)->reaction());
}

unsigned long QuaroChatMessageReaction::count() const { return mImpl ? reactionCoreOf(mImpl)->count() : 0; }

std::optional<std::vector<std::string>> QuaroChatMessageReaction::userList() const {
  if (!mImpl) return std::nullopt;
  return QuaroChatStringUtil::stdToNSStrings(reactionCoreOf(mImpl)->userList());
}

bool QuaroChatMessageReaction::isAddedBySelf() const { return mImpl ? reactionCoreOf(mImpl)->state() : false; }


std::shared_ptr<tenvik::XQMessageReaction> QuaroChatCoreAccess::impl(const QuaroChatMessageReaction& reaction) {
  return std::static_pointer_cast<tenvik::XQMessageReaction>(reaction.mImpl);
}

void QuaroChatCoreAccess::setImpl(QuaroChatMessageReaction& reaction, const std::shared_ptr<tenvik::XQMessageReaction>& impl) {
  reaction.mImpl = impl;
}

}  // namespace quarochat
