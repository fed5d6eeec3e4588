#include "protocol/SyncDL.h"

namespace tenvik::protocol {

SyncDL::SyncDL(const std::string& bytes) : pb_(std::make_unique<pb::CommSyncDL>()) {
  pb_->ParseFromString(bytes);
  if (pb_->has_status()) status_ = std::make_unique<Status>(pb_->status());
}

SyncDL::SyncDL(const Meta& meta) : pb_(std::make_unique<pb::CommSyncDL>()) {
  *pb_->add_metas() = meta.pb();
}

SyncDL::~SyncDL() = default;

std::string SyncDL::payloadJson() const {
  return pb_->metas_size() > 0 ? pb_->metas(0).payload() : std::string();
}

std::string SyncDL::metaJson() const {
  return pb_->metas_size() > 0 && pb_->metas(0).has_meta() ? pb_->metas(0).meta() : std::string();
}

std::string SyncDL::toString() {
  startObj();
  if (status_) {
    setProperty("status");
    setValue(status_->toString());
  }
  if (pb_->has_meta_id()) {
    setProperty("meta_id");
    setValue(static_cast<unsigned long long>(pb_->meta_id()));
  }
  if (pb_->has_server_id()) {
    setProperty("server_id");
    setValue(static_cast<unsigned long long>(pb_->server_id()));
  }
  if (pb_->metas_size() > 0) {
    setProperty("metas");
    startArray();
    for (const auto& meta : pb_->metas()) setValue(Meta(meta).toString());
    endArray();
  }
  if (pb_->has_next_key()) {
    setProperty("next_key");
    setValue(static_cast<unsigned long long>(pb_->next_key()));
  }
  if (pb_->has_queue()) {
    setProperty("queue");
    setValue(JID(pb_->queue()).full());
  }
  if (pb_->has_is_last()) {
    setProperty("is_last");
    setValue(pb_->is_last());
  }
  if (pb_->has_timestamp()) {
    setProperty("timestamp");
    setValue(static_cast<unsigned long long>(pb_->timestamp()));
  }
  if (pb_->has_is_roam()) {
    setProperty("is_roam");
    setValue(pb_->is_roam());
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
