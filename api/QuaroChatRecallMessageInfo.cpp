/*
 * Builds the public recall record from a core message, filling in just who recalled it.
 */
#include "quarochat/QuaroChatRecallMessageInfo.h"

#include "api/QuaroChatCoreAccess.h"
#include "api/QuaroChatStringUtil.h"
#include "src/message/XQMessage.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

std::shared_ptr<QuaroChatRecallMessageInfo> QuaroChatCoreAccess::recallInfoWithCoreMessage(
    const std::shared_ptr<tenvik::XQMessage>& coreMessage) {
  auto info = std::make_shared<QuaroChatRecallMessageInfo>();
  // A null message leaves the record as constructed, so the caller still gets a non-null pointer.
  if (coreMessage) info->setRecallBy(QuaroChatStringUtil::stdToNSString(coreMessage->recallBy()));
  return info;
}

}  // namespace quarochat
