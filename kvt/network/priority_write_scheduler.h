// The write scheduler with nine strict priority levels; the level kind decides the order among
// the ready streams of one level: FairPacketsPriorityInfo serves them first in, first out (one
// turn per pop), FairBytesPriorityInfo serves the one credited with the fewest bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvt/base/circular_deque.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/network/write_scheduler.h"

namespace quaro::kvt {

// What the scheduler keeps of one registered stream.
struct StreamInfo {
  uint8_t priority = 0;
  bool ready = false;
  uint16_t stream_id = 0;
  // Bytes reported through MarkStreamReady, lifted by the fair-bytes level.
  uint64_t bytes = 0;
};

// One level served first in, first out.
class FairPacketsPriorityInfo {
 public:
  // Removes |info|; false when it was not queued here.
  bool Erase(StreamInfo* info) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == info) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool Empty() const { return queue_.empty(); }
  void PushBack(StreamInfo* info) { queue_.push_back(info); }
  void PushFront(StreamInfo* info) { queue_.push_front(info); }
  StreamInfo* Front() const { return queue_.front(); }
  void PopFront() { queue_.pop_front(); }
  void Clear() { queue_.clear(); }

 private:
  CircularDeque<StreamInfo*> queue_;
};

// One level served by the fewest bytes credited; equal counts keep their insertion order.
class FairBytesPriorityInfo {
 public:
  // How far an idle stream's count may lag behind the largest count served.
  static constexpr uint64_t kMaxLag = 1400;

  bool Erase(StreamInfo* info) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->second == info) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool Empty() const { return queue_.empty(); }
  void PushBack(StreamInfo* info) { queue_.emplace(info->bytes, info); }
  void PushFront(StreamInfo* info) { PushBack(info); }
  StreamInfo* Front() const { return queue_.begin()->second; }
  // Takes the front stream, lifting a count that lags far behind the others first.
  void PopFront() {
    StreamInfo* info = queue_.begin()->second;
    queue_.erase(queue_.begin());
    if (largest_bytes_ > kMaxLag && info->bytes < largest_bytes_ - kMaxLag) info->bytes = largest_bytes_ - kMaxLag;
    if (info->bytes > largest_bytes_) largest_bytes_ = info->bytes;
  }
  void Clear() { queue_.clear(); }

  uint64_t largest_bytes() const { return largest_bytes_; }

 private:
  std::multimap<uint64_t, StreamInfo*> queue_;
  uint64_t largest_bytes_ = kMaxLag;
};

template <typename PriorityInfo>
class PriorityWriteScheduler : public WriteScheduler {
 public:
  static constexpr uint8_t kLevels = 9;
  static constexpr uint8_t kLeastUrgent = kLevels - 1;

  PriorityWriteScheduler() { streams_.max_load_factor(1.0f); }

  void RegisterStream(uint16_t stream_id, uint8_t priority) override {
    if (streams_.count(stream_id) != 0) {
      KVT_LOG(logging::kFatal) << "Stream " << stream_id << " already registered";
      return;
    }
    StreamInfo info;
    info.priority = Clamp(priority);
    info.stream_id = stream_id;
    streams_.emplace(stream_id, info);
  }

  void UnregisterStream(uint16_t stream_id) override {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    if (it->second.ready) LeaveLevel(&it->second);
    streams_.erase(it);
  }

  void UpdateStreamPriority(uint16_t stream_id, uint8_t priority) override {
    StreamInfo* info = Find(stream_id);
    priority = Clamp(priority);
    if (info == nullptr || info->priority == priority) return;
    if (info->ready) {
      LeaveLevel(info);
      levels_[priority].PushBack(info);
      ++num_ready_;
      // Still ready: a later MarkStreamReady must not queue it twice, nor UnregisterStream leave
      // it behind in its new level.
      info->ready = true;
    }
    info->priority = priority;
  }

  uint16_t PopNextReadyStream() override { return PopNextReadyStreamAndPriority().first; }

