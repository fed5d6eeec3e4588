/*
 * Turns application bytes into pieces that fit one stream frame. AddStreamData first checks the
 * total, held-back bytes included, against the writer's free bytes and free sequence numbers, and
 * only then takes the data: straight into fragments, or through small_buffer_ when coalescing.
 * MaybeFlush and FlushData run the same path without new data to drain that buffer.
 * first_byte_time_ dates the held bytes and has to be reset together with them, which Clear does.
 */
#include "kvt/stream/stream_data_slicer.h"

#include <algorithm>
#include <utility>

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

using time::Time;

namespace {

// A view of |length| bytes of |slice| from |offset| on.
memory::MemSlice SubSlice(const memory::MemSlice& slice, uint32_t offset, uint32_t length) {
  memory::MemSlice piece = slice;
  piece.AdjustBeginPointer(offset);
  piece.SetRelativeEndPointer(length);
  return piece;
}

}  // namespace

void FragmentizePayload(memory::MemSliceSpan data, uint32_t context, uint32_t max_fragment_size,
                        std::vector<MemSliceSpanWithCtx>* out, memory::MemSliceSpan* remainder) {
  if (out == nullptr || data.Total() == 0 || max_fragment_size == 0) return;
  // Input shorter than one fragment goes to |out| even when |remainder| is given; AddStreamData
  // passes a remainder only when at least one full fragment is there.
  if (data.Total() < max_fragment_size) {
    out->emplace_back(std::move(data), context);
    return;
  }
  memory::MemSliceSpan current;
  for (const memory::MemSlice& slice : data) {
    if (slice.Empty()) continue;
    // |current| is shorter than one fragment here, so past this test |used| is at least 1 and at
    // most the slice's length. With a maximum of 1000 and slices of 600 and 1700, the second slice
    // gives 400 bytes to complete the first fragment, then 1000 as a fragment of its own, and its
    // last 300 start the next |current|.
    if (current.Total() + slice.Length() < max_fragment_size) {
      current.EmplaceBack(slice);
      continue;
    }
    uint32_t used = max_fragment_size - current.Total();
    current.EmplaceBack(SubSlice(slice, 0, used));
    out->emplace_back(std::move(current), context);
    current = memory::MemSliceSpan();
    while (slice.Length() - used >= max_fragment_size) {
      out->emplace_back(memory::MemSliceSpan(SubSlice(slice, used, max_fragment_size)), context);
      used += max_fragment_size;
    }
    if (used < slice.Length()) current.EmplaceBack(SubSlice(slice, used, slice.Length() - used));
  }
  if (current.Total() == 0) return;
  if (remainder != nullptr) {
    *remainder = std::move(current);
  } else {
    out->emplace_back(std::move(current), context);
  }
}

memory::MemSliceSpan TruncatePayload(const memory::MemSliceSpan& span, uint32_t keep) {
  if (span.Total() <= keep) return span;
  memory::MemSliceSpan kept;
  for (const memory::MemSlice& slice : span) {
    // Slices are kept whole until one crosses the limit, and that one is cut: keeping 1000 bytes
    // of two 600-byte slices takes 600 and then 400.
    if (kept.Total() >= keep) break;
    const uint32_t room = keep - kept.Total();
    kept.EmplaceBack(slice.Length() <= room ? slice : SubSlice(slice, 0, room));
  }
  return kept;
}

StreamDataSlicer::StreamDataSlicer(const StreamBase* stream, uint32_t serializer_overhead, bool coalesce_small_writes)
    : stream_(stream), serializer_overhead_(serializer_overhead), coalesce_small_writes_(coalesce_small_writes) {}

// Returns 0 without a session visitor or writer, or when the overhead alone fills the frame;
// AddStreamData answers that with kBrokenPipe. With frames of 1400, an overhead of 20 and 100
// reserved, a fragment holds 1280 bytes; with 1390 reserved it holds 1380.
uint32_t StreamDataSlicer::FragmentSize() const {
  const StreamBaseVisitor* visitor = stream_->session_visitor();
  const StreamWriterInterface* writer = stream_->writer();
  if (visitor == nullptr || writer == nullptr) return 0;
  const uint32_t max_frame = visitor->MaxFrameSize();
  const uint32_t reserved = writer->GetReservedFrameSize();
  if (max_frame > serializer_overhead_ + reserved) return max_frame - serializer_overhead_ - reserved;
  // The stream header does not leave room for data: it goes out alone first, and the fragments
  // are cut to fit a frame without it.
  return max_frame > serializer_overhead_ ? max_frame - serializer_overhead_ : 0;
}

