#include "protocol/SyncUL.h"

#include "protocol/RoamConfig.h"

namespace tenvik::protocol {

SyncUL::SyncUL(const Meta& meta) : pb_(std::make_unique<pb::CommSyncUL>()) {
  *pb_->mutable_meta() = meta.pb();
}

SyncUL::SyncUL(const JID& queue, uint64_t key) : pb_(std::make_unique<pb::CommSyncUL>()) {
  *pb_->mutable_queue() = queue.pb();
  if (key != 0) pb_->set_key(key);
}

SyncUL::SyncUL(const Meta& meta, const JID& queue, uint64_t key, uint64_t lastFullRoamKey,
               bool isPositive, uint64_t pullNumber)
    : pb_(std::make_unique<pb::CommSyncUL>()) {
  auto* config = pb_->mutable_roam_config();
  config->set_is_positive(isPositive);
  config->set_pull_number(pullNumber);
  pb_->set_is_roam(true);
  *pb_->mutable_meta() = meta.pb();
  *pb_->mutable_queue() = queue.pb();
  if (key != 0) pb_->set_key(key);
  if (lastFullRoamKey != 0) pb_->set_last_full_roam_key(lastFullRoamKey);
}

SyncUL::~SyncUL() = default;

std::string SyncUL::toString() {
  startObj();
  if (pb_->has_meta()) {
    setProperty("meta");
    setValue(Meta(pb_->meta()).toString());
  }
  if (pb_->has_key()) {
    setProperty("key");
    setValue(static_cast<unsigned long long>(pb_->key()));
  }
  if (pb_->has_queue()) {
    setProperty("queue");
    setValue(JID(pb_->queue()).full());
  }
  if (pb_->has_is_roam()) {
    setProperty("is_roam");
    setValue(pb_->is_roam());
  }
  if (pb_->has_last_full_roam_key()) {
    setProperty("last_full_roam_key");
    setValue(static_cast<unsigned long long>(pb_->last_full_roam_key()));
  }
  if (pb_->has_roam_config()) {
    setProperty("roam_config");
    setValue(RoamConfig(pb_->roam_config()).toString());
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
