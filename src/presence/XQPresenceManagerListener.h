#pragma once
// What the host application hears of presence: the changed presences of the users it follows,
// on the session's callback thread. Listeners are not owned by the presence manager.
#include <memory>
#include <vector>

#include "src/presence/XQPresence.h"

namespace tenvik {

class XQPresenceManagerListener {
 public:
  virtual ~XQPresenceManagerListener() = default;
  // |presences| changed, in the order the service sent them.
  virtual void onPresenceUpdated(const std::vector<std::shared_ptr<XQPresence>>& presences) = 0;
};

}  // namespace tenvik
