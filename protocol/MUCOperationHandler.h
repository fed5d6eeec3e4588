#pragma once
// The shared group record's view of the results of its own MUC operations (called by MUC).
// Every operation does nothing by default; an echo is then left to the room's event handlers.
#include "protocol/MUCBody.h"
#include "protocol/SyncDL.h"

namespace tenvik::protocol {

class MUC;

class MUCOperationHandler {
 public:
  virtual ~MUCOperationHandler() = default;
  // The result of operation `op` of `muc`, answered by the event `body` (the echo of the user's
  // own operation); true when it ended a wait for that result, so the event is consumed.
  virtual bool handleMUCOperationResult(MUC* muc, MUCBody::Operation op, bool success,
                                        const MUCBody& body) {
    (void)muc;
    (void)op;
    (void)success;
    (void)body;
    return false;
  }
  // The result of operation `op` of `muc`, answered by the tracked download `download`.
  virtual void handleMUCOperationResult(MUC* muc, MUCBody::Operation op, bool success,
                                        const SyncDL& download) {
    (void)muc;
    (void)op;
    (void)success;
    (void)download;
  }
};

}  // namespace tenvik::protocol
