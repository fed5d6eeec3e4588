// Parses arbitrary bytes as a plain data packet into one reused packet; a parsed packet must
// serialise again within its own size accounting.
#include <cstddef>
#include <cstdint>

#include "kvt/protocol/data_packet.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static quaro::kvt::DataPacket packet(nullptr);
  packet.Clear();
  quaro::memory::MemSlice slice(quaro::memory::MemBuf::Create(data, static_cast<uint32_t>(size)),
                                static_cast<uint32_t>(size));
  const bool plausible = quaro::kvt::DataPacket::IsPossiblyValidPlaintextDataPacket(slice);
  if (!packet.SerializeFrom(slice)) return 0;
  if (!plausible) __builtin_trap();  // every parsable packet passes the cheap test
  quaro::memory::MemSliceSpan span;
  if (packet.SerializeTo(&span, 0) && span.Total() > packet.size()) __builtin_trap();
  return 0;
}
