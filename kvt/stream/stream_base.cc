/*
 * Connects an application and a session through a writer, a reader or both, as the configuration
 * asks. Outgoing data is serialized, given a sequence number and passed to the writer as a cached
 * frame; incoming frames arrive from the reader with their sequence, pass the screener, and are
 * unpacked for the registered visitor. Settings are applied to this side or sent to the peer as
 * options, which its OnRemoteOption applies. Callbacks may destroy the stream or change its
 * registrations, so entry points hold a guard and callbacks run on copies. Teardown stops sending
 * first, may wait for an acknowledgement, and detaches the visitors before telling the session.
 */
#include "kvt/stream/stream_base.h"

#include <algorithm>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/stream/block_coding_stream_reader.h"
#include "kvt/stream/block_coding_stream_writer.h"
#include "kvt/stream/bypass_stream_reader.h"
#include "kvt/stream/bypass_stream_writer.h"
#include "kvt/stream/fec_parameters_coder.h"
#include "kvt/stream/interleave_stream_writer.h"
#include "kvt/stream/reed_solomon_fec_scheme.h"
#include "kvt/stream/simple_stream_reader.h"
#include "kvt/stream/simple_stream_writer.h"
#include "kvt/stream/xor_fec_scheme.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

StreamBase::StreamBase(uint16_t stream_id, StreamBaseVisitor* visitor,
                       std::unique_ptr<StreamSerializerInterface> serializer, uint16_t type_id,
                       std::vector<uint8_t> meta, const Clock* clock, StreamConfig config)
    : clock_(clock),
      visitor_(visitor),
      serializer_(std::move(serializer)),
      stream_id_(stream_id),
      type_id_(type_id),
      meta_(std::move(meta)),
      sequence_mask_(serializer_ ? serializer_->SeqMask() : 0) {
  // The options and the flow controller must be ready before the writer is created: the header
  // writer serializes the options in its constructor, and the writers receive the flow controller
  // as a raw pointer.
  options_.SetOption(kOptionTypeId, type_id_);
  if (config.bidirectional_stream_id) options_.SetOption(kOptionBidirectionalStreamId, *config.bidirectional_stream_id);
  if (config.flow_control) {
    const StreamConfig::FlowControlConfig& flow = *config.flow_control;
    flow_controller_ = std::make_unique<FlowController>(visitor_, clock_, stream_id_, false, flow.send_window_offset,
                                                        flow.receive_window, flow.receive_window_size_limit,
                                                        flow.scale_from_rtt);
  }
  if (config.writer) CreateStreamWriter(*config.writer);
  if (config.reader) CreateStreamReader(*config.reader);
}

StreamBase::~StreamBase() {
  // A teardown still waiting for an acknowledgement is dropped here, not run, because its closure
  // points to this stream.
  deferred_destruction_.reset();
  meta_.clear();
  options_ = Options();
  screener_.reset();
  timer_.reset();
  outgoing_visitor_ = OutgoingStreamVisitor();
  incoming_visitor_ = IncomingStreamVisitor();
  flow_controller_.reset();
  serializer_.reset();
  reader_.reset();
  writer_.reset();
}

