#pragma once
// What the reaction manager needs of messaging: the stored message of an id, whose reaction list
// it rewrites after its own changes and after reaction notifications, and holding back the
// confirmation of a download whose reaction notice the store refused. Messaging implements it.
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
  // Called while a download is handed out, when the store refused the change |what| it brought
  // for want of space: the download is not confirmed, so the server sends it again once the disk
  // has room (a refusal more room cannot cure is only logged).
  virtual void withholdRefusedUpdate(const std::string& what) = 0;
};

}  // namespace tenvik
