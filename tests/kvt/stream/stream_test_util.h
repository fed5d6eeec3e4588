// Helpers for the stream tests: byte spans, and the session's side of acknowledgements and
// losses as a session hands them to a stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvt/base/delayed_destructor.h"
#include "kvt/stream/stream_base.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt::test {

// A span over a copy of |text|.
inline memory::MemSliceSpan SpanOf(const std::string& text) { return memory::MemSliceSpan(text.data(), text.size()); }

// A span over |n| bytes counting up from |first|.
inline memory::MemSliceSpan CountingSpan(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return memory::MemSliceSpan(bytes.data(), bytes.size());
}

inline std::string TextOf(const memory::MemSlice& slice) {
  return std::string(reinterpret_cast<const char*>(slice.Data()), slice.Length());
}

// Hands the acknowledgement of |frames| to |stream| at |now| the way the session does.
inline void SessionAck(StreamBase* stream, std::vector<StreamFrame>* frames, time::Time now) {
  StreamFrameList list;
  for (StreamFrame& frame : *frames) list.push_back(&frame);
  DelayedDestructor::DestructorGuard guard(stream);
  if (!stream->first_acked()) stream->OnFirstAck(list, now);
  if (stream->writer() != nullptr) stream->writer()->OnStreamFrameAckedInBulk(list, now);
  stream->MaybeStreamWritable();
}

// Hands the loss of |frames| to |stream| the way the session does.
inline void SessionLoss(StreamBase* stream, const std::vector<StreamFrame>& frames) {
  DelayedDestructor::DestructorGuard guard(stream);
  for (const StreamFrame& frame : frames) stream->OnSingleStreamFrameLost(frame);
  stream->MaybeStreamWritable();
}

}  // namespace quaro::kvt::test
