#include "kvt/network/stream_id_manager.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

StreamIdManager::StreamIdManager(Perspective perspective)
    : largest_stream_id_(perspective == Perspective::kClient ? 2 : 1) {
  available_.emplace_back(largest_stream_id_, time::Time::Zero());
}

bool StreamIdManager::GetAvailableStreamId(uint16_t* id, time::Time now) {
  MaybeExpandMaxStreamId(now);
  if (available_.empty()) {
    KVT_LOG(logging::kWarning) << "no available outgoing stream to create, "
                               << "max stream id: " << largest_stream_id_ << " available stream id count: " << 0;
    return false;
  }
  *id = available_.front().first;
  available_.pop_front();
  return true;
}

void StreamIdManager::OnStreamIdRetired(uint16_t id, time::Time now) { available_.emplace_back(id, now); }

void StreamIdManager::MaybeExpandMaxStreamId(time::Time now) {
  if (!available_.empty()) {
    const time::Time retired = available_.front().second;
    if (retired == time::Time::Zero() || now - retired >= kRetiredIdRest) return;
  }
  DoExpandMaxStreamId(kExpandStep);
}

void StreamIdManager::DoExpandMaxStreamId(uint16_t count) {
  if (largest_stream_id_ >= kMaxStreamId) {
    KVT_LOG(logging::kWarning) << "Fail to expand because created stream too much: "
                               << "max stream id: " << largest_stream_id_
                               << " available stream id count: " << available_.size();
    return;
  }
  const int room = kMaxIdsPerSide - (largest_stream_id_ + 1) / 2;
  const int n = std::min<int>(count, room);
  // Pushed in reverse so that the smallest new id ends up first, ahead of the recycled ones.
  for (int i = n; i >= 1; --i) {
    available_.emplace_front(static_cast<uint16_t>(largest_stream_id_ + 2 * i), time::Time::Zero());
  }
  largest_stream_id_ = static_cast<uint16_t>(largest_stream_id_ + 2 * n);
}

}  // namespace quaro::kvt
