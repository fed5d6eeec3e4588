// Parses arbitrary bytes as a handshake packet; a parsed packet hands back exactly its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "kvt/protocol/initial_packet.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  quaro::memory::MemSlice slice(quaro::memory::MemBuf::Create(data, static_cast<uint32_t>(size)),
                                static_cast<uint32_t>(size));
  quaro::kvt::InitialPacket packet;
  if (!packet.SerializeFrom(slice)) return 0;
  quaro::memory::MemSlice out;
  if (!packet.SerializeTo(&out) || out.Length() != size || std::memcmp(out.Data(), data, size) != 0) __builtin_trap();
  std::ostringstream text;
  text << packet;
  return 0;
}
