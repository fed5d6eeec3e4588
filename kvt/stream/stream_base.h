// The one implementation of StreamInterface behind every stream kind: it owns the stream's
// writer or reader, its stream-header serializer, its optional flow controller, timer and
// duplicate screener, the application's callbacks and the stream options, and carries out
// destruction in steps that the kinds may delay. The session creates, drives and destroys it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvt/base/clock.h"
#include "kvt/base/delayed_destructor.h"
#include "kvt/base/options.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/flow_controller.h"
#include "kvt/stream/sending_queue.h"
#include "kvt/stream/stream_base_visitor.h"
#include "kvt/stream/stream_interface.h"
#include "kvt/stream/stream_reader_interface.h"
#include "kvt/stream/stream_reader_visitor.h"
#include "kvt/stream/stream_screener.h"
#include "kvt/stream/stream_serializer_interface.h"
#include "kvt/stream/stream_writer_interface.h"
#include "kvt/stream/stream_writer_visitor.h"
#include "kvt/stream/tracer.h"
#include "transport/base/timer.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class StreamBasePeer;
}  // namespace test

class StreamBase : public StreamInterface,
                   public DelayedDestructor,
                   public StreamWriterVisitor,
                   public StreamReaderVisitor {
 public:
  // Stream option keys.
  static constexpr uint64_t kOptionMaxRetryTimes = 1;
  static constexpr uint64_t kOptionTypeId = 2;
  static constexpr uint64_t kOptionBidirectionalStreamId = 3;
  static constexpr uint64_t kOptionFecParameters = 4;
  static constexpr uint64_t kOptionExpiration = 5;
  static constexpr uint64_t kOptionPriority = 6;
  static constexpr uint64_t kOptionFecParametersEx = 7;

  // The stream timer's period.
  static constexpr uint32_t kStreamTimerPeriodMs = 10;

  // The writer of an outgoing stream and, with the same numbers, the reader of an incoming one.
  enum class WriterType : uint8_t {
    kSimple = 0,
    kInterleave = 1,
    kBlockCodingReedSolomon = 2,
    kBlockCodingXor = 3,
    kBypass = 4,
  };

  struct StreamConfig {
    struct WriterConfig {
      WriterType writer_type = WriterType::kSimple;
      SendingQueueType sending_queue_type = SendingQueueType::kOrderFirst;
      std::optional<uint8_t> max_retry_times;
      std::optional<time::Time::Delta> expiration;
      std::optional<uint32_t> max_buffer_size;
      // Copied into the packet options of every frame the writer makes.
      uint16_t packet_mark = 0;
    };
    struct ReaderConfig {
      WriterType reader_type = WriterType::kSimple;
    };
    struct FlowControlConfig {
      uint32_t send_window_offset = 0;
      uint32_t receive_window = 0;
      uint32_t receive_window_size_limit = 0;
      bool scale_from_rtt = false;
    };

    std::optional<uint16_t> bidirectional_stream_id;
    std::optional<WriterConfig> writer;
    std::optional<ReaderConfig> reader;
    std::optional<FlowControlConfig> flow_control;
  };

  // Makes stream |stream_id| of type |type_id| with |meta| for the session |visitor|, its header
  // written by |serializer|, reading time from |clock|; |config| selects writer or reader and
  // flow control.
  StreamBase(uint16_t stream_id, StreamBaseVisitor* visitor, std::unique_ptr<StreamSerializerInterface> serializer,
             uint16_t type_id, std::vector<uint8_t> meta, const Clock* clock, StreamConfig config);
  ~StreamBase() override;

  // StreamInterface.
  StreamWriteResult SendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority priority,
                                   uint32_t context) override;
  bool ReadStreamData(std::vector<memory::MemSlice>* out, uint32_t max_bytes) override;
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override;
  void RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) override;
  void RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) override;
  void SetOutgoingStreamVisitorWatermark(uint32_t bytes) override { outgoing_watermark_ = bytes; }
  void SetQueueingBytesUpdateWatermark(uint32_t bytes) override;
  const std::vector<uint8_t>& meta() const override { return meta_; }
  uint16_t stream_id() const override { return stream_id_; }
  uint16_t type_id() const override { return type_id_; }
  void SetContext(uint64_t context) override { context_ = context; }
  uint64_t GetContext() const override { return context_; }
  void SetPriority(Priority priority, Source source) override;
  Priority priority() const override { return priority_; }
  bool SetFecParameters(const FecParameters& parameters, Source source) override;
  bool GetFecParameters(FecParameters* out) const override;
  bool SetFecParametersEx(const FecParametersEx& parameters, Source source) override;
  bool GetFecParametersEx(FecParametersEx* out) const override;
  uint32_t GetFecRedundancyRatio() const override;
  void SetMaxRetryTimes(uint8_t times, Source source) override;
  void SetExpiration(time::Time::Delta expiration, Source source) override;
  uint8_t SetFirstFrameDuplicateTimes(uint8_t) override { return 0; }
  bool NotifyRemoteInstantly() override;
  void Clear() override { OnClearSendBuffer(); }
  uint32_t GetAvailableSendBuffer() const override;
  Direction StreamDirection() const override { return writer_ ? kDirectionOutgoing : kDirectionIncoming; }
  Direction StreamFlowStatus() const override { return destroying_ ? kDirectionNone : StreamDirection(); }
  void Flush() override { OnFlush(); }
  void EnablePayloadTruncation(bool enable) override { OnEnablePayloadTruncation(enable); }
  void EnableFragmentation(bool enable) override;

  // StreamWriterVisitor.
  void OnFrameSent(uint32_t sequence, const StreamFrame& frame) override;
  void OnFrameAckedInBulk(const StreamFrameList& frames, time::Time now) override;
  bool OnFrameLost(uint32_t sequence, const StreamFrame& frame) override;
  void OnQueueingBytesUpdated(int64_t delta) override;

  // StreamReaderVisitor: screens the frame and hands its payload to the application.
  void OnFrameReceived(uint32_t sequence, const StreamFrame& frame) override;

  // Called by the session.
  // Applies what the peer's |options| ask of this stream.
  void OnRemoteOption(const Options& options);
  // The peer widened the send window to |offset|.
  void OnWindowUpdate(uint64_t offset);
  // The peer is blocked at |offset|.
  void OnRemoteBlocked(uint64_t offset);
  // The peer finished sending at |offset|.
  void OnRemoteFinished(uint64_t offset);
  // Starts taking the stream down for |source| with |code| and |detail|, as |option| says; the
  // session learns of the end through OnStreamDestroyed.
  void StartDestroying(Source source, ErrorCode code, const std::string& detail, DestroyStreamOption option);
  // Detaches every visitor and deletes the stream (after the outermost guarded call).
  void Destroy();
  // Drops unsent data, detaches every visitor and tells the session the stream is gone.
  void DestroyAndCallBack(Source source, ErrorCode code, const std::string& detail);
  // Looks for the first acknowledgement of the stream header among |frames| at |now|.
  void OnFirstAck(const StreamFrameList& frames, time::Time now);
  // The session declared |frame| lost.
  void OnSingleStreamFrameLost(const StreamFrame& frame);
  // Lends an unacknowledged frame of at most |max_size| bytes to |padding|.
  bool OnPaddingPacket(StreamFrame* padding, uint32_t max_size);
  // Calls the writable callback when the send buffer has room, as its trigger mode says.
  void MaybeStreamWritable();
  // Sets the session |visitor| here and in the writer.
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor);
  // The bidirectional stream id of option 3, when present.
  std::optional<uint16_t> GetBidirectionalStreamId() const;
  // Asks for the stream timer (every 10 ms) while |enable|.
  void SetEnableTimelyCalling(bool enable);
  // Hands |data| to the incoming callback; false without one or when the application left it.
  bool RecvStreamData(const memory::MemSlice& data);

  void set_tracer(Tracer* tracer) { tracer_ = tracer; }
  // Takes |stream_id| (also in the flow controller): the incoming half of a bidirectional stream
  // adopts the id the peer opened it with.
  void set_stream_id(uint16_t stream_id);
  StreamWriterInterface* writer() const { return writer_.get(); }
  StreamReaderInterface* reader() const { return reader_.get(); }
  StreamSerializerInterface* serializer() const { return serializer_.get(); }
  FlowController* flow_controller() const { return flow_controller_.get(); }
  StreamBaseVisitor* session_visitor() const { return visitor_; }
  StreamStatsVisitor* stats_visitor() const { return stats_visitor_; }
  const Clock* clock() const { return clock_; }
  const Options& options() const { return options_; }
  uint32_t sequence_mask() const { return sequence_mask_; }
  bool first_acked() const { return first_acked_; }
  bool destroying() const { return destroying_; }
  time::Time first_send_time() const { return first_send_time_; }

 protected:
  // What each stream kind may replace.
  virtual void OnInnerTimer(time::Time /*now*/) {}
  virtual void OnFrameAckedInBulkInternal(const StreamFrameList& /*frames*/, time::Time /*now*/) {}
  virtual bool OnFrameLostInternal(uint32_t /*sequence*/, const StreamFrame& /*frame*/) { return true; }
  virtual void OnStartDestroying(Source source, ErrorCode code, const std::string& detail,
                                 DestroyStreamOption option);
  virtual void OnRemoteBlockedInternal(uint64_t /*offset*/) {}
  virtual void OnRemoteFinishedInternal(uint64_t /*offset*/) {}
  // Queues |data| as one frame.
  virtual StreamWriteResult OnSendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority priority,
                                             uint32_t context);
  virtual bool OnReadStreamData(std::vector<memory::MemSlice>* /*out*/, uint32_t /*max_bytes*/) { return false; }
  virtual void OnSetSelfMaxRetryTimes(uint8_t /*times*/) {}
  virtual void OnSetSelfExpiration(time::Time::Delta /*expiration*/) {}
  virtual void OnSetSelfFecParameters(const FecParameters& /*parameters*/) {}
  virtual void OnClearSendBuffer();
  virtual void OnFlush() {}
  virtual void OnEnablePayloadTruncation(bool /*enable*/) {}

  bool incoming_visitor_registered() const { return incoming_registered_; }
  TriggerMode incoming_trigger_mode() const { return incoming_mode_; }
  bool timely_calling() const { return timely_calling_; }
  bool stream_timer_running() const { return timer_ != nullptr; }
  Tracer* tracer() const { return tracer_; }

 private:
  friend class test::StreamBasePeer;

  void CreateStreamWriter(const StreamConfig::WriterConfig& config);
  void CreateStreamReader(const StreamConfig::ReaderConfig& config);
  void MaybeUpdateWriteBlock();
  bool NeedStreamTimer() const;
  void MaybeResetStreamTimer();
  void OnStreamTimer();
  void ClearAllVisitor();
  void SendOneOption(uint64_t key, uint64_t value);
  void TraceHook(void (Tracer::*hook)(uint64_t, time::Time, const StreamInterface*, const memory::MemSlice&),
                 const memory::MemSlice& data) const;

  const Clock* clock_;
  StreamStatsVisitor* stats_visitor_ = nullptr;
  StreamBaseVisitor* visitor_;
  std::unique_ptr<StreamWriterInterface> writer_;
  std::unique_ptr<StreamReaderInterface> reader_;
  std::unique_ptr<StreamSerializerInterface> serializer_;
  std::unique_ptr<FlowController> flow_controller_;
  uint16_t stream_id_;
  uint16_t type_id_;
  bool first_acked_ = false;
  bool write_blocked_ = false;
  bool timely_calling_ = false;
  bool incoming_registered_ = false;
  bool outgoing_registered_ = false;
  bool destroying_ = false;
  Priority priority_ = kLowestPriority;
  TriggerMode incoming_mode_ = TriggerMode::kLevelTriggered;
  TriggerMode outgoing_mode_ = TriggerMode::kLevelTriggered;
  IncomingStreamVisitor incoming_visitor_;
  OutgoingStreamVisitor outgoing_visitor_;
  std::unique_ptr<base::Timer> timer_;
  uint64_t context_ = 0;
  std::unique_ptr<StreamScreener> screener_;
  time::Time first_send_time_;
  uint32_t outgoing_watermark_ = 0;
  Tracer* tracer_ = nullptr;
  Options options_;
  std::vector<uint8_t> meta_;
  uint32_t sequence_mask_;
  std::unique_ptr<std::function<void()>> deferred_destruction_;
};

}  // namespace quaro::kvt
