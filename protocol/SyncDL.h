#pragma once
// A download of the sync protocol: the server's answer to an upload or pull, or delivered metas.
// Built by the frame parser from a SYNC payload and handed to the protocol client's handlers.
#include <cstdint>
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/Meta.h"
#include "protocol/Status.h"

namespace tenvik::protocol {

class SyncDL : public BaseNode {
 public:
  // Parses the payload `bytes`; what does not parse stays absent (not reported here).
  explicit SyncDL(const std::string& bytes);
  // A download holding one copy of `meta` and no status.
  explicit SyncDL(const Meta& meta);
  SyncDL(const SyncDL&) = delete;
  SyncDL& operator=(const SyncDL&) = delete;
  ~SyncDL() override;

  // The status, null when absent.
  const Status* status() const { return status_.get(); }
  uint64_t metaId() const { return pb_->meta_id(); }
  uint64_t serverId() const { return pb_->server_id(); }
  uint64_t nextKey() const { return pb_->next_key(); }
  uint64_t serverTime() const { return pb_->timestamp(); }
  bool isLast() const { return pb_->is_last(); }
  bool isRoam() const { return pb_->is_roam(); }
  const pb::JID& queue() const { return pb_->queue(); }
  int metaSize() const { return pb_->metas_size(); }
  // The meta at `index`, which must lie in [0, metaSize()).
  const pb::Meta& meta(int index) const { return pb_->metas(index); }
  // Hands the meta at `index` over to the one handler of this download, which builds its own
  // object of it: the meta is moved out (the download keeps an empty one at `index`), so a long
  // payload is not held by the download and by the handler's object at once.
  pb::Meta takeMeta(int index) const { return std::move(*pb_->mutable_metas(index)); }
  // The payload of the first meta; empty without metas.
  std::string payloadJson() const;
  // The meta bytes of the first meta; empty without metas or meta bytes.
  std::string metaJson() const;
  std::string serialize2String() const { return pb_->SerializeAsString(); }
  const pb::CommSyncDL& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::CommSyncDL> pb_;
  std::unique_ptr<Status> status_;
};

}  // namespace tenvik::protocol
