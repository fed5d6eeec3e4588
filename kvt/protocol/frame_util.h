// Small helpers shared by the frame parsers and writers of kvt/protocol.
#pragma once

#include <cstdint>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"
#include "kvt/protocol/frame_header.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt::internal {

// Reads the common header of the frame that starts |reader| and checks that the frame's length
// is at least |min_length| and fits what is left; stores the length in |length|.
inline bool ReadFrameHeader(DataReader* reader, uint16_t min_length, uint16_t* length) {
  uint16_t header = 0;
  const uint64_t left = reader->BytesRemaining();
  if (!reader->ReadValue(&header)) return false;
  *length = FrameLengthOf(header);
  return *length >= min_length && *length <= left;
}

// Writes a frame into one new block of exactly |size| bytes and points |out| at it; |write| is
// called with a DataWriter over the block.
template <typename Write>
bool SerializeToNewBlock(uint16_t size, memory::MemSlice* out, Write write) {
  if (out == nullptr) return false;
  memory::MemBufPtr block(memory::MemBuf::Create(size));
  DataWriter writer(block->Data(), size);
  if (!write(&writer) || writer.length() != size) return false;
  *out = memory::MemSlice(block.release(), size);
  return true;
}

}  // namespace quaro::kvt::internal
