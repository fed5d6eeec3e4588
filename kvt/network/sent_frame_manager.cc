/*
 * Keeps one record per tracked frame in a queue ordered by id, so a record's index is its id minus
 * the first id kept. Each acknowledgement or loss uses up one copy, and the record's state decides
 * whether the caller should report it. Records leave only from the front, which keeps the index
 * rule true.
 */
#include "kvt/network/sent_frame_manager.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;

namespace {

// The id with the valid bit that a connection context of |ctx| stands for.
PacketNumber IdFromContext(uint32_t ctx) { return PacketNumber(ctx); }

}  // namespace

uint32_t SentFrameManager::Track(Time now, uint8_t copies) {
  const PacketNumber id = next_id_;
  frame_infos_.push_back(FrameInfo{now, copies, kInFlight});
  if (!first_id_.IsInitialized()) first_id_ = id;
  ++next_id_;
  return id.value();
}

SentFrameManager::FrameInfo* SentFrameManager::GetFrameInfo(uint32_t id) {
  if (frame_infos_.empty() || !first_id_.IsInitialized()) return nullptr;
  const PacketNumber number = IdFromContext(id);
  if (number < first_id_) return nullptr;
  // With first id 7, id 9 finds record 2; ids outside the queue give null.
  const uint32_t offset = number - first_id_;
  if (offset >= frame_infos_.size()) return nullptr;
  return &frame_infos_[offset];
}

bool SentFrameManager::OnIdAcked(uint32_t id, Time now) {
  FrameInfo* info = GetFrameInfo(id);
  if (info == nullptr) {
    KVT_LOG_LIMITED(logging::kWarning) << "Did not found frame info for frame id " << id;
    return true;
  }
  if (info->copies > 0) --info->copies;
  // Read before MaybeUpdate, which may erase the record. An acknowledgement after a reported loss
  // still counts as the first.
  const bool first = info->state != kAcked;
  info->state = kAcked;
  MaybeUpdate(now);
  return first;
}

bool SentFrameManager::OnIdLost(uint32_t id, Time now) {
  FrameInfo* info = GetFrameInfo(id);
  if (info == nullptr) {
    KVT_LOG_LIMITED(logging::kWarning) << "Did not found frame info for frame id " << id;
    return true;
  }
  if (info->copies > 0) --info->copies;
  bool proceed = false;
  switch (strategy_) {
    case FrameManagerStrategy::kReportEveryLoss:
      proceed = true;
      break;
    case FrameManagerStrategy::kReportLastLoss:
      proceed = info->copies == 0;
      break;
  }
  // A frame already acknowledged or reported lost stays silent, so under either strategy its loss
  // is reported at most once.
  if (proceed && info->state == kInFlight) {
    info->state = kLost;
    MaybeUpdate(now);
    return true;
  }
  MaybeUpdate(now);
  return false;
}

void SentFrameManager::MaybeUpdate(Time now) {
  if (last_update_.IsInitialized() && now - last_update_ <= kCleanUpInterval) return;
  last_update_ = now;
  EraseFinishedFrames(now);
}

void SentFrameManager::EraseFinishedFrames(Time now) {
  while (!frame_infos_.empty()) {
    const FrameInfo& front = frame_infos_.front();
    // A front record with copies left blocks every finished one behind it, because removing from
    // the middle would break the index rule.
    if (front.copies > 0) {
      if (now - front.sent_time > kStaleFrameAge) {
        KVT_LOG_LIMITED(logging::kWarning)
            << "frame state error." << "frame id " << first_id_.value() << ",frame count "
            << static_cast<int>(front.copies) << ", frame state " << static_cast<int>(front.state) << ", interval "
            << (now - front.sent_time).ToMicroseconds();
      }
      return;
    }
    frame_infos_.pop_front();
    if (frame_infos_.empty()) {
      // Track sets the first id again from next_id_, which keeps counting.
      first_id_ = PacketNumber();
    } else {
      ++first_id_;
    }
  }
}

}  // namespace quaro::kvt
