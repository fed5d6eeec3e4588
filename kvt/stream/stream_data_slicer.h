// Cuts a reliable stream's application data into fragments that each fit one stream frame,
// optionally holding small writes back to coalesce them and truncating what does not fit the
// send buffer. The reliable stream hands the fragments to its writer as cached frames.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/mem_slice_span_with_ctx.h"
#include "kvt/stream/stream_types.h"
#include "transport/memory/mem_slice_span.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class StreamBase;

// Cuts |data| into fragments of at most |max_fragment_size| bytes carrying |context|, appended to
// |out| (pieces of exactly the maximum but for the last). With |remainder| the last, shorter
// piece goes there instead of |out|. |data| is left empty.
void FragmentizePayload(memory::MemSliceSpan data, uint32_t context, uint32_t max_fragment_size,
                        std::vector<MemSliceSpanWithCtx>* out, memory::MemSliceSpan* remainder = nullptr);
// Returns the first |keep| bytes of |span| (all of it when it is shorter).
memory::MemSliceSpan TruncatePayload(const memory::MemSliceSpan& span, uint32_t keep);

class StreamDataSlicer {
 public:
  static constexpr time::Time::Delta kMaxCoalesceDelay = time::Time::Delta::FromMilliseconds(200);

  // Slices the data of |stream| (its writer and session give the room and the frame size);
  // |serializer_overhead| bytes of each frame go to the stream header; small writes are held
  // back when |coalesce_small_writes|.
  StreamDataSlicer(const StreamBase* stream, uint32_t serializer_overhead, bool coalesce_small_writes);
  StreamDataSlicer(const StreamDataSlicer&) = delete;
  StreamDataSlicer& operator=(const StreamDataSlicer&) = delete;

  // Takes |data| with |context| at |now| and appends the fragments ready to send to |out|
  // (everything held back as well when |flush|); kNoBuffer, with nothing taken, when it does not
  // fit the writer's room (kTruncated with the prefix that fits when truncation is on).
  StreamWriteResult AddStreamData(memory::MemSliceSpan data, uint32_t context, std::vector<MemSliceSpanWithCtx>* out,
                                  time::Time now, bool flush);
  // Adds |data| to the held-back bytes, starting their age at |now| when there were none.
  void AppendSmallBuffer(memory::MemSliceSpan data, time::Time now);
  // The held-back bytes as fragments once they are older than 200 ms at |now| or the writer has
  // drained; none otherwise.
  std::vector<MemSliceSpanWithCtx> MaybeFlush(time::Time now);
  // The held-back bytes as fragments.
  std::vector<MemSliceSpanWithCtx> FlushData();
  // Drops the held-back bytes.
  void Clear();

  void set_payload_truncation(bool enable) { payload_truncation_ = enable; }
  // The bytes held back for coalescing.
  uint32_t buffered_bytes() const { return small_buffer_.Total(); }
  bool empty() const { return small_buffer_.Total() == 0; }

 private:
  // The application bytes one frame carries.
  uint32_t FragmentSize() const;

  memory::MemSliceSpan small_buffer_;
  time::Time first_byte_time_;
  const StreamBase* stream_;
  uint32_t serializer_overhead_;
  bool coalesce_small_writes_;
  bool payload_truncation_ = false;
};

}  // namespace quaro::kvt
