// Parses arbitrary bytes as an ACK frame; a parsed frame must write itself back within its size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt/base/data_writer.h"
#include "kvt/protocol/ack_frame.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  quaro::memory::MemSlice slice(quaro::memory::MemBuf::Create(data, static_cast<uint32_t>(size)),
                                static_cast<uint32_t>(size));
  quaro::kvt::AckFrame frame;
  if (!frame.SerializeFrom(slice)) return 0;
  std::vector<uint8_t> out(frame.SerializedSize());
  quaro::kvt::DataWriter writer(out.data(), out.size());
  frame.SerializeTo(&writer);
  if (writer.length() > out.size()) __builtin_trap();
  return 0;
}
