#pragma once
// Receives the reaction changes of locally stored messages that the service announces. The API
// layer's chat bridge implements it; the reaction manager calls it on the session's callback
// thread and never owns it.
#include <memory>
#include <vector>

#include "src/message/XQMessageReactionChange.h"

namespace tenvik {

class XQReactionManagerListener {
 public:
  // Tells of the reaction changes |changes|, one per message, in the order they were announced.
  virtual void messageReactionDidChange(std::vector<std::shared_ptr<XQMessageReactionChange>> changes) = 0;

 protected:
  ~XQReactionManagerListener() = default;
};

}  // namespace tenvik
