/*
 * Turns application writes into frames and received frames back into an ordered run of bytes. On
 * the way out, OnSendStreamData passes data through the slicer, and SendPayloadFragments
 * serializes each fragment for the writer; acknowledgements and OnFlush push out what the slicer
 * still holds. On the way in, AddReceivedFrame stores payloads by position, and the contiguous
 * front leaves through ConsumeReceiveBuffer or OnReadStreamData, which advance the same window
 * fields. A graceful close parks a callback that MaybeDestroyFromWriteSide runs once the writer
 * has nothing left.
 */
#include "kvt/stream/reliable_stream.h"

#include <algorithm>
#include <utility>

#include "kvt/base/kvt_logging.h"

// Every line of a reliable stream names it.
#define RELIABLE_LOG(severity) KVT_LOG(severity) << "Reliable(" << stream_id() << ") "

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

// A gap this many frames beyond the receive buffer is logged (and still buffered).
constexpr uint32_t kLargeGap = 100;

}  // namespace

// A direction with the outgoing bit gets a writer and no reader, any other a reader only; the flow
// control settings apply to both.
StreamBase::StreamConfig ReliableStream::BuildConfig(Direction direction, const Config& config) {
  StreamConfig stream_config;
  stream_config.bidirectional_stream_id = config.bidirectional_stream_id;
  // Capped before the narrowing cast, so that 300 becomes 255 instead of wrapping to 44.
  const auto type = static_cast<WriterType>(std::min<uint32_t>(config.writer_type, 0xFF));
  if (direction & kDirectionOutgoing) {
    StreamConfig::WriterConfig writer;
    writer.writer_type = type;
    writer.sending_queue_type = SendingQueueType::kOrderFirst;
    // Reliable data is resent until it is acknowledged: no retry limit and no expiry.
    writer.max_retry_times = CachedFrame::kUnlimitedRetries;
    writer.expiration = Delta::Infinite();
    writer.max_buffer_size = std::min(config.max_send_buffer_size, kMaxSendBufferSize);
    writer.packet_mark = config.packet_mark;
    stream_config.writer = writer;
  } else {
    stream_config.reader = StreamConfig::ReaderConfig{type};
  }
  stream_config.flow_control =
      StreamConfig::FlowControlConfig{config.initial_send_window_offset, config.initial_receive_window,
                                      config.receive_window_size_limit, config.scale_windows_from_rtt};
  return stream_config;
}

// The |serializer| parameter is already moved from when |slicer_| is built, so the overhead is
// read through the qualified base accessor; the plain name would mean the emptied parameter.
ReliableStream::ReliableStream(uint16_t stream_id, StreamBaseVisitor* visitor,
                               std::unique_ptr<StreamSerializerInterface> serializer, uint16_t type_id,
                               std::vector<uint8_t> meta, const Clock* clock, Direction direction,
                               const Config& config)
    : StreamBase(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock,
                 BuildConfig(direction, config)),
      slicer_(this, StreamBase::serializer() ? StreamBase::serializer()->MaxSerializedOverhead() : 0,
              config.coalesce_small_writes) {}

void ReliableStream::OnFrameReceived(uint32_t sequence, const StreamFrame& frame) {
  const uint32_t mask = sequence_mask();
  // The distance is taken modulo the sequence space, so it survives wraparound. With a mask of
  // 0xFFFF and 5 expected, sequence 3 is 2 behind and too old, while 7 gives 65534, which is in
  // the upper half and counts as ahead.
  const uint32_t behind = (next_expected_ - sequence) & mask;
  if (behind == 0 || behind >= mask / 2) {
    AddReceivedFrame(sequence, frame);
    return;
  }
  if (stats_visitor() != nullptr) stats_visitor()->OnFrameReceived(frame.SerializedSize(), false);
  RELIABLE_LOG(0) << "received too old frame " << sequence << ", expected " << next_expected_;
}

