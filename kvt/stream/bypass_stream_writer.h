// The writer of writer type 4, for stream type 7: an unreliable stream without stream header,
// each message one frame of the application bytes alone. It keeps no stream cache and does no
// flow control: a frame goes straight to the session when it can and otherwise waits in a small
// sending cache; a lost frame comes back through its loss report and is resent a limited number
// of times, its retry count kept in the frame's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kvt/base/circular_deque.h"
#include "kvt/base/clock.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/simple_meta_frame_writer.h"
#include "kvt/stream/stream_base_visitor.h"
#include "kvt/stream/stream_writer_interface.h"
#include "kvt/stream/stream_writer_visitor.h"

namespace quaro::kvt {

class StreamBase;

class BypassStreamWriter : public StreamWriterInterface {
 public:
  static constexpr uint8_t kDefaultMaxRetryTimes = 8;
  // What GetRemainingCacheSize always answers: the writer has no buffer limit.
  static constexpr uint32_t kReportedCacheSize = 10485760;

  // Frames waiting for the session: resent ones first, then new ones.
  class SendingCache {
   public:
    // Queues |frame| (a resend, marked as such, when |retransmission|).
    void Push(StreamFrame frame, bool retransmission);
    // The frame to write next, null when empty.
    const StreamFrame* Front() const;
    // Removes the frame Front returned.
    void Pop();
    void Clear();
    bool empty() const { return new_frames_.empty() && retransmissions_.empty(); }
    // The number of frames queued.
    size_t size() const { return new_frames_.size() + retransmissions_.size(); }
    uint64_t queued_bytes() const { return queued_bytes_; }
    // True once any frame was queued.
    bool has_data() const { return has_data_; }

   private:
    CircularDeque<StreamFrame> new_frames_;
    CircularDeque<StreamFrame> retransmissions_;
    uint64_t queued_bytes_ = 0;
    bool has_data_ = false;
  };

  // Writes the frames of |stream| to the session |visitor|, reporting to |writer_visitor|;
  // |packet_mark| goes into every frame's packet options.
  BypassStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, const Clock* clock,
                     StreamStatsVisitor* stats_visitor, StreamWriterVisitor* writer_visitor, uint16_t packet_mark);
  BypassStreamWriter(const BypassStreamWriter&) = delete;
  BypassStreamWriter& operator=(const BypassStreamWriter&) = delete;
  ~BypassStreamWriter() override;

  bool WillingToWrite(Priority* priority) override;
  bool NothingToWrite() const override { return cache_.empty() && frames_in_flight_ == 0; }
  void OnCanWrite() override;
  uint32_t WriteHeadingFrame() override;
  StreamWriteResult WriteNewFrame(CachedFrame frame) override;
  bool RetransferFrame(uint32_t) override { return false; }
  void OnStreamFrameAckedInBulk(const StreamFrameList& frames, time::Time now) override;
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t) override {}
  void Clear() override;
  void NotifyRemoteInstantly() override;
  void SetMaxRetryTimes(uint8_t times) override { max_retry_times_ = times; }
  void SetExpiration(time::Time::Delta) override {}
  void SetMaxBufferSize(uint32_t) override {}
  uint32_t GetReservedFrameSize() const override { return meta_writer_ ? meta_writer_->header_overhead() : 0; }
  uint64_t GetQueueingBytes() const override { return cache_.queued_bytes(); }
  uint32_t GetRemainingCacheSize() const override { return kReportedCacheSize; }
  time::Time first_write_time() const override { return first_write_time_; }
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override { stats_visitor_ = visitor; }
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) override;
  bool OnPaddingPacket(StreamFrame*, time::Time, uint32_t) override { return false; }

  uint64_t frames_in_flight() const { return frames_in_flight_; }

 private:
  bool HoldingUntilData() const { return hold_until_data_ && !cache_.has_data(); }
  void BatchWrite();
  void ReleaseInFlight() {
    if (frames_in_flight_ > 0) --frames_in_flight_;
  }
  static void RemoveHeaderBlocks(StreamFrame* frame) {
    frame->set_opt({});
    frame->set_meta({});
  }

  uint16_t stream_id_;
  bool can_write_ = true;
  bool hold_until_data_ = true;
  Priority priority_;
  // Not bounded by anything but memory: the writer never refuses data.
  uint64_t frames_in_flight_ = 0;
  uint16_t packet_mark_;
  uint8_t max_retry_times_ = kDefaultMaxRetryTimes;
  StreamFrame frame_;
  StreamBaseVisitor* visitor_;
  const Clock* clock_;
  StreamStatsVisitor* stats_visitor_;
  StreamWriterVisitor* writer_visitor_;
  std::unique_ptr<SimpleMetaFrameWriter> meta_writer_;
  time::Time first_write_time_;
  SendingCache cache_;
};

}  // namespace quaro::kvt
