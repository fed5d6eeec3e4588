/*
 * Keeps a stream's frames in a contiguous window of sequence numbers until they are acknowledged,
 * expired or out of retries. A new frame starts the window, fills a gap in it, extends it or is
 * refused, and can also go into a sending queue that holds sequences rather than entries. The
 * sender looks at the front of that queue, pops it and marks the entry sent; a later
 * acknowledgement releases the payload, while a loss may queue the entry again. Entries leave the
 * window only from its front, so queued sequences can outlive them and are weeded out when the
 * queue is read.
 */
#include "kvt/stream/stream_cache.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

constexpr Delta kCacheResyncAfter = Delta::FromSeconds(2);
// The streak is tested before it is incremented, so 128 frames in a row are dropped and the next
// one resets the cache.
constexpr uint32_t kCacheMaxDroppedStreak = 128;
constexpr Delta kQueueingBytesReportInterval = Delta::FromMilliseconds(200);

}  // namespace

// The report clock starts at construction, so a change within the watermark is not reported during
// the first 200 ms.
StreamCache::StreamCache(const Clock* clock, uint32_t sequence_mask, StreamCacheVisitor* visitor,
                         SendingQueueType queue_type)
    : clock_(clock),
      visitor_(visitor),
      last_report_time_(clock->Now()),
      sequence_mask_(sequence_mask),
      sending_queue_(CreateSendingQueue(queue_type, &arena_)) {}

StreamCache::~StreamCache() = default;

// An uninitialized now means no time check. The comparison is strict: a frame stamped at 100 ms
// with a 50 ms expiration is still live at 150 ms.
bool StreamCache::IsExpired(const CachedFrame& entry, Time now) const {
  return !expiration_.IsInfinite() && now.IsInitialized() && entry.time + expiration_ < now;
}

// Returns the stored entry, or null when the frame is refused. Expired frames at the front go
// first, so their bytes don't count against the size limit. With a limit of 1000 and 900 bytes
// held, a frame of 100 fits and one of 101 is refused.
CachedFrame* StreamCache::AddFrame(Time now, CachedFrame frame, bool push) {
  if (!frames_.empty() && IsExpired(frames_.front(), now)) EraseUselessFrames(now);
  if (max_buffer_size_ != 0 && buffered_bytes_ + frame.data_length > max_buffer_size_) {
    KVT_LOG(2) << "Cache failed: add new frame will exceed max buffer size";
    return nullptr;
  }
  last_add_time_ = now;
  if (!initialized_) return Initialize(now, std::move(frame), push);

  const uint32_t size = static_cast<uint32_t>(frames_.size());
  // One past the last held sequence, wrapped by the mask. With a 16-bit mask, a first sequence of
  // 65534 and four entries, this is 2: sequence 1 falls inside the window and 2 extends it.
  const uint32_t end = (first_sequence_ + size) & sequence_mask_;
  if (Distance(first_sequence_, frame.sequence) < size) return AddOutOrderedFrame(now, std::move(frame), push);
  if (Distance(end, frame.sequence) < kMaxAdvance) return AddAdvancedFrame(now, std::move(frame), push);

  // Outside the window. A reliable cache never gives up what it holds.
  if (max_retry_times_ == CachedFrame::kUnlimitedRetries) return nullptr;
  // Isolated strays are dropped, but a long silence or a long streak suggests that the numbering
  // has moved on, so the window restarts at this frame.
  if (now - last_success_time_ <= kCacheResyncAfter && dropped_streak_count_ < kCacheMaxDroppedStreak) {
    ++dropped_streak_count_;
    return nullptr;
  }
  KVT_LOG(2) << "Lost too much, reset cache, last_success_time_: " << last_success_time_
             << ", now: " << now.ToMilliseconds() << ", dropped_streak_count_: " << dropped_streak_count_;
  Clear();
  return Initialize(now, std::move(frame), push);
}

CachedFrame* StreamCache::Initialize(Time now, CachedFrame frame, bool push) {
  initialized_ = true;
  first_sequence_ = frame.sequence & sequence_mask_;
  buffered_bytes_ += frame.data_length;
  frame.retransmissions = 0;
  frame.sends = 0;
  frame.losses = 0;
  // Only the caller's push and send-once flags survive; state bits such as sent or acked must not
  // carry over into a new entry.
  frame.flags = static_cast<uint8_t>((frame.flags & (CachedFrame::kPush | CachedFrame::kSendOnce)) |
                                     CachedFrame::kHoldsData);
  frame.time = now;
  CachedFrame* entry = &frames_.emplace_back(std::move(frame));
  if (push) PushIntoSendingQueue(entry);
  last_success_time_ = now;
  dropped_streak_count_ = 0;
  return entry;
}

