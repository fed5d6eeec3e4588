/*
 * Copies user, reaction and operation kind out of a core operation at construction and keeps no
 * reference to it, so later changes in the core do not show here.
 */
#include "api/QuaroChatMessageReactionOperation.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQMessageReactionOperation.h"

namespace quaro {

QuaroChatMessageReactionOperation::QuaroChatMessageReactionOperation(
    const tenvik::XQMessageReactionOperation& impl)
    : mUserId(QuaroChatStringUtil::stdToNSString(impl.userId())),
      mReaction(QuaroChatStringUtil::stdToNSString(impl.reaction())),
      mOperate(static_cast<unsigned long>(static_cast<long>(impl.operate()))) {}

std::shared_ptr<QuaroChatMessageReactionOperation> QuaroChatMessageReactionOperation::initWithCoreImpl(
    const std::shared_ptr<tenvik::XQMessageReactionOperation>& impl) {
  // The null test must come first, because the constructor takes a reference.
  return impl ? std::make_shared<QuaroChatMessageReactionOperation>(*impl) : nullptr;
}

}  // namespace quaro