void ReliableStream::AddReceivedFrame(uint32_t sequence, const StreamFrame& frame) {
  memory::MemSlice payload;
  if (serializer() == nullptr || !serializer()->SerializeFrom(frame.payload(), &payload)) {
    if (stats_visitor() != nullptr) stats_visitor()->OnFrameReceived(frame.SerializedSize(), false);
    return;
  }
  // With 10 expected, sequence 13 has index 3; an empty buffer then grows to 4 entries, the first
  // three of them holes. The map key adds the index to a 64-bit front that does not wrap with the
  // sequence, so the first map element stays the oldest.
  const uint32_t index = (sequence - next_expected_) & sequence_mask();
  bool accepted = false;
  if (index < receive_buffer_entries_) {
    // Within the known range a frame is accepted only if it fills a hole; a duplicate of a held
    // one is refused.
    accepted = received_.count(receive_buffer_front_ + index) == 0;
  } else {
    if (index > receive_buffer_entries_ + kLargeGap) {
      RELIABLE_LOG(1) << "Lost too much frames, expected: " << next_expected_ << ", received: " << sequence;
    }
    receive_buffer_entries_ = static_cast<size_t>(index) + 1;
    accepted = true;
  }
  // An empty payload fills nothing: its entry stays a hole.
  if (accepted && !payload.Empty()) received_.emplace(receive_buffer_front_ + index, payload);
  if (stats_visitor() != nullptr) stats_visitor()->OnFrameReceived(frame.SerializedSize(), accepted);
  uint64_t offset = 0;
  // Flow control learns the end of this payload, its offset plus its length, and only for accepted
  // frames.
  if (accepted && flow_controller() != nullptr && serializer()->ParseOffset(frame.payload(), &offset)) {
    flow_controller()->UpdateHighestReceivedOffset(offset + payload.Length());
  }
  MaybeStreamReadable();
}

// Level triggering delivers whenever the front is contiguous. Edge triggering delivers only if
// nothing was readable after the last take, which |readable_| remembers.
void ReliableStream::MaybeStreamReadable() {
  if (!incoming_visitor_registered() || !IsStreamReadable()) return;
  if (incoming_trigger_mode() == TriggerMode::kLevelTriggered ||
      (incoming_trigger_mode() == TriggerMode::kEdgeTriggered && !readable_)) {
    ConsumeReceiveBuffer();
  }
}

void ReliableStream::ConsumeReceiveBuffer() {
  const uint32_t mask = sequence_mask();
  while (incoming_visitor_registered() && IsStreamReadable()) {
    // The entry is taken out and the window advanced before the callback, so that a ReadStreamData
    // call made inside it starts at the following frame.
    memory::MemSlice slice = std::move(received_.begin()->second);
    received_.erase(received_.begin());
    ++receive_buffer_front_;
    --receive_buffer_entries_;
    next_expected_ = (next_expected_ + 1) & mask;
    const uint32_t expected_after_take = next_expected_;
    if (!RecvStreamData(slice)) {
      // An unchanged |next_expected_| means the window still stands right behind this slice, so it
      // can go back to the front. Once a nested read has moved the window, the slice no longer
      // fits there and counts as consumed.
      if (next_expected_ == expected_after_take) {
        // The application left the data: it stays first for ReadStreamData or the next delivery.
        --receive_buffer_front_;
        ++receive_buffer_entries_;
        received_.emplace(receive_buffer_front_, std::move(slice));
        next_expected_ = (next_expected_ - 1) & mask;
        break;
      }
      RELIABLE_LOG(2) << "Do NOT call |ReadStreamData| and return false in on_stream_frame_received";
    }
    // Receive credit is given only for data that was taken; the put-back path leaves the loop
    // before this.
    if (flow_controller() != nullptr) flow_controller()->AddBytesConsumed(slice.Length());
  }
  readable_ = IsStreamReadable();
}

bool ReliableStream::OnReadStreamData(std::vector<memory::MemSlice>* out, uint32_t max_bytes) {
  if (out == nullptr || receive_buffer_entries_ == 0) return false;
  uint32_t sum = 0;
  while (IsStreamReadable() && sum < max_bytes) {
    memory::MemSlice& front = received_.begin()->second;
    const uint32_t room = max_bytes - sum;
    uint32_t taken = 0;
    if (front.Length() > room) {
      // A frame larger than the remaining room is split: with 600 bytes of room and 1000 in front,
      // 600 go out and 400 stay under the same key. The window does not move, as the frame is not
      // finished.
      memory::MemSlice part = front;
      part.SetRelativeEndPointer(room);
      out->push_back(std::move(part));
      front.AdjustBeginPointer(room);
      taken = room;
    } else {
      taken = front.Length();
      out->push_back(std::move(front));
      received_.erase(received_.begin());
      ++receive_buffer_front_;
      --receive_buffer_entries_;
      next_expected_ = (next_expected_ + 1) & sequence_mask();
    }
    sum += taken;
    if (flow_controller() != nullptr) flow_controller()->AddBytesConsumed(taken);
  }
  readable_ = IsStreamReadable();
  return sum > 0;
}

