// The writer of writer type 0 and of the chat connection's reliable stream: every queued message
// or fragment becomes one stream frame, kept in the writer's stream cache until the peer
// acknowledges it and sent again when it is lost, within the stream's retry and expiry limits.
// It respects the stream's flow controller and the session's write readiness, carries the
// stream header on the first frames, and lends unacknowledged frames to padding packets.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/base/clock.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/arena_scoped_ptr.h"
#include "kvt/stream/flow_controller.h"
#include "kvt/stream/one_block_arena.h"
#include "kvt/stream/simple_meta_frame_writer.h"
#include "kvt/stream/stream_base_visitor.h"
#include "kvt/stream/stream_cache.h"
#include "kvt/stream/stream_cache_visitor.h"
#include "kvt/stream/stream_writer_interface.h"
#include "kvt/stream/stream_writer_visitor.h"

namespace quaro::kvt {

namespace test {
class SimpleStreamWriterPeer;
}  // namespace test

class StreamBase;

class SimpleStreamWriter : public StreamWriterInterface, public StreamCacheVisitor {
 public:
  // A reliable stream keeps fewer frames than half its 16-bit sequence space, so that the peer
  // can always tell a new frame from an old one.
  static constexpr uint32_t kMaxCachedFrames = 32768;

  // Writes the frames of |stream| to the session |visitor|, within |flow_controller| (may be
  // null), reporting to |writer_visitor|; |packet_mark| goes into every frame's packet options.
  // The frames are kept in |outside_cache| when given, else in a cache of |queue_type| of its own.
  SimpleStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, FlowController* flow_controller,
                     const Clock* clock, StreamStatsVisitor* stats_visitor, StreamWriterVisitor* writer_visitor,
                     uint16_t packet_mark, SendingQueueType queue_type, StreamCache* outside_cache = nullptr);
  SimpleStreamWriter(const SimpleStreamWriter&) = delete;
  SimpleStreamWriter& operator=(const SimpleStreamWriter&) = delete;
  ~SimpleStreamWriter() override;

  // StreamWriterInterface.
  bool WillingToWrite(Priority* priority) override;
  bool NothingToWrite() const override { return cache_->empty(); }
  void OnCanWrite() override;
  uint32_t WriteHeadingFrame() override;
  StreamWriteResult WriteNewFrame(CachedFrame frame) override;
  bool RetransferFrame(uint32_t sequence) override;
  void OnStreamFrameAckedInBulk(const StreamFrameList& frames, time::Time now) override;
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void Clear() override { cache_->Clear(); }
  void OnTimer(time::Time now) override;
  void NotifyRemoteInstantly() override;
  void SetMaxRetryTimes(uint8_t times) override { cache_->set_max_retry_times(times); }
  void SetExpiration(time::Time::Delta expiration) override;
  void SetMaxBufferSize(uint32_t bytes) override { cache_->SetMaxBufferSize(bytes); }
  uint32_t GetReservedFrameSize() const override;
  uint64_t GetQueueingBytes() const override { return cache_->queueing_bytes(); }
  uint32_t GetRemainingCacheSize() const override;
  uint32_t GetRemainingFrameCount() const override;
  time::Time first_write_time() const override { return first_write_time_; }
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override { stats_visitor_ = visitor; }
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) override;
  void SetQueueingBytesUpdateWatermark(uint32_t bytes) override { cache_->set_queueing_bytes_watermark(bytes); }
  bool OnPaddingPacket(StreamFrame* padding, time::Time now, uint32_t max_size) override;

  // StreamCacheVisitor: passes the change on to the stream.
  void OnQueueingBytesUpdated(int64_t delta) override;

  // True when |frame| may not be sent for lack of send window (never for a retransmission).
  bool IsFlowControlBlocked(const CachedFrame& frame) const;
  // Writes heading frames until nothing more goes out.
  void BatchWrite();

  StreamCache* cache() const { return cache_; }
  bool header_pending() const { return meta_writer_ != nullptr; }
  // False after the session refused a frame, until OnCanWrite.
  bool can_write() const { return can_write_; }

 private:
  friend class test::SimpleStreamWriterPeer;

  // True while nothing may be written before the first frame is queued.
  bool HoldingUntilData() const { return hold_until_data_ && !cache_->initialized(); }
  // Loads the working frame with |entry|'s payload and marks.
  void PrepareWorkingFrame(const CachedFrame& entry);
  // Counts a send of |entry| and reports a first transmission.
  void OnEntrySent(CachedFrame* entry, bool first);
  void RenewWorkingFrame() { frame_ = StreamFrame(stream_id_); }

  StreamBase* stream_;
  StreamBaseVisitor* visitor_;
  FlowController* flow_controller_;
  const Clock* clock_;
  StreamStatsVisitor* stats_visitor_;
  StreamWriterVisitor* writer_visitor_;
  uint16_t stream_id_;
  time::Time first_write_time_;
  time::Time::Delta erase_interval_ = time::Time::Delta::FromMilliseconds(500);
  time::Time last_erase_time_;
  uint16_t packet_mark_;
  bool can_write_ = true;
  bool hold_until_data_ = true;
  std::unique_ptr<SimpleMetaFrameWriter> meta_writer_;
  // Holds the writer's own cache.
  OneBlockArena<224> arena_;
  ArenaScopedPtr<StreamCache> own_cache_;
  StreamCache* cache_;
  StreamFrame frame_;
};

}  // namespace quaro::kvt
