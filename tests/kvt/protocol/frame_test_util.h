// Helpers for the kvt frame tests: slices over byte vectors, frames serialised to bytes, and an
// acknowledgement's empty receive-time record.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/data_writer.h"
#include "kvt/protocol/ack_frame.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt::test {

using Bytes = std::vector<uint8_t>;

// A slice over a new block holding a copy of |bytes|.
inline memory::MemSlice SliceOf(const Bytes& bytes) {
  return memory::MemSlice(memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size())),
                          static_cast<uint32_t>(bytes.size()));
}

inline Bytes BytesOf(const memory::MemSlice& slice) { return Bytes(slice.Data(), slice.Data() + slice.Length()); }

// The bytes |frame| writes through a DataWriter of |capacity| bytes; empty when it fails.
template <typename Frame>
Bytes Serialize(const Frame& frame, size_t capacity = 4096) {
  Bytes out(capacity);
  DataWriter writer(out.data(), out.size());
  if (!frame.SerializeTo(&writer)) return {};
  out.resize(writer.length());
  return out;
}

// Receive times of an acknowledgement that records none.
inline AckFrame::ReceivedPacketTimes NoTimes() {
  return AckFrame::ReceivedPacketTimes(time::Time::Delta::FromMicroseconds(-1));
}

}  // namespace quaro::kvt::test
