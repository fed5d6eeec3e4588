#pragma once
// What the reaction manager needs of messaging: the stored message of an id, whose reaction list
// it rewrites after its own changes and after reaction notifications. Messaging implements it.
#include <memory>
#include <string>

#include "src/message/XQMessage.h"

namespace tenvik {

class XQReactionChatManagerInterface {
 public:
  virtual ~XQReactionChatManagerInterface() = default;

  // The message |messageId| from the message cache or the store (thread messages included);
  // null when it is stored nowhere.
  virtual std::shared_ptr<XQMessage> getMessage(const std::string& messageId) = 0;
};

}  // namespace tenvik
