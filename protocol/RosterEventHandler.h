#pragma once
// The contact manager's view of contact events. Does nothing by default.
#include <string>

#include "protocol/JID.h"
#include "protocol/RosterOperation.h"

namespace tenvik::protocol {

class RosterEventHandler {
 public:
  virtual ~RosterEventHandler() = default;
  // A contact operation `op` from `from` with `reason` at roster version `rosterVersion`.
  virtual void handleRosterEvent(RosterOperation op, const JID& from, std::string reason,
                                 std::string rosterVersion) {
    (void)op;
    (void)from;
    (void)reason;
    (void)rosterVersion;
  }
};

}  // namespace tenvik::protocol
