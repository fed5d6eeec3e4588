#pragma once
// The group, chat-room and thread managers' view of MUC events. Does nothing by default.
#include "protocol/MUCBody.h"

namespace tenvik::protocol {

class MucEventHandler {
 public:
  virtual ~MucEventHandler() = default;
  // A MUC event `body` that is neither the own operation's result nor another device's event.
  virtual void handleMUCOperation(const MUCBody& body) { (void)body; }
};

}  // namespace tenvik::protocol
