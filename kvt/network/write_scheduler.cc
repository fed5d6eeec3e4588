/*
 * Maps a priority info type to a matching PriorityWriteScheduler that the caller then owns, with a
 * free function that forwards to the static one.
 */
#include "kvt/network/write_scheduler.h"

#include "kvt/network/priority_write_scheduler.h"

namespace quaro::kvt {

std::unique_ptr<WriteScheduler> WriteScheduler::Create(PriorityInfoType type) {
  switch (type) {
    case PriorityInfoType::kFairPacketsPriorityInfo:
      return std::make_unique<PriorityWriteScheduler<FairPacketsPriorityInfo>>();
    case PriorityInfoType::kFairBytesPriorityInfo:
      return std::make_unique<PriorityWriteScheduler<FairBytesPriorityInfo>>();
  }
  // Reached when |type| matches neither case.
  return nullptr;
}

std::unique_ptr<WriteScheduler> CreatePriorityWriteScheduler(PriorityInfoType type) {
  return WriteScheduler::Create(type);
}

}  // namespace quaro::kvt