// Fills a placeholder left by a jump in sequence. A duplicate returns null, yet still counts as
// success for the resync check because its sequence was in the window.
CachedFrame* StreamCache::AddOutOrderedFrame(Time now, CachedFrame frame, bool push) {
  last_success_time_ = now;
  dropped_streak_count_ = 0;
  CachedFrame& entry = frames_[Distance(first_sequence_, frame.sequence)];
  if (entry.holds_data()) return nullptr;
  // Read before the frame is moved from.
  const uint16_t length = frame.data_length;
  entry.Initialize(std::move(frame), Time());
  buffered_bytes_ += length;
  if (push) PushIntoSendingQueue(&entry);
  return &entry;
}

CachedFrame* StreamCache::AddAdvancedFrame(Time now, CachedFrame frame, bool push) {
  last_success_time_ = now;
  dropped_streak_count_ = 0;
  const uint32_t index = Distance(first_sequence_, frame.sequence);
  // Gaps get empty placeholders so that an entry's index stays equal to its distance from the
  // first sequence. If the window holds 10 and 11 and frame 14 arrives, placeholders 12 and 13 are
  // added first.
  while (frames_.size() < index) {
    CachedFrame placeholder;
    placeholder.sequence = (first_sequence_ + static_cast<uint32_t>(frames_.size())) & sequence_mask_;
    placeholder.time = now;
    frames_.push_back(std::move(placeholder));
  }
  CachedFrame& entry = frames_.emplace_back();
  entry.Initialize(std::move(frame), now);
  buffered_bytes_ += entry.data_length;
  if (push) PushIntoSendingQueue(&entry);
  return &entry;
}

// Null outside the window. A placeholder is returned like any other entry, so callers that need
// data must check holds_data().
CachedFrame* StreamCache::GetFrame(uint32_t sequence) {
  const uint32_t index = Distance(first_sequence_, sequence);
  if (index >= frames_.size()) return nullptr;
  return &frames_[index];
}

// Discards queued sequences that were acknowledged or have left the window, until a sendable one
// is in front. This makes the lookup change the queue.
bool StreamCache::GetFirstSendingFrameIndex(uint32_t* sequence) {
  while (sending_queue_ && !sending_queue_->Empty() && !frames_.empty()) {
    const uint32_t front = sending_queue_->Front();
    CachedFrame* entry = GetFrame(front);
    if (entry != nullptr && !entry->acked()) {
      if (sequence != nullptr) *sequence = front;
      return true;
    }
    if (entry != nullptr) entry->ClearFlag(CachedFrame::kInSendingQueue);
    sending_queue_->Pop();
    MaybeReportQueueingBytes();
  }
  return false;
}

CachedFrame* StreamCache::GetFirstSendingFrame() {
  uint32_t sequence = 0;
  return GetFirstSendingFrameIndex(&sequence) ? GetFrame(sequence) : nullptr;
}

bool StreamCache::GetFirstSendingFramePriority(Priority* priority) {
  CachedFrame* entry = GetFirstSendingFrame();
  if (entry == nullptr) return false;
  if (priority != nullptr) *priority = entry->priority;
  return true;
}

// With nothing to send it returns a shared empty frame, which callers must not modify; it returns
// null when the front sequence has already left the window.
CachedFrame* StreamCache::PopFirstSendingFrame() {
  static CachedFrame& empty_frame = *new CachedFrame;  // never destroyed: a send may run at process exit
  if (!sending_queue_ || sending_queue_->Empty() || frames_.empty()) return &empty_frame;
  CachedFrame* entry = GetFrame(sending_queue_->Front());
  if (entry != nullptr) entry->ClearFlag(CachedFrame::kInSendingQueue);
  sending_queue_->Pop();
  MaybeReportQueueingBytes();
  return entry;
}

void StreamCache::PushIntoSendingQueue(CachedFrame* entry) {
  if (entry == nullptr || !sending_queue_) return;
  sending_queue_->Push(entry->sequence,
                       static_cast<uint16_t>(std::min<uint32_t>(entry->payload.Total(), UINT16_MAX)),
                       entry->retransmissions != 0, entry->priority);
  entry->SetFlag(CachedFrame::kInSendingQueue);
  MaybeReportQueueingBytes();
}

void StreamCache::PushIntoSendingQueue(uint32_t sequence) { PushIntoSendingQueue(GetFrame(sequence)); }

// Runs only when the queue changes. With a watermark of 1000 and 5000 bytes last reported, 5800
// waits for the 200 ms interval, while 6100 is reported at once as +1100.
void StreamCache::MaybeReportQueueingBytes() {
  if (visitor_ == nullptr) return;
  const uint64_t queued = queueing_bytes();
  const int64_t delta = static_cast<int64_t>(queued) - static_cast<int64_t>(last_reported_queueing_bytes_);
  const Time now = clock_->Now();
  if (static_cast<uint64_t>(std::llabs(delta)) > queueing_bytes_watermark_ ||
      now - last_report_time_ > kQueueingBytesReportInterval) {
    last_reported_queueing_bytes_ = static_cast<uint32_t>(std::min<uint64_t>(queued, UINT32_MAX));
    last_report_time_ = now;
    visitor_->OnQueueingBytesUpdated(delta);
  }
}

bool StreamCache::MarkAsFirstSentInFrame(CachedFrame* entry) {
  if (entry == nullptr) return false;
  CachedFrame::Increment(&entry->sends);
  const bool first = !entry->sent();
  entry->SetFlag(CachedFrame::kSent);
  return first;
}