StreamWriteResult StreamDataSlicer::AddStreamData(memory::MemSliceSpan data, uint32_t context,
                                                  std::vector<MemSliceSpanWithCtx>* out, Time now, bool flush) {
  // Summed in 64 bits so that two 32-bit totals cannot wrap and slip past the room check.
  uint64_t total = uint64_t{data.Total()} + small_buffer_.Total();
  if (total == 0) return StreamWriteResult(WriteResult::kOk, 0);
  const StreamWriterInterface* writer = stream_->writer();
  const uint32_t fragment_size = FragmentSize();
  if (writer == nullptr || fragment_size == 0) return WriteResult::kBrokenPipe;

  const uint32_t remaining = writer->GetRemainingCacheSize();
  StreamWriteResult result(WriteResult::kOk, data.Total());
  if (total > remaining) {
    // The held-back bytes were accepted by earlier calls, so only the new data is cut. With room
    // for 1000 bytes, 300 held and 900 new, 700 are kept and reported. When the held bytes alone
    // use up the room, the call is refused and they stay held.
    const uint32_t buffered = small_buffer_.Total();
    if (!payload_truncation_ || remaining <= buffered) return WriteResult::kNoBuffer;
    const uint32_t keep = remaining - buffered;
    data = TruncatePayload(data, keep);
    result = StreamWriteResult(WriteResult::kTruncated, keep);
    total = remaining;
  }
  // Every fragment takes a stream sequence number; they must not outrun the writer's window.
  if ((total + fragment_size - 1) / fragment_size > writer->GetRemainingFrameCount()) return WriteResult::kNoBuffer;

  // Nothing has been taken up to here, so the refusals above leave the held bytes untouched. Only
  // this direct path passes |context| on; coalesced fragments, which may join several writes,
  // carry 0.
  if (!coalesce_small_writes_) {
    FragmentizePayload(std::move(data), context, fragment_size, out);
    return result;
  }
  AppendSmallBuffer(std::move(data), now);
  if (flush || writer->NothingToWrite()) {
    FragmentizePayload(std::move(small_buffer_), 0, fragment_size, out);
    Clear();
  } else if (total >= fragment_size) {
    memory::MemSliceSpan remainder;
    FragmentizePayload(std::move(small_buffer_), 0, fragment_size, out, &remainder);
    // Clear has to come before the tail is held again: AppendSmallBuffer starts the age at |now|
    // only when it finds the buffer empty.
    Clear();
    if (remainder.Total() > 0) AppendSmallBuffer(std::move(remainder), now);
  }
  return result;
}

void StreamDataSlicer::AppendSmallBuffer(memory::MemSliceSpan data, Time now) {
  if (data.Total() == 0) return;
  // Later appends do not move this time, so a steady trickle of small writes cannot put off the
  // flush.
  if (small_buffer_.Total() == 0) first_byte_time_ = now;
  for (const memory::MemSlice& slice : data) {
    if (slice.Empty()) continue;
    // A span holds at most 255 slices: many small writes are joined rather than dropped.
    if (small_buffer_.Count() >= memory::MemSliceSpan::kMaxSlices) small_buffer_ = small_buffer_.ToSingleBlock();
    small_buffer_.EmplaceBack(slice);
  }
}

std::vector<MemSliceSpanWithCtx> StreamDataSlicer::MaybeFlush(Time now) {
  const StreamWriterInterface* writer = stream_->writer();
  // An uninitialized time means nothing is held. Bytes held for exactly 200 ms are not old yet.
  const bool old = first_byte_time_.IsInitialized() && first_byte_time_ + kMaxCoalesceDelay < now;
  if (old || (writer != nullptr && writer->NothingToWrite())) return FlushData();
  return {};
}

std::vector<MemSliceSpanWithCtx> StreamDataSlicer::FlushData() {
  std::vector<MemSliceSpanWithCtx> fragments;
  // The default time is never stored, because the empty data returns early from AppendSmallBuffer
  // and a flush leaves no remainder. If the call is refused, the list comes back empty and the
  // bytes stay held for a later attempt.
  AddStreamData(memory::MemSliceSpan(), 0, &fragments, Time(), true);
  return fragments;
}

void StreamDataSlicer::Clear() {
  small_buffer_ = memory::MemSliceSpan();
  first_byte_time_ = Time();
}

}  // namespace quaro::kvt