// The two block-coding types share one writer class and differ only in the FEC scheme. The bypass
// writer gets no flow controller.
void StreamBase::CreateStreamWriter(const StreamConfig::WriterConfig& config) {
  switch (config.writer_type) {
    case WriterType::kSimple:
      writer_ = std::make_unique<SimpleStreamWriter>(this, visitor_, flow_controller_.get(), clock_, stats_visitor_,
                                                     this, config.packet_mark, config.sending_queue_type, nullptr);
      break;
    case WriterType::kInterleave:
      writer_ = std::make_unique<InterleaveStreamWriter>(this, visitor_, flow_controller_.get(), clock_,
                                                         stats_visitor_, this, config.packet_mark,
                                                         config.sending_queue_type);
      break;
    case WriterType::kBlockCodingReedSolomon:
      writer_ = std::make_unique<BlockCodingStreamWriter>(this, visitor_, flow_controller_.get(), clock_,
                                                          stats_visitor_, this, config.packet_mark,
                                                          std::make_unique<ReedSolomonFecScheme>(),
                                                          config.sending_queue_type, nullptr);
      break;
    case WriterType::kBlockCodingXor:
      writer_ = std::make_unique<BlockCodingStreamWriter>(this, visitor_, flow_controller_.get(), clock_,
                                                          stats_visitor_, this, config.packet_mark,
                                                          std::make_unique<XorFecScheme>(), config.sending_queue_type,
                                                          nullptr);
      break;
    case WriterType::kBypass:
      writer_ = std::make_unique<BypassStreamWriter>(this, visitor_, clock_, stats_visitor_, this, config.packet_mark);
      break;
    default:
      // Leaves the stream without a writer, so the settings below must not be reached; sends then
      // return kBrokenPipe.
      return;
  }
  // Limits that the configuration does not set stay at the writer's own defaults.
  if (config.max_retry_times) writer_->SetMaxRetryTimes(*config.max_retry_times);
  if (config.expiration) writer_->SetExpiration(*config.expiration);
  if (config.max_buffer_size) writer_->SetMaxBufferSize(*config.max_buffer_size);
}

// Simple and interleaved streams are read by the same reader class, while each block-coding type
// needs the FEC scheme of its own kind. An unknown type creates no reader.
void StreamBase::CreateStreamReader(const StreamConfig::ReaderConfig& config) {
  std::unique_ptr<StreamReaderInterface> reader;
  switch (config.reader_type) {
    case WriterType::kSimple:
    case WriterType::kInterleave:
      reader = std::make_unique<SimpleStreamReader>(this, this);
      break;
    case WriterType::kBlockCodingReedSolomon:
      reader = std::make_unique<BlockCodingStreamReader>(this, this, clock_, std::make_unique<ReedSolomonFecScheme>());
      break;
    case WriterType::kBlockCodingXor:
      reader = std::make_unique<BlockCodingStreamReader>(this, this, clock_, std::make_unique<XorFecScheme>());
      break;
    case WriterType::kBypass:
      reader = std::make_unique<BypassStreamReader>(this);
      break;
    default:
      return;
  }
  reader_ = std::move(reader);
}

StreamWriteResult StreamBase::SendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority priority,
                                             uint32_t context) {
  // StartDestroying sets destroying_, so nothing new is accepted even while the teardown is put
  // off.
  if (destroying_ || !writer_) return WriteResult::kBrokenPipe;
  if (data.Empty()) return WriteResult::kInvalidFormat;
  const Time now = clock_->Now();
  // Set by the first attempt, even if it is refused later on; OnFirstAck uses it to tell how long
  // the stream waited before its first write.
  if (!first_send_time_.IsInitialized()) first_send_time_ = now;
  if (tracer_ != nullptr && visitor_ != nullptr) {
    // The tracer takes a single slice, so the data is joined for it. This has to come before the
    // send, which moves the data away.
    const memory::MemSliceSpan joined = data.ToSingleBlock();
    if (!joined.Empty()) tracer_->OnDataSent(visitor_->TraceId(), now, this, joined[0]);
  }
  const StreamWriteResult result = OnSendStreamData(std::move(data), flags, priority, context);
  // The send may have used up the room above the watermark, which an edge-triggered visitor must
  // be able to see end and return.
  MaybeUpdateWriteBlock();
  return result;
}

