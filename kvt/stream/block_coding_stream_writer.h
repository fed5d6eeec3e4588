// The writer of writer types 2 (Reed-Solomon) and 3 (XOR), used by stream types 5, 6, 8 and 9.
// Like the simple writer it keeps the stream's frames in a stream cache, but each frame goes out
// as a source symbol of the encoder's open group, groups are closed with repair symbols, and a
// frame larger than one stream frame becomes a whole-frame group of pieces. Coded frames that
// cannot be written at once wait in the writer's waiting queue; the sent-frame manager decides
// which frames are delivered and which lost sources are resent; an adaptive controller may pick
// the group settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kvt/base/circular_deque.h"
#include "kvt/base/clock.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/block_coding_encoder.h"
#include "kvt/stream/block_coding_fec_adapter.h"
#include "kvt/stream/block_coding_scheme.h"
#include "kvt/stream/block_coding_sent_frame_manager.h"
#include "kvt/stream/flow_controller.h"
#include "kvt/stream/serialized_symbol_vector.h"
#include "kvt/stream/simple_meta_frame_writer.h"
#include "kvt/stream/stream_base_visitor.h"
#include "kvt/stream/stream_cache.h"
#include "kvt/stream/stream_cache_visitor.h"
#include "kvt/stream/stream_writer_interface.h"
#include "kvt/stream/stream_writer_visitor.h"
#include "transport/base/timer.h"

namespace quaro::kvt {

namespace test {
class BlockCodingStreamWriterPeer;
}  // namespace test

class StreamBase;

class BlockCodingStreamWriter : public StreamWriterInterface,
                                public StreamCacheVisitor,
                                public BlockCodingSentFrameManager::Delegate,
                                public BlockCodingFecAdapter::Delegate {
 public:
  // Bytes of a stream frame taken by the symbol header and the length a repair symbol adds.
  static constexpr uint32_t kCodingOverhead = 10;
  static constexpr uint32_t kTimerPeriodMs = 10;

  // Coded frames waiting to be written: the rest of one coded group, and resent symbols (which go
  // first).
  class WaitingQueue {
   public:
    // The next frame to write and whether it is a retransmission; null when empty.
    std::pair<const StreamFrame*, bool> Front() const;
    // Removes the frame Front returned.
    void PopFront();
    // Appends |frame| of |group_id| (none for an uncoded frame) to the waiting group.
    void PushBackGroup(StreamFrame frame, std::optional<GroupId> group_id);
    // Appends a resent |frame|.
    void PushBackRetransmission(StreamFrame frame) { retransmissions_.push_back(std::move(frame)); }
    // Drops the waiting group when it belongs to |group_id|.
    void ClearGroup(GroupId group_id);
    // Drops the waiting group and appends the cached frame sequences its sources carry to |out|.
    void TakeGroupSequences(BlockCodingSentFrameManager::SequenceList* out);
    // The group the waiting group's frames belong to (none for an uncoded frame or when empty).
    std::optional<GroupId> waiting_group_id() const { return waiting_group_.group_id; }
    void Clear();
    bool empty() const { return waiting_group_.frames.empty() && retransmissions_.empty(); }

    // The coded frames of one group still to be written, in write order.
    struct WaitingGroup {
      // Appends |frame| and takes |id| (none for an uncoded frame) as the group's id.
      void PushBack(StreamFrame frame, std::optional<GroupId> id);
      void Clear();

      std::optional<GroupId> group_id;
      CircularDeque<StreamFrame> frames;
    };

   private:
    WaitingGroup waiting_group_;
    CircularDeque<StreamFrame> retransmissions_;
  };

  // Estimates how long a whole-frame group needs to reach the peer: its sending time at the
  // measured rate and the round trips its expected losses cost.
  class ReservedTimeCalculator {
   public:
    static constexpr time::Time::Delta kDefaultGroupSentTime = time::Time::Delta::FromMicroseconds(100);
    static constexpr time::Time::Delta kMaxGroupSentTime = time::Time::Delta::FromSeconds(1);

    explicit ReservedTimeCalculator(const Clock* clock) : clock_(clock) {}
    // The time |bytes| in |sources| sources with |repairs| repairs need at |loss| and |rtt|.
    time::Time::Delta CalculateReservedTime(uint32_t bytes, uint16_t sources, uint16_t repairs, float loss,
                                            time::Time::Delta rtt) const;
    time::Time::Delta CalculateGroupSentTime(uint32_t bytes) const;
    static time::Time::Delta CalculateRetransmitTime(uint16_t sources, uint16_t repairs, float loss,
                                                     time::Time::Delta rtt);
    // Counts |bytes| written now.
    void OnFrameSent(uint32_t bytes);
    int64_t sending_rate_bps() const { return window_.sending_rate_bps(); }

   private:
    // The sending rate measured over the totals sampled at most every 100 ms in the last second.
    class SentBytesWindow {
     public:
      // Counts |bytes| sent at |now| and updates the rate.
      void OnDataUpdated(uint32_t bytes, time::Time now);
      int64_t sending_rate_bps() const { return sending_rate_bps_; }

     private:
      struct Sample {
        time::Time time;
        uint64_t total;
      };

      int64_t sending_rate_bps_ = 0;
      uint64_t total_bytes_ = 0;
      CircularDeque<Sample> samples_;
    };

    const Clock* clock_;
    SentBytesWindow window_;
  };

  // Writes the frames of |stream| coded with |scheme| to the session |visitor|, within
  // |flow_controller| (may be null), reporting to |writer_visitor|; |packet_mark| goes into every
  // frame's packet options. Frames are kept in |outside_cache| when given, else in its own cache.
  BlockCodingStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, FlowController* flow_controller,
                          const Clock* clock, StreamStatsVisitor* stats_visitor, StreamWriterVisitor* writer_visitor,
                          uint16_t packet_mark, std::unique_ptr<BlockCodingScheme> scheme,
                          SendingQueueType queue_type, StreamCache* outside_cache = nullptr);
  BlockCodingStreamWriter(const BlockCodingStreamWriter&) = delete;
  BlockCodingStreamWriter& operator=(const BlockCodingStreamWriter&) = delete;
  ~BlockCodingStreamWriter() override;

