// The writer of writer type 1, for stream type 4: instead of computing repair data it repeats
// frames. It keeps a window of the most recent frames and hands the session all of the window's
// unacknowledged frames as one group each time it writes; after each group the oldest frames
// slide out, so each frame travels in about unique / (unique - redundancy) groups. A frame that
// has left the window and is then reported lost is resent like any retransmission. Until the
// stream's first acknowledgement an inner simple writer sharing the cache does the writing, so
// that the stream header reaches the peer the ordinary way.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "kvt/base/clock.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/flow_controller.h"
#include "kvt/stream/simple_stream_writer.h"
#include "kvt/stream/stream_base_visitor.h"
#include "kvt/stream/stream_cache.h"
#include "kvt/stream/stream_cache_visitor.h"
#include "kvt/stream/stream_writer_interface.h"
#include "kvt/stream/stream_writer_visitor.h"
#include "transport/base/timer.h"

namespace quaro::kvt {

class StreamBase;

class InterleaveStreamWriter : public StreamWriterInterface, public StreamCacheVisitor {
 public:
  static constexpr uint32_t kTimerPeriodMs = 10;
  static constexpr time::Time::Delta kDefaultInterleaveWait = time::Time::Delta::FromMilliseconds(50);

  // The window of recent frames.
  class QueueHelper {
   public:
    struct FrameItem {
      uint32_t sequence = 0;
      bool retransmission = false;
      bool acked = false;
      StreamFrame frame;
      std::multiset<Priority>::iterator priority;
    };
    using List = std::list<FrameItem>;

    QueueHelper(uint16_t stream_id, uint16_t packet_mark) : stream_id_(stream_id), packet_mark_(packet_mark) {}
    QueueHelper(const QueueHelper&) = delete;
    QueueHelper& operator=(const QueueHelper&) = delete;

    // Sets the window length |unique| and the overlap |redundancy| (below |unique|); true when
    // either changed.
    bool SetFecParams(uint8_t unique, uint8_t redundancy);
    // Appends a window copy of the cached |entry|.
    void InsertFrame(const CachedFrame& entry);
    // Marks the window copy of |sequence| acknowledged.
    void MarkAsAcked(uint32_t sequence);
    // True when |sequence| is not in the window.
    bool CheckLost(uint32_t sequence) const { return index_.find(sequence) == index_.end(); }
    // Drops the oldest hop frames (as many as there are).
    void PopHop();
    void Clear();
    // The window's unacknowledged frames in order.
    std::vector<const StreamFrame*> ComposeFrameList() const;
    // The smallest priority of an unacknowledged frame; only on a non-empty multiset.
    Priority min_priority() const { return *priorities_.begin(); }
    bool newest_has_push() const { return !list_.empty() && list_.back().frame.push(); }

    List& items() { return list_; }
    uint64_t frame_count() const { return frame_count_; }
    uint64_t window_bytes() const { return window_bytes_; }
    double ratio() const { return ratio_; }
    uint8_t unique() const { return unique_; }
    uint8_t redundancy() const { return redundancy_; }

   private:
    void SetAcked(FrameItem* item);
    void Destroy(List::iterator item);

    std::multiset<Priority> priorities_;
    std::unordered_map<uint32_t, List::iterator> index_;
    List list_;
    uint64_t frame_count_ = 0;
    uint64_t window_bytes_ = 0;
    double ratio_ = 1.0;
    uint16_t stream_id_;
    uint16_t packet_mark_;
    uint8_t unique_ = 1;
    uint8_t redundancy_ = 0;
    uint8_t hop_ = 1;
  };

  // Writes the frames of |stream| to the session |visitor|, within |flow_controller| (may be
  // null), reporting to |writer_visitor|; |packet_mark| goes into every frame's packet options.
  InterleaveStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, FlowController* flow_controller,
                         const Clock* clock, StreamStatsVisitor* stats_visitor, StreamWriterVisitor* writer_visitor,
                         uint16_t packet_mark, SendingQueueType queue_type);
  InterleaveStreamWriter(const InterleaveStreamWriter&) = delete;
  InterleaveStreamWriter& operator=(const InterleaveStreamWriter&) = delete;
  ~InterleaveStreamWriter() override;