StreamWriteResult StreamBase::OnSendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority, uint32_t context) {
  // A frame counts its application bytes in 16 bits; a larger message cannot be one frame.
  if (data.Total() > UINT16_MAX) return WriteResult::kMsgTooBig;
  // Nor can it be taken when the writer can send it only as one frame that cannot hold it.
  if (serializer_ && serializer_->SerializedSize(data) > writer_->GetMaxMessageSize()) return WriteResult::kMsgTooBig;
  CachedFrame frame;
  // The cast cannot cut anything off, as totals above 65535 were turned away above.
  frame.data_length = static_cast<uint16_t>(data.Total());
  // The frame gets the stream's priority; the priority argument is not used here.
  frame.priority = priority_;
  // Other bits from the caller are dropped, so only these two reach the cached frame.
  frame.flags = static_cast<uint8_t>(flags & (CachedFrame::kPush | CachedFrame::kSendOnce));
  memory::MemSliceSpan serialized;
  uint32_t sequence = 0;
  // The sequence number comes from the serializer, so the size checks stand before this call and
  // an oversized message is turned away without asking for one.
  if (!serializer_ || !serializer_->SerializeToAndGetSeq(std::move(data), &serialized, &sequence)) {
    return WriteResult::kInvalidFormat;
  }
  frame.sequence = sequence;
  // The application's context travels with the payload and returns to the statistics visitor on
  // acknowledgement. The frame's own context is the sequence number instead.
  frame.payload = MemSliceSpanWithCtx(std::move(serialized), context);
  return writer_->WriteNewFrame(std::move(frame));
}

void StreamBase::MaybeUpdateWriteBlock() {
  if (!outgoing_registered_ || outgoing_mode_ != TriggerMode::kEdgeTriggered) return;
  // Arms the edge: with a watermark of 1000, 800 free bytes set the flag, and the next check that
  // finds 1200 calls the visitor once. Further checks stay silent until the room has fallen to
  // 1000 or less again.
  write_blocked_ = GetAvailableSendBuffer() <= outgoing_watermark_;
}

void StreamBase::MaybeStreamWritable() {
  if (!outgoing_registered_) return;
  const uint32_t available = GetAvailableSendBuffer();
  if (available == 0 || available <= outgoing_watermark_) return;
  // A level-triggered visitor is called at each check that finds enough room, with no need for an
  // earlier blocked state.
  if (outgoing_mode_ == TriggerMode::kLevelTriggered) {
    write_blocked_ = false;
  } else if (outgoing_mode_ == TriggerMode::kEdgeTriggered && write_blocked_) {
    write_blocked_ = false;
  } else {
    return;
  }
  // Copied: the callback may replace or drop the registration.
  const OutgoingStreamVisitor visitor = outgoing_visitor_;
  visitor.on_writable(available);
}

// The writer and the reader hold their own pointers to the visitor, so all of them change
// together; null detaches it everywhere.
void StreamBase::RegisterStatsVisitor(StreamStatsVisitor* visitor) {
  stats_visitor_ = visitor;
  if (writer_) writer_->RegisterStatsVisitor(visitor);
  if (reader_) reader_->RegisterStatsVisitor(visitor);
}

void StreamBase::RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) {
  // The flag alone decides whether data is delivered. An empty visitor only clears it and leaves
  // the stored callbacks in place, unused.
  incoming_registered_ = visitor.registered();
  if (!incoming_registered_) return;
  incoming_visitor_ = std::move(visitor);
  incoming_mode_ = mode;
}

void StreamBase::RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) {
  outgoing_registered_ = visitor.registered();
  if (outgoing_registered_) {
    outgoing_visitor_ = std::move(visitor);
    outgoing_mode_ = mode;
  }
  // Runs for an empty visitor too, since the timer may have been needed only for level-triggered
  // calls.
  MaybeResetStreamTimer();
  // An edge-triggered visitor that registers when room is short gets its call once room returns;
  // if there is room already, no call is made for it now.
  if (outgoing_registered_) MaybeUpdateWriteBlock();
}

void StreamBase::SetQueueingBytesUpdateWatermark(uint32_t bytes) {
  if (writer_) writer_->SetQueueingBytesUpdateWatermark(bytes);
}

// Timely calling and a level-triggered outgoing visitor each need the timer by themselves, so
// dropping one must not stop it for the other.
bool StreamBase::NeedStreamTimer() const {
  return timely_calling_ || (outgoing_registered_ && outgoing_mode_ == TriggerMode::kLevelTriggered);
}

