/*
 * Copies a core reaction operation into a public object that does not hold on to the core one: the
 * user id and reaction as converted strings, the operate value as an unsigned number. A null core
 * operation gives null.
 */
#include "quarochat/QuaroChatMessageReactionOperation.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQMessageReactionOperation.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

std::shared_ptr<QuaroChatMessageReactionOperation> QuaroChatCoreAccess::initWithCoreImpl(
    const std::shared_ptr<tenvik::XQMessageReactionOperation>& impl) {
  if (!impl) return nullptr;
  return std::make_shared<QuaroChatMessageReactionOperation>(
      QuaroChatStringUtil::stdToNSString(impl->userId()), QuaroChatStringUtil::stdToNSString(impl->reaction()),
      static_cast<unsigned long>(static_cast<long>(impl->operate())));
}

}  // namespace quarochat