  std::pair<uint16_t, uint8_t> PopNextReadyStreamAndPriority() override {
    for (uint8_t level = 0; level < kLevels; ++level) {
      PriorityInfo& info = levels_[level];
      if (info.Empty()) continue;
      StreamInfo* front = info.Front();
      info.PopFront();
      front->ready = false;
      if (num_ready_ > 0) --num_ready_;
      return {front->stream_id, front->priority};
    }
    KVT_LOG(logging::kFatal) << "No ready streams available";
    return {0, kLeastUrgent};
  }

  void MarkStreamReady(uint16_t stream_id, uint64_t bytes, bool add_to_front) override {
    StreamInfo* info = Find(stream_id);
    if (info == nullptr) {
      KVT_LOG(logging::kFatal) << "Stream " << stream_id << " not registered";
      return;
    }
    info->bytes += bytes;
    if (info->ready) return;
    if (add_to_front) {
      levels_[info->priority].PushFront(info);
    } else {
      levels_[info->priority].PushBack(info);
    }
    ++num_ready_;
    info->ready = true;
  }

  void MarkStreamNotReady(uint16_t stream_id) override {
    StreamInfo* info = Find(stream_id);
    if (info == nullptr) {
      KVT_LOG(logging::kFatal) << "Stream " << stream_id << " not registered";
      return;
    }
    if (info->ready) LeaveLevel(info);
  }

  bool StreamRegistered(uint16_t stream_id) const override { return streams_.count(stream_id) != 0; }

  uint8_t GetStreamPriority(uint16_t stream_id) const override {
    const StreamInfo* info = Find(stream_id);
    return info == nullptr ? kLeastUrgent : info->priority;
  }

  bool ShouldYield(uint16_t stream_id) const override {
    const StreamInfo* info = Find(stream_id);
    if (info == nullptr) {
      KVT_LOG(logging::kFatal) << "Stream " << stream_id << " not registered";
      return false;
    }
    for (uint8_t level = 0; level < info->priority; ++level) {
      if (!levels_[level].Empty()) return true;
    }
    const PriorityInfo& own = levels_[info->priority];
    return !own.Empty() && own.Front() != info;
  }

  bool HasReadyStreams() const override { return num_ready_ > 0; }
  uint64_t NumReadyStreams() const override { return num_ready_; }

  bool IsStreamReady(uint16_t stream_id) const override {
    const StreamInfo* info = Find(stream_id);
    return info != nullptr && info->ready;
  }

  uint64_t NumRegisteredStreams() const override { return streams_.size(); }

  std::string DebugString() const override {
    std::ostringstream out;
    out << "PriorityWriteScheduler {num_streams=" << streams_.size() << " num_ready_streams=" << num_ready_ << "}";
    return out.str();
  }

  std::vector<uint16_t> GetStreamsSortedByPriority() const override {
    std::array<std::vector<uint16_t>, kLevels> by_level;
    for (const auto& [id, info] : streams_) by_level[info.priority].push_back(id);
    std::vector<uint16_t> ids;
    ids.reserve(streams_.size());
    for (const auto& level : by_level) ids.insert(ids.end(), level.begin(), level.end());
    return ids;
  }

  void Clear() override {
    num_ready_ = 0;
    streams_.clear();
    for (PriorityInfo& level : levels_) level.Clear();
  }

  const PriorityInfo& level(uint8_t priority) const { return levels_[priority]; }

 private:
  static uint8_t Clamp(uint8_t priority) { return priority > kLeastUrgent ? kLeastUrgent : priority; }

  StreamInfo* Find(uint16_t stream_id) {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  const StreamInfo* Find(uint16_t stream_id) const {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  // Takes a ready |info| out of its level and makes it not ready.
  void LeaveLevel(StreamInfo* info) {
    if (levels_[info->priority].Erase(info) && num_ready_ > 0) --num_ready_;
    info->ready = false;
  }

  uint64_t num_ready_ = 0;
  std::array<PriorityInfo, kLevels> levels_;
  std::unordered_map<uint16_t, StreamInfo> streams_;
};

}  // namespace quaro::kvt