StreamWriteResult ReliableStream::OnSendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority, uint32_t context) {
  // A graceful close refuses new writes at once, although queued data is still being sent.
  if (write_side_closed_) return WriteResult::kBrokenPipe;
  std::vector<MemSliceSpanWithCtx> fragments;
  const StreamWriteResult result =
      slicer_.AddStreamData(std::move(data), context, &fragments, clock()->Now(), (flags & kSendPush) != 0);
  if (result.code() == WriteResult::kNoBuffer) {
    const uint32_t room = writer() != nullptr ? writer()->GetRemainingCacheSize() : 0;
    KVT_LOG_LIMITED(2) << "Reliable(" << stream_id() << ") no buffer left in stream, cache_size_limitation: "
                       << (room > slicer_.buffered_bytes() ? room - slicer_.buffered_bytes() : 0);
    return result;
  }
  if (result.code() != WriteResult::kOk && result.code() != WriteResult::kTruncated) return result;
  SendPayloadFragments(std::move(fragments), flags);
  // Cleared after sending, so every fragment produced by the first accepted write carries the
  // duplicate count.
  first_data_pending_ = false;
  return result;
}

// Passes each fragment to the writer as a new frame; without a writer or serializer the fragments
// are dropped.
void ReliableStream::SendPayloadFragments(std::vector<MemSliceSpanWithCtx> fragments, uint8_t flags) {
  StreamWriterInterface* stream_writer = writer();
  if (stream_writer == nullptr || serializer() == nullptr) return;
  for (MemSliceSpanWithCtx& fragment : fragments) {
    CachedFrame frame;
    // The length and the context are read before the fragment is moved into the serializer, so the
    // length covers the payload without what serializing adds.
    frame.data_length = static_cast<uint16_t>(std::min<uint32_t>(fragment.Total(), UINT16_MAX));
    frame.flags = static_cast<uint8_t>(flags & CachedFrame::kPush);
    frame.priority = priority();
    frame.duplicate_times = first_data_pending_ ? first_frame_duplicate_times_ : 0;
    const uint32_t context = fragment.ctx();
    memory::MemSliceSpan serialized;
    uint32_t sequence = 0;
    if (!serializer()->SerializeToAndGetSeq(std::move(fragment), &serialized, &sequence)) continue;
    frame.sequence = sequence;
    frame.payload = MemSliceSpanWithCtx(std::move(serialized), context);
    stream_writer->WriteNewFrame(std::move(frame));
  }
}

void ReliableStream::OnFrameAckedInBulkInternal(const StreamFrameList&, Time now) {
  // Flushing comes before the close check: fragments handed to the writer here must still hold
  // back a pending close.
  if (!slicer_.empty()) SendPayloadFragments(slicer_.MaybeFlush(now), 0);
  MaybeDestroyFromWriteSide();
}

void ReliableStream::OnFlush() {
  // Without a writer the slicer is left untouched, since flushed fragments would have nowhere to
  // go.
  if (writer() == nullptr || slicer_.empty()) return;
  SendPayloadFragments(slicer_.FlushData(), 0);
}

uint8_t ReliableStream::SetFirstFrameDuplicateTimes(uint8_t times) {
  RELIABLE_LOG(1) << "Set first frame repeat send times: " << static_cast<int>(times);
  // Returns the value in effect, so a request for 5 yields 2.
  first_frame_duplicate_times_ = std::min(times, kMaxFirstFrameDuplicateTimes);
  return first_frame_duplicate_times_;
}

uint32_t ReliableStream::GetAvailableSendBuffer() const {
  if (writer() == nullptr) return 0;
  const uint32_t room = writer()->GetRemainingCacheSize();
  // Bytes waiting in the slicer will need writer room too: 1000 free with 300 buffered leaves 700.
  // The comparison keeps the unsigned subtraction from wrapping.
  return room > slicer_.buffered_bytes() ? room - slicer_.buffered_bytes() : 0;
}

void ReliableStream::OnStartDestroying(Source source, ErrorCode code, const std::string& detail,
                                       DestroyStreamOption) {
  if (destroyed_) return;
  // An error or a close by the peer ends the stream at once and discards what the slicer holds;
  // the other closes take the graceful path below.
  if ((code != ErrorCode::kNoError && code != ErrorCode::kSessionClosed) || source == Source::kPeer) {
    slicer_.Clear();
    destroyed_ = true;
    DestroyAndCallBack(source, code, detail);
    return;
  }
  // Buffered bytes must reach the writer before the check at the end, or the writer could look
  // finished while data remains.
  OnFlush();
  write_side_closed_ = true;
  close_callback_ = [this, source, code, detail] {
    destroyed_ = true;
    DestroyAndCallBack(source, code, detail);
  };
  MaybeDestroyFromWriteSide();
}

void ReliableStream::MaybeDestroyFromWriteSide() {
  if (!write_side_closed_ || destroyed_ || !close_callback_) return;
  // A stream without a writer has nothing to wait for and closes right away.
  if (writer() != nullptr && !writer()->NothingToWrite()) return;
  // The callback is moved to a local and the member cleared before the call, so a nested call
  // finds none and it runs once.
  const std::function<void()> callback = std::move(close_callback_);
  close_callback_ = nullptr;
  callback();
}

}  // namespace quaro::kvt

#undef RELIABLE_LOG