bool StreamCache::MarkAsFirstSent(uint32_t sequence) { return MarkAsFirstSentInFrame(GetFrame(sequence)); }

// False for placeholders, unsent frames and repeated acknowledgements. The payload is released at
// once, but the bytes stay counted until the entry reaches the front and is erased.
bool StreamCache::MarkAsAcked(uint32_t sequence, Time now) {
  CachedFrame* entry = GetFrame(sequence);
  if (entry == nullptr || !entry->holds_data() || !entry->sent() || entry->acked()) return false;
  entry->SetFlag(CachedFrame::kAcked);
  entry->payload.Reset();
  if (sequence == first_sequence_) EraseUselessFrames(now);
  return true;
}

// True when the frame may be retried. An entry already queued is left alone, so one loss can't
// queue it twice.
bool StreamCache::MarkAsLost(uint32_t sequence, Time now, bool push) {
  CachedFrame* entry = GetFrame(sequence);
  if (entry == nullptr || entry->acked() || entry->in_sending_queue()) return false;
  if (!entry->IsRetryEnough(max_retry_times_) && !IsExpired(*entry, now)) {
    CachedFrame::Increment(&entry->retransmissions);
    if (push) PushIntoSendingQueue(entry);
    return true;
  }
  if (sequence == first_sequence_) EraseUselessFrames(now);
  return false;
}

bool StreamCache::CheckLost(uint32_t sequence) {
  CachedFrame* entry = GetFrame(sequence);
  return entry != nullptr && !entry->acked() && !entry->in_sending_queue() &&
         !entry->IsRetryEnough(max_retry_times_);
}

// True once every counted send is lost: after two sends, the first loss returns false and the
// second true.
bool StreamCache::IncreaseLostTimes(uint32_t sequence) {
  CachedFrame* entry = GetFrame(sequence);
  if (entry == nullptr) return false;
  CachedFrame::Increment(&entry->losses);
  return entry->losses >= entry->sends;
}

// Asks whether the frame will still be live delta from now, looking ahead at most half the
// expiration. With a 100 ms expiration and a delta of 80 ms, a frame stamped at 0 passes up to 50
// ms.
bool StreamCache::CheckFrameExistAndNotExpired(uint32_t sequence, Time now, Delta delta) {
  CachedFrame* entry = GetFrame(sequence);
  if (entry == nullptr) return false;
  if (expiration_.IsInfinite()) return true;
  // Half the expiration, rounded half up to a whole microsecond.
  const Delta half = Delta::FromMicroseconds(expiration_.ToMicroseconds() / 2 + expiration_.ToMicroseconds() % 2);
  const Time horizon = now + std::min(delta, half);
  return !horizon.IsInitialized() || entry->time + expiration_ >= horizon;
}

CachedFrame* StreamCache::GetPaddingFrame(Time now, uint32_t max_size) {
  for (CachedFrame& entry : frames_) {
    if (!entry.holds_data() || !entry.sent() || entry.acked() || entry.HasFlag(CachedFrame::kUsedForPadding) ||
        entry.IsRetryEnough(max_retry_times_) || IsExpired(entry, now) || entry.payload.Total() > max_size) {
      continue;
    }
    // Keeps later calls from lending the same entry again.
    entry.SetFlag(CachedFrame::kUsedForPadding);
    return &entry;
  }
  return nullptr;
}

// Stops at the first entry still needed. If 10, 11 and 12 are held and 11 is acknowledged first,
// it stays until 10 is acknowledged; then both go and the window starts at 12.
void StreamCache::EraseUselessFrames(Time now) {
  while (!frames_.empty()) {
    const CachedFrame& oldest = frames_.front();
    if (!oldest.acked() && !oldest.IsRetryEnough(max_retry_times_) && !IsExpired(oldest, now)) break;
    if (oldest.holds_data()) buffered_bytes_ -= std::min<uint64_t>(buffered_bytes_, oldest.data_length);
    frames_.pop_front();
    first_sequence_ = (first_sequence_ + 1) & sequence_mask_;
  }
}

// Zero means no limit.
void StreamCache::SetMaxBufferSize(uint32_t size) { max_buffer_size_ = std::min(size, kMaxBufferSizeLimit); }

void StreamCache::set_queueing_bytes_watermark(uint32_t bytes) {
  queueing_bytes_watermark_ = std::min(bytes, kMaxQueueingBytesWatermark);
}

void StreamCache::Clear() {
  last_success_time_ = last_add_time_;
  initialized_ = false;
  dropped_streak_count_ = 0;
  first_sequence_ = 0;
  buffered_bytes_ = 0;
  frames_.clear();
  // The old sequences must go too, or they could match unrelated frames in the next window.
  ClearSendingQueue();
}

void StreamCache::ClearSendingQueue() {
  if (!sending_queue_) return;
  sending_queue_->Clear();
  MaybeReportQueueingBytes();
}

}  // namespace quaro::kvt
