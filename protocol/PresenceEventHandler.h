#pragma once
// The presence manager's view of presence notices. Does nothing by default.
#include <string>

namespace tenvik::protocol {

class PresenceEventHandler {
 public:
  virtual ~PresenceEventHandler() = default;
  // The whole presence notice `payload`.
  virtual void onReceivePresence(const std::string& payload) { (void)payload; }
};

}  // namespace tenvik::protocol