void StreamBase::MaybeResetStreamTimer() {
  if (!NeedStreamTimer()) {
    timer_.reset();
    return;
  }
  // A running timer is kept, so its period does not start afresh. Without a session none can be
  // created; RegisterStreamBaseVisitor tries again when one is attached.
  if (timer_ || visitor_ == nullptr) return;
  timer_ = visitor_->CreateTimer();
  if (timer_) timer_->Update(kStreamTimerPeriodMs, &StreamBase::OnStreamTimer, this);
}

void StreamBase::OnStreamTimer() {
  // Both calls below may reach code that destroys the stream, and the second still uses its
  // members after the first.
  DestructorGuard guard(this);
  OnInnerTimer(clock_->Now());
  MaybeStreamWritable();
}

void StreamBase::SetEnableTimelyCalling(bool enable) {
  timely_calling_ = enable;
  MaybeResetStreamTimer();
}

bool StreamBase::ReadStreamData(std::vector<memory::MemSlice>* out, uint32_t max_bytes) {
  // Reading by call is only for streams without a writer.
  if (writer_) return false;
  const bool result = OnReadStreamData(out, max_bytes);
  if (tracer_ != nullptr && visitor_ != nullptr && out != nullptr) {
    for (const memory::MemSlice& slice : *out) TraceHook(&Tracer::OnDataRead, slice);
  }
  return result;
}

void StreamBase::TraceHook(void (Tracer::*hook)(uint64_t, Time, const StreamInterface*, const memory::MemSlice&),
                           const memory::MemSlice& data) const {
  // The trace id comes from the session, so a detached stream traces nothing.
  if (tracer_ == nullptr || visitor_ == nullptr) return;
  (tracer_->*hook)(visitor_->TraceId(), clock_->Now(), this, data);
}

void StreamBase::OnFrameReceived(uint32_t sequence, const StreamFrame& frame) {
  // Created with the first received frame, so a stream that only sends never has one.
  if (!screener_) screener_ = std::make_unique<StreamScreener>(sequence_mask_);
  // Runs even when no visitor is registered, so the screener sees every sequence. A frame it turns
  // down is not delivered but is still counted below.
  const bool accepted = screener_->AddFrame(clock_->Now(), sequence);
  // Read before delivery: the callback may unregister the statistics visitor.
  StreamStatsVisitor* stats = stats_visitor_;
  if (accepted && incoming_registered_ && serializer_) {
    memory::MemSlice payload;
    if (serializer_->SerializeFrom(frame.payload(), &payload)) RecvStreamData(payload);
  }
  // The comparison skips the report if the callback removed or replaced the visitor, as the
  // earlier pointer may then be stale.
  if (stats != nullptr && stats == stats_visitor_) stats->OnFrameReceived(frame.SerializedSize(), accepted);
}

bool StreamBase::RecvStreamData(const memory::MemSlice& data) {
  // RecvStreamData can be called apart from OnFrameReceived, so it checks the registration itself.
  if (!incoming_registered_) return false;
  TraceHook(&Tracer::OnDataDelivered, data);
  // Copied: the callback may replace or drop the registration.
  const IncomingStreamVisitor visitor = incoming_visitor_;
  return visitor.on_data(data);
}

void StreamBase::OnFirstAck(const StreamFrameList& frames, Time now) {
  for (const StreamFrame* frame : frames) {
    // Only a frame with an option block carried the stream header, and the first such frame in the
    // batch settles the handshake.
    if (frame == nullptr || frame->opt().empty()) continue;
    first_acked_ = true;
    const Time first_write = writer_ ? writer_->first_write_time() : Time();
    if (first_send_time_.IsInitialized() && first_write.IsInitialized() && visitor_ != nullptr) {
      // With a first send at 100 ms, a first write at 130 ms and the acknowledgement at 180 ms,
      // this reports 50 ms from write to acknowledgement and 30 ms of waiting before the write.
      visitor_->OnHandshakeFinish(stream_id_, now - first_write, first_write - first_send_time_);
    }
    break;
  }
  if (deferred_destruction_) {
    // Moving the closure to a local clears the member, so it cannot run twice, and keeps it alive
    // while it tears the stream down. It runs after this batch even if no frame in it carried the
    // header.
    const std::unique_ptr<std::function<void()>> deferred = std::move(deferred_destruction_);
    (*deferred)();
  }
}

