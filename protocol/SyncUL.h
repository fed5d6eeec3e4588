#pragma once
// An upload of the sync protocol: one meta to deliver, or a request to pull (the rest of) a
// server queue, optionally as a roaming pull. Built by the protocol client for every SYNC frame.
#include <cstdint>
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "protocol/Meta.h"

namespace tenvik::protocol {

class SyncUL : public BaseNode {
 public:
  // An upload carrying a copy of `meta`.
  explicit SyncUL(const Meta& meta);
  // A pull of `queue` from `key`; a key of 0 is left out.
  SyncUL(const JID& queue, uint64_t key);
  // A roaming pull of `queue` for `meta`: `key` and `lastFullRoamKey` only when not 0, the roam
  // options `isPositive` and `pullNumber` always.
  SyncUL(const Meta& meta, const JID& queue, uint64_t key, uint64_t lastFullRoamKey,
         bool isPositive, uint64_t pullNumber);
  SyncUL(const SyncUL&) = delete;
  SyncUL& operator=(const SyncUL&) = delete;
  ~SyncUL() override;

  std::string serialize2String() const { return pb_->SerializeAsString(); }
  const pb::CommSyncUL& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::CommSyncUL> pb_;
};

}  // namespace tenvik::protocol
