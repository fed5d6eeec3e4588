#pragma once
// Receives the server's answer to a tracked send (the messaging manager and MUC implement it).
// Every operation does nothing by default.
#include "protocol/SyncDL.h"

namespace tenvik::protocol {

class SyncTrackHandler {
 public:
  virtual ~SyncTrackHandler() = default;
  // The answer `download` to a send tracked with a negative tag.
  virtual void handleSync(const SyncDL& download) { (void)download; }
  // The answer `download` to a send tracked with `tag` 0 or more.
  virtual void handleSync(const SyncDL& download, int tag) {
    (void)download;
    (void)tag;
  }
};

}  // namespace tenvik::protocol
