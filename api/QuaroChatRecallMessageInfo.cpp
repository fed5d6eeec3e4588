#include "api/QuaroChatRecallMessageInfo.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQMessage.h"

namespace quaro {

std::shared_ptr<QuaroChatRecallMessageInfo> QuaroChatRecallMessageInfo::initWithCoreMessage(
    const std::shared_ptr<tenvik::XQMessage>& coreMessage) {
  auto info = std::make_shared<QuaroChatRecallMessageInfo>();
  if (coreMessage) info->setRecallBy(QuaroChatStringUtil::stdToNSString(coreMessage->recallBy()));
  return info;
}

}  // namespace quaro