void StreamBase::OnFrameSent(uint32_t, const StreamFrame&) {}

void StreamBase::OnFrameAckedInBulk(const StreamFrameList& frames, Time now) {
  if (stats_visitor_ != nullptr) {
    // Needs the payloads still attached; the simple writer empties them only after this callback
    // returns.
    for (const StreamFrame* frame : frames) stats_visitor_->OnDataAcked(frame->payload().ctx());
  }
  OnFrameAckedInBulkInternal(frames, now);
}

bool StreamBase::OnFrameLost(uint32_t sequence, const StreamFrame& frame) { return OnFrameLostInternal(sequence, frame); }

void StreamBase::OnQueueingBytesUpdated(int64_t delta) {
  if (visitor_ != nullptr) visitor_->OnQueueingBytesUpdated(delta);
}

void StreamBase::OnSingleStreamFrameLost(const StreamFrame& frame) {
  if (stats_visitor_ != nullptr) stats_visitor_->OnFrameLost(frame.SerializedSize());
  // The statistics count each reported loss; whether the frame is sent again is up to the writer,
  // which asks back through OnFrameLost.
  if (writer_) writer_->OnStreamFrameLost(frame);
}

bool StreamBase::OnPaddingPacket(StreamFrame* padding, uint32_t max_size) {
  return writer_ ? writer_->OnPaddingPacket(padding, clock_->Now(), max_size) : false;
}

void StreamBase::SendOneOption(uint64_t key, uint64_t value) {
  if (visitor_ == nullptr) return;
  // A value the option map refuses leaves the map empty; the frame is sent all the same.
  Options options;
  options.SetOption(key, value);
  visitor_->SendOption(stream_id_, options);
}

// For this and the setters below, kSelf changes this side of the stream, and any other source
// sends the value to the peer as an option.
void StreamBase::SetMaxRetryTimes(uint8_t times, Source source) {
  if (source == Source::kSelf) {
    OnSetSelfMaxRetryTimes(times);
  } else {
    SendOneOption(kOptionMaxRetryTimes, times);
  }
}

void StreamBase::SetExpiration(Delta expiration, Source source) {
  // Zero is ignored for either side, because as an option value it stands for no expiration.
  if (expiration.IsZero()) return;
  if (source == Source::kSelf) {
    OnSetSelfExpiration(expiration);
    return;
  }
  // Sent in whole milliseconds, rounded down, so 2700 us goes out as 2. Infinite goes out as 0,
  // which OnRemoteOption turns back into infinite.
  SendOneOption(kOptionExpiration,
                expiration.IsInfinite() ? 0 : static_cast<uint64_t>(expiration.ToMicroseconds() / 1000));
}

bool StreamBase::SetFecParameters(const FecParameters& parameters, Source source) {
  if (source == Source::kSelf) {
    if (!writer_) return false;
    OnSetSelfFecParameters(parameters);
    return writer_->SetFecParameters(parameters);
  }
  const uint64_t code = FecParametersCoder::Encode(parameters);
  // A code of 0 means the parameters could not be encoded, so nothing is sent. True tells only
  // that encoding worked, not that the peer applied them.
  if (code != 0) SendOneOption(kOptionFecParameters, code);
  return code != 0;
}

bool StreamBase::GetFecParameters(FecParameters* out) const { return writer_ ? writer_->GetFecParameters(out) : false; }