  // StreamWriterInterface.
  bool WillingToWrite(Priority* priority) override;
  bool NothingToWrite() const override { return cache_->empty() && waiting_.empty(); }
  void OnCanWrite() override;
  uint32_t WriteHeadingFrame() override;
  StreamWriteResult WriteNewFrame(CachedFrame frame) override;
  // Lost frames are resent through the sent-frame manager only.
  bool RetransferFrame(uint32_t) override { return false; }
  void OnStreamFrameAckedInBulk(const StreamFrameList& frames, time::Time now) override;
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void Clear() override;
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
  bool SetFecParameters(const FecParameters& parameters) override;
  bool GetFecParameters(FecParameters* out) const override;
  bool SetFecParametersEx(const FecParametersEx& limits) override;
  bool GetFecParametersEx(FecParametersEx* out) const override;
  uint32_t GetFecRedundancyRatio() const override;
  bool OnPaddingPacket(StreamFrame* padding, time::Time now, uint32_t max_size) override;
  void EnableFragmentation(bool enable) override { fragmentation_ = enable; }
  // Cuts a message into frames while fragmentation is on; otherwise a message is one symbol, and
  // its frame also carries the symbol header (and a repair symbol's length) once coding starts.
  uint32_t GetMaxMessageSize() const override {
    return fragmentation_ ? UINT32_MAX : StreamWriterInterface::GetMaxMessageSize() - kCodingOverhead;
  }

  // StreamCacheVisitor.
  void OnQueueingBytesUpdated(int64_t delta) override;

