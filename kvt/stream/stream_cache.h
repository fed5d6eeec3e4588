// The sending side's record of a stream's frames: every frame a writer queued, indexed by its
// stream sequence number, from queuing until it is acknowledged, has used up its retries or has
// expired, together with the order in which frames are to be written. Used by the simple and
// the forward-error-correction writers.
#pragma once

#include <cstdint>

#include "kvt/base/circular_deque.h"
#include "kvt/base/clock.h"
#include "kvt/stream/arena_scoped_ptr.h"
#include "kvt/stream/cached_frame.h"
#include "kvt/stream/sending_queue.h"
#include "kvt/stream/stream_cache_visitor.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class StreamCachePeer;
}  // namespace test

class StreamCache {
 public:
  static constexpr uint32_t kMaxAdvance = 8096;
  static constexpr uint32_t kMaxBufferSizeLimit = 16777216;
  static constexpr uint32_t kMaxQueueingBytesWatermark = 2000000000;
  static constexpr time::Time::Delta kDefaultExpiration = time::Time::Delta::FromSeconds(6);

  // A cache of frames numbered modulo |sequence_mask| + 1, reporting queue changes to |visitor|
  // (may be null) and ordering writes by a queue of |queue_type|.
  StreamCache(const Clock* clock, uint32_t sequence_mask, StreamCacheVisitor* visitor, SendingQueueType queue_type);
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;
  ~StreamCache();

  // Takes |frame| at |now| (into the sending queue when |push|); returns its entry, or null when
  // it would exceed the buffer limit, duplicates an entry, or lies outside the window (an
  // unreliable cache then starts over after 2 s or 128 refusals in a row).
  CachedFrame* AddFrame(time::Time now, CachedFrame frame, bool push);
  // The entry of |sequence|, null when it is not in the cache.
  CachedFrame* GetFrame(uint32_t sequence);

  // The first queued frame still to be written, skipping (and unqueuing) gone or acknowledged
  // ones; null when there is none.
  CachedFrame* GetFirstSendingFrame();
  // Stores the sequence of the first queued frame in |sequence|; false when there is none.
  bool GetFirstSendingFrameIndex(uint32_t* sequence);
  // Stores the priority of the first queued frame in |priority|; false when there is none.
  bool GetFirstSendingFramePriority(Priority* priority);
  // Removes the front of the sending queue and returns its entry; with nothing queued, one shared
  // placeholder frame that holds nothing.
  CachedFrame* PopFirstSendingFrame();
  // Queues |entry| (or the entry of |sequence|) for writing.
  void PushIntoSendingQueue(CachedFrame* entry);
  void PushIntoSendingQueue(uint32_t sequence);

  // Counts one send of |entry|; true when it was its first.
  bool MarkAsFirstSentInFrame(CachedFrame* entry);
  // Counts one send of |sequence|; true when it was its first (false without entry).
  bool MarkAsFirstSent(uint32_t sequence);
  // Marks a sent |sequence| acknowledged at |now| and releases its payload; false when it holds
  // no data, was not sent or was acknowledged before.
  bool MarkAsAcked(uint32_t sequence, time::Time now);
  // Counts a loss of |sequence| at |now|; true (queued again when |push|) while it may be resent.
  bool MarkAsLost(uint32_t sequence, time::Time now, bool push);
  // True when |sequence| is cached, neither acknowledged nor queued, and may still be resent.
  bool CheckLost(uint32_t sequence);
  // Counts one loss report of |sequence|; true when every send of it has been reported lost.
  bool IncreaseLostTimes(uint32_t sequence);
  // True when |sequence| is cached and will not have expired |delta| (at most half the
  // expiration) after |now|.
  bool CheckFrameExistAndNotExpired(uint32_t sequence, time::Time now, time::Time::Delta delta);
  // The oldest sent, unacknowledged, unexpired frame of at most |max_size| payload bytes not yet
  // lent to a padding packet, marked as lent; null when there is none.
  CachedFrame* GetPaddingFrame(time::Time now, uint32_t max_size);
  // Drops the oldest entries while they are acknowledged, out of retries or expired at |now|.
  void EraseUselessFrames(time::Time now);

  // Sets the buffer limit in bytes (0: none; at most 16777216).
  void SetMaxBufferSize(uint32_t size);
  // Removes every entry and empties the sending queue; the next frame starts a new window.
  void Clear();
  // Empties the sending queue.
  void ClearSendingQueue();

  void set_expiration(time::Time::Delta expiration) { expiration_ = expiration; }
  time::Time::Delta expiration() const { return expiration_; }
  void set_max_retry_times(uint8_t times) { max_retry_times_ = times; }
  uint8_t max_retry_times() const { return max_retry_times_; }
  // Sets the change of queued bytes below which reports wait (at most 2000000000).
  void set_queueing_bytes_watermark(uint32_t bytes);
  // True once the cache has taken a frame since its creation or its last Clear.
  bool initialized() const { return initialized_; }
  uint32_t max_buffer_size() const { return max_buffer_size_; }
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  // The bytes waiting in the sending queue.
  uint64_t queueing_bytes() const { return sending_queue_ ? sending_queue_->queueing_bytes() : 0; }
  // The number of entries, placeholders and acknowledged ones included.
  size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  uint32_t first_sequence() const { return first_sequence_; }
  uint32_t sequence_mask() const { return sequence_mask_; }

 private:
  friend class test::StreamCachePeer;

  CachedFrame* Initialize(time::Time now, CachedFrame frame, bool push);
  CachedFrame* AddOutOrderedFrame(time::Time now, CachedFrame frame, bool push);
  CachedFrame* AddAdvancedFrame(time::Time now, CachedFrame frame, bool push);
  bool IsExpired(const CachedFrame& entry, time::Time now) const;
  // How far |to| lies after |from|, modulo the sequence space.
  uint32_t Distance(uint32_t from, uint32_t to) const { return (to - from) & sequence_mask_; }
  void MaybeReportQueueingBytes();

  // Ordered by size, so that a cache fits the arena its simple writer keeps it in.
  const Clock* clock_;
  StreamCacheVisitor* visitor_;
  time::Time last_add_time_;
  time::Time last_success_time_;
  time::Time::Delta expiration_ = kDefaultExpiration;
  uint64_t buffered_bytes_ = 0;
  CircularDeque<CachedFrame> frames_;
  time::Time last_report_time_;
  uint32_t sequence_mask_;
  uint32_t dropped_streak_count_ = 0;
  uint32_t first_sequence_ = 0;
  uint32_t max_buffer_size_ = 0;
  uint32_t last_reported_queueing_bytes_ = 0;
  uint32_t queueing_bytes_watermark_ = 0;
  bool initialized_ = false;
  uint8_t max_retry_times_ = CachedFrame::kUnlimitedRetries;
  SendingQueue::Arena arena_;
  // Declared after its arena so that it is destroyed first.
  ArenaScopedPtr<SendingQueue> sending_queue_;
};

}  // namespace quaro::kvt
