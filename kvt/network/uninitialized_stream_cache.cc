/*
 * Holds early frames per stream id until the stream takes them, is destroyed or waits too long.
 * The timer is started by the first frame kept and stopped by whichever path empties the map.
 */
#include "kvt/network/uninitialized_stream_cache.h"

#include <algorithm>

namespace quaro::kvt {

void UninitializedStreamCache::AddCache(time::Time now, const StreamFrame& frame) {
  auto [entry, inserted] = frames_.try_emplace(frame.stream_id());
  // Later frames do not extend the wait, which counts from the first.
  if (inserted) entry->second.first_time = now;
  entry->second.frames.push_back(frame);
  if (timer_ && timer_->IsIdle()) timer_->Update(kTimerPeriodMs, &UninitializedStreamCache::OnTimer, this);
}

std::vector<StreamFrame> UninitializedStreamCache::TakeCache(uint16_t id) {
  std::vector<StreamFrame> frames;
  const auto found = frames_.find(id);
  if (found == frames_.end()) return frames;
  frames = std::move(found->second.frames);
  frames_.erase(found);
  MaybeStopTimer();
  return frames;
}

void UninitializedStreamCache::OnIncomingStreamDestroyed(uint16_t id) {
  frames_.erase(id);
  MaybeStopTimer();
}

void UninitializedStreamCache::OnTimer() {
  const time::Time now = clock_->Now();
  // With an RTT of 100 ms an id expires after 5.1 s, noticed at the next tick.
  const time::Time::Delta limit = delegate_->LinkRtt() + kMaxWait;
  std::vector<uint16_t> expired;
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (now - it->second.first_time > limit) {
      expired.push_back(it->first);
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }
  MaybeStopTimer();
  if (expired.empty()) return;
  // The map's order is unspecified; sorting gives the delegate a stable one.
  std::sort(expired.begin(), expired.end());
  // The delegate may tear the session, and this cache with it, down.
  delegate_->OnUninitializedStreamExpired(expired);
}

void UninitializedStreamCache::MaybeStopTimer() {
  if (frames_.empty() && timer_ && !timer_->IsIdle()) timer_->Clear();
}

}  // namespace quaro::kvt