bool StreamBase::SetFecParametersEx(const FecParametersEx& parameters, Source source) {
  if (source == Source::kSelf) return writer_ ? writer_->SetFecParametersEx(parameters) : false;
  SendOneOption(kOptionFecParametersEx, FecParametersExCoder::Encode(parameters));
  return true;
}

bool StreamBase::GetFecParametersEx(FecParametersEx* out) const {
  return writer_ ? writer_->GetFecParametersEx(out) : false;
}

uint32_t StreamBase::GetFecRedundancyRatio() const { return writer_ ? writer_->GetFecRedundancyRatio() : 0; }

void StreamBase::SetPriority(Priority priority, Source source) {
  // kLowestPriority is the largest valid number; anything above it changes nothing on either side.
  if (priority > kLowestPriority) {
    KVT_LOG(2) << "Invalid priority value: " << static_cast<int>(priority) << " from remote Options.";
    return;
  }
  if (source == Source::kSelf) {
    // New messages copy this value into their cached frames, and the session is told so that it
    // can follow the change.
    priority_ = priority;
    if (visitor_ != nullptr) visitor_->UpdateStreamPriority(stream_id_, priority_);
  } else {
    SendOneOption(kOptionPriority, priority);
  }
}

// Each option present is applied independently of the others. Values are applied as kSelf, or
// straight to this side, so they are not sent back to the peer.
void StreamBase::OnRemoteOption(const Options& options) {
  uint64_t value = 0;
  if (options.GetOption(kOptionMaxRetryTimes, &value)) {
    // The limit is applied to the 64-bit value before it is narrowed; otherwise 256 would become 0
    // retries.
    OnSetSelfMaxRetryTimes(static_cast<uint8_t>(std::min<uint64_t>(value, CachedFrame::kUnlimitedRetries)));
  }
  if (options.GetOption(kOptionExpiration, &value)) {
    OnSetSelfExpiration(value == 0 ? Delta::Infinite() : Delta::FromMilliseconds(static_cast<int64_t>(value)));
  }
  if (options.GetOption(kOptionFecParameters, &value)) {
    KVT_LOG(1) << "Stream " << stream_id_ << " SetFecParameters from remote";
    SetFecParameters(FecParametersCoder::Decode(value), Source::kSelf);
  }
  if (options.GetOption(kOptionPriority, &value)) {
    // Compared before the cast, which could turn an invalid value such as 256 into a valid 0.
    if (value > kLowestPriority) {
      KVT_LOG(2) << "Invalid priority value: " << value << " from remote Options.";
    } else {
      SetPriority(static_cast<Priority>(value), Source::kSelf);
    }
  }
  if (options.GetOption(kOptionFecParametersEx, &value)) {
    KVT_LOG(1) << "Stream " << stream_id_ << " SetFecParametersEx from remote";
    if (writer_) writer_->SetFecParametersEx(FecParametersExCoder::Decode(value));
  }
}

bool StreamBase::NotifyRemoteInstantly() {
  if (!writer_) return false;
  // A header sent without data also starts the handshake, so its waiting time is counted from
  // here.
  if (!first_send_time_.IsInitialized()) first_send_time_ = clock_->Now();
  writer_->NotifyRemoteInstantly();
  return true;
}

// Without a writer the answer is 0, so such a stream never reports itself writable.
uint32_t StreamBase::GetAvailableSendBuffer() const { return writer_ ? writer_->GetRemainingCacheSize() : 0; }

void StreamBase::EnableFragmentation(bool enable) {
  if (writer_) writer_->EnableFragmentation(enable);
}

void StreamBase::OnClearSendBuffer() {
  if (writer_) writer_->Clear();
}

void StreamBase::OnWindowUpdate(uint64_t offset) {
  // A larger window can make the writer send queued frames at once, and the callbacks this sets
  // off may destroy the stream.
  DestructorGuard guard(this);
  if (writer_) writer_->OnWindowUpdate(offset);
}

void StreamBase::OnRemoteBlocked(uint64_t offset) {
  DestructorGuard guard(this);
  OnRemoteBlockedInternal(offset);
}

