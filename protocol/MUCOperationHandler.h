#pragma once
// The shared group record's view of the results of its own MUC operations (called by MUC).
// Every operation does nothing by default.
#include "protocol/MUCBody.h"
#include "protocol/SyncDL.h"

namespace tenvik::protocol {

class MUC;

class MUCOperationHandler {
 public:
  virtual ~MUCOperationHandler() = default;
  // The result of operation `op` of `muc`, answered by the event `body`.
  virtual void handleMUCOperationResult(MUC* muc, MUCBody::Operation op, bool success,
                                        const MUCBody& body) {
    (void)muc;
    (void)op;
    (void)success;
    (void)body;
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
