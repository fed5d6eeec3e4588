#pragma once
// The chat manager's placing of received attachments, as the received-message conversion calls
// it: every converted message gets the local paths of its files before it is handed on. The chat
// manager implements it; tests give their own.
#include <memory>

#include "src/message/XQMessage.h"

namespace tenvik {

class XQMessageLocalPathInterface {
 public:
  virtual ~XQMessageLocalPathInterface() = default;

  // Gives the file bodies of the received |message| their local paths (and thumbnail paths) in
  // the attachment folder of its conversation.
  virtual void updateMessageLocalPath(const std::shared_ptr<XQMessage>& message) = 0;
};

}  // namespace tenvik