void StreamBase::OnRemoteFinished(uint64_t offset) {
  DestructorGuard guard(this);
  OnRemoteFinishedInternal(offset);
}

void StreamBase::StartDestroying(Source source, ErrorCode code, const std::string& detail,
                                 DestroyStreamOption option) {
  destroying_ = true;
  if (option.drop_visitors) {
    RegisterIncomingStreamVisitor(IncomingStreamVisitor(), TriggerMode::kLevelTriggered);
    RegisterOutgoingStreamVisitor(OutgoingStreamVisitor(), TriggerMode::kLevelTriggered);
    RegisterStatsVisitor(nullptr);
  }
  // The stream is now only marked, and the session gets no report from here; finishing the
  // teardown is left to the caller.
  if (option.no_callback) return;
  if (source == Source::kSelf && writer_ && !first_acked_ && GetBidirectionalStreamId()) {
    // The peer cannot pair this stream before it has seen its header: end it after the next
    // acknowledgement batch.
    DestroyStreamOption later = option;
    later.no_callback = false;
    // The closure copies the detail text, because the reference will be gone when OnFirstAck runs
    // it. Its raw pointer to the stream stays valid, since the destructor drops the closure.
    deferred_destruction_ = std::make_unique<std::function<void()>>(
        [this, code, detail, later] { OnStartDestroying(Source::kSelf, code, detail, later); });
    return;
  }
  OnStartDestroying(source, code, detail, option);
}

void StreamBase::OnStartDestroying(Source source, ErrorCode code, const std::string& detail, DestroyStreamOption) {
  DestroyAndCallBack(source, code, detail);
}

void StreamBase::DestroyAndCallBack(Source source, ErrorCode code, const std::string& detail) {
  // Clearing comes before detaching, so a change in queued bytes can still reach the session.
  OnClearSendBuffer();
  StreamBaseVisitor* visitor = visitor_;
  ClearAllVisitor();
  // The pointer was saved because ClearAllVisitor resets the member. The report comes last, as the
  // session may destroy the stream in it and nothing here touches the stream afterwards.
  if (visitor != nullptr) visitor->OnStreamDestroyed(stream_id_, source, code, detail);
}

void StreamBase::ClearAllVisitor() {
  // The session goes first: this drops the timer, and without a session the registration changes
  // below cannot create a new one.
  if (visitor_ != nullptr) RegisterStreamBaseVisitor(nullptr);
  if (incoming_registered_) RegisterIncomingStreamVisitor(IncomingStreamVisitor(), TriggerMode::kLevelTriggered);
  if (outgoing_registered_) RegisterOutgoingStreamVisitor(OutgoingStreamVisitor(), TriggerMode::kLevelTriggered);
  if (stats_visitor_ != nullptr) RegisterStatsVisitor(nullptr);
}

void StreamBase::set_stream_id(uint16_t stream_id) {
  stream_id_ = stream_id;
  // The flow controller has its own copy of the id.
  if (flow_controller_) flow_controller_->set_stream_id(stream_id);
}

void StreamBase::Destroy() {
  // Detaching right away keeps callbacks from going out while a guard still delays the deletion.
  // The session gets no OnStreamDestroyed call on this path.
  ClearAllVisitor();
  DelayedDestructor::Destroy();
}

void StreamBase::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  // The writer keeps its own session pointer and must not go on using the old one.
  if (writer_) writer_->RegisterStreamBaseVisitor(visitor);
  // A timer comes from the session; it cannot outlive the session's attachment.
  if (visitor_ == nullptr) {
    timer_.reset();
  } else {
    MaybeResetStreamTimer();
  }
}

// No value means the stream has no paired stream, in which case StartDestroying does not wait for
// an acknowledgement.
std::optional<uint16_t> StreamBase::GetBidirectionalStreamId() const {
  uint64_t value = 0;
  if (!options_.GetOption(kOptionBidirectionalStreamId, &value)) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace quaro::kvt