  // BlockCodingSentFrameManager::Delegate.
  bool OnCodingFrameFinished(uint32_t sequence, time::Time now) override;
  bool OnCodingFrameTryRetransmit(const StreamFrame& frame, time::Time now, bool forced) override;
  void OnCodingGroupFinished(GroupId group_id) override { waiting_.ClearGroup(group_id); }

  // BlockCodingFecAdapter::Delegate.
  void OnFecParametersUpdated(const FecParameters& parameters) override;

  // The largest payload a symbol may carry: the frame size less the coding overhead and, while
  // the header is pending, the header blocks (unlimited without fragmentation).
  uint32_t GetPayloadLimitation() const;
  // True when |frame| may not be sent for lack of send window (never for a retransmission).
  bool IsFlowControlBlocked(const CachedFrame& frame) const;
  // Writes heading frames until nothing more goes out.
  void BatchWrite();

  StreamCache* cache() const { return cache_; }
  const BlockCodingEncoder& encoder() const { return encoder_; }
  bool adaptive() const { return adapter_ != nullptr; }

 private:
  friend class test::BlockCodingStreamWriterPeer;

  struct WriteOutcome {
    bool payload_written = false;
    uint32_t bytes = 0;
  };
  struct EncodeResult {
    std::optional<GroupId> group_id;
    std::vector<StreamFrame> frames;
  };

  bool HoldingUntilData() const { return hold_until_data_ && !cache_->initialized(); }
  void OnTimerTick();
  uint32_t WriteFrameFromStreamCache();
  uint32_t WriteFrameFromWaitingQueue();
  uint32_t WriteSpecifiedCacheFrame(CachedFrame* entry, uint32_t pieces);
  uint32_t WriteWithoutEncoding(CachedFrame* entry);
  WriteOutcome DoWriteFrame(const StreamFrame* frame, bool retransmission);
  void Encode(CachedFrame* entry, uint32_t pieces);
  void FlushEncodeFramesToWaitingQueue(time::Time now);
  // Takes |entry| out of the sending queue when it heads it.
  void LeaveSendingQueue(const CachedFrame* entry);
  StreamFrame ComposeSourceStreamFrame(uint8_t flags, const MemSliceSpanWithCtx& symbol, bool push,
                                       uint32_t sequence) const;
  StreamFrame ComposeRepairStreamFrame(uint8_t flags, const MemSliceSpanWithCtx& symbol) const;
  static bool IsSourceStreamFrame(const StreamFrame& frame);
  static uint32_t GetUsedSizeWithoutHeader(const StreamFrame& frame);
  void MaybeMarkReady(uint32_t bytes);

  StreamBase* stream_;
  StreamBaseVisitor* visitor_;
  FlowController* flow_controller_;
  const Clock* clock_;
  StreamStatsVisitor* stats_visitor_;
  StreamWriterVisitor* writer_visitor_;
  uint16_t stream_id_;
  std::unique_ptr<BlockCodingScheme> scheme_;
  BlockCodingEncoder encoder_;
  BlockCodingSentFrameManager sent_frame_manager_;
  WaitingQueue waiting_;
  time::Time first_write_time_;
  time::Time::Delta erase_interval_ = time::Time::Delta::FromMilliseconds(500);
  time::Time first_timer_tick_;
  time::Time last_adaptive_call_;
  time::Time last_erase_time_;
  std::unique_ptr<base::Timer> timer_;
  uint16_t packet_mark_;
  bool can_write_ = true;
  bool hold_until_data_ = true;
  bool fragmentation_ = true;
  std::unique_ptr<StreamCache> own_cache_;
  StreamCache* cache_;
  StreamFrame repair_scratch_;
  EncodeResult encode_result_;
  SerializedSymbolVector symbols_;
  std::unique_ptr<SimpleMetaFrameWriter> meta_writer_;
  std::unique_ptr<BlockCodingFecAdapter> adapter_;
  std::unique_ptr<ReservedTimeCalculator> reserved_time_calculator_;
  std::optional<FecParametersEx> limits_;
};

}  // namespace quaro::kvt