  bool WillingToWrite(Priority* priority) override;
  bool NothingToWrite() const override { return cache_.empty(); }
  void OnCanWrite() override;
  uint32_t WriteHeadingFrame() override;
  StreamWriteResult WriteNewFrame(CachedFrame frame) override;
  bool RetransferFrame(uint32_t sequence) override;
  void OnStreamFrameAckedInBulk(const StreamFrameList& frames, time::Time now) override;
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void Clear() override;
  void OnTimer(time::Time now) override;
  void NotifyRemoteInstantly() override;
  void SetMaxRetryTimes(uint8_t times) override { cache_.set_max_retry_times(times); }
  void SetExpiration(time::Time::Delta expiration) override { cache_.set_expiration(expiration); }
  void SetMaxBufferSize(uint32_t bytes) override { cache_.SetMaxBufferSize(bytes); }
  uint32_t GetReservedFrameSize() const override { return inner_ ? inner_->GetReservedFrameSize() : 0; }
  uint64_t GetQueueingBytes() const override;
  uint32_t GetRemainingCacheSize() const override;
  uint32_t GetRemainingFrameCount() const override;
  time::Time first_write_time() const override { return inner_ ? inner_->first_write_time() : time::Time(); }
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override;
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) override;
  bool SetFecParameters(const FecParameters& parameters) override;
  bool GetFecParameters(FecParameters* out) const override;
  bool SetFecParametersEx(const FecParametersEx& limits) override;
  bool GetFecParametersEx(FecParametersEx* out) const override;
  void SetQueueingBytesUpdateWatermark(uint32_t bytes) override;
  bool OnPaddingPacket(StreamFrame* padding, time::Time now, uint32_t max_size) override;

  // StreamCacheVisitor.
  void OnQueueingBytesUpdated(int64_t delta) override;

  // Sets the window length |unique| and overlap |redundancy|; false unless |redundancy| <
  // |unique|.
  bool SetFrameInterleave(uint8_t unique, uint8_t redundancy);

  const QueueHelper& window() const { return window_; }
  const StreamCache& cache() const { return cache_; }
  bool inner_writer_active() const { return inner_ != nullptr; }

 private:
  bool Interleaving() const { return window_.unique() != 1 || window_.window_bytes() > 0; }
  bool IsFlowControlBlocked(const CachedFrame& frame) const;
  bool IsSendReady(Priority* priority);
  bool IsSendingQueueReady(Priority* priority);
  void OnFramesSent();
  uint32_t WriteFrameBypassSendingQueue(CachedFrame* entry);
  void CheckQueueingBytesUpdated();
  void BatchWrite();
  void OnTimerTick();
  void StartTimer();

  StreamBaseVisitor* visitor_;
  FlowController* flow_controller_;
  const Clock* clock_;
  std::unique_ptr<base::Timer> timer_;
  StreamStatsVisitor* stats_visitor_;
  StreamWriterVisitor* writer_visitor_;
  uint16_t stream_id_;
  uint16_t packet_mark_;
  StreamFrame frame_;
  StreamCache cache_;
  QueueHelper window_;
  time::Time last_queued_time_;
  time::Time::Delta interleave_wait_ = kDefaultInterleaveWait;
  int64_t last_reported_queueing_bytes_ = 0;
  uint32_t queueing_bytes_watermark_ = 0;
  bool ready_ = false;
  bool flush_ = false;
  bool filling_ = false;
  bool can_write_ = true;
  std::unique_ptr<SimpleStreamWriter> inner_;
  std::optional<FecParametersEx> limits_;
};

}  // namespace quaro::kvt
