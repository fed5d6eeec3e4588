/*
 * Makes the public recall record from a core message by copying the converted recallBy string; a
 * null message still gives a record, with that field left as it was constructed.
 */
#include "quarochat/QuaroChatRecallMessageInfo.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQMessage.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

std::shared_ptr<QuaroChatRecallMessageInfo> QuaroChatCoreAccess::recallInfoWithCoreMessage(
    const std::shared_ptr<tenvik::XQMessage>& coreMessage) {
  auto info = std::make_shared<QuaroChatRecallMessageInfo>();
  if (coreMessage) info->setRecallBy(QuaroChatStringUtil::stdToNSString(coreMessage->recallBy()));
  return info;
}

}  // namespace quarochat
