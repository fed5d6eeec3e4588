// Feeds arbitrary bytes to the packet reader: header parsing, dispatch of a message that uses
// every element kind, and stream reassembly with a length-prefixed slicer. Reads must stay
// inside the input and a short read must leave the unpacker not good.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "transport/commons/event_dispatcher.h"
#include "transport/commons/packer.h"
#include "transport/commons/stream_buffer.h"
#include "transport/commons/unpacker.h"

namespace {

using namespace quaro::commons;

struct Everything : packet {
  Everything() : packet(1, 2) {}
  void unmarshall(unpacker& in) override {
    packet::unmarshall(in);
    in >> u8 >> u16 >> u32 >> u64 >> text >> bytes >> entries >> ids;
  }
  void marshall(packer& out) const override {
    packet::marshall(out);
    out << u8 << u16 << u32 << u64 << text << bytes << entries << ids;
  }
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  std::map<int, std::string> entries;
  std::vector<uint32_t> ids;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  event_dispatcher dispatcher;
  dispatcher.add_handler(2, [] { return static_cast<packet*>(new Everything); },
                         [](packet& message, const ip::sockaddr_t*, bool) {
                           // A message that read cleanly packs back to a well-formed packet.
                           packer out;
                           message.pack(out);
                           if (!out.good() || out.length() < packet::kHeaderSize) std::abort();
                         });
  unpacker in(data, size);
  uint16_t server_type = 0;
  uint16_t uri = 0;
  if (dispatcher.parse_event(in, server_type, uri)) {
    dispatcher.dispatch(nullptr, in, server_type, uri, true);
    if (in.position() > in.size()) std::abort();
  }

  // Stream reassembly: frames are packets whose first two bytes give their length.
  stream_buffer stream(
      [&](const char* bytes, size_t n) -> int {
        if (n < 2) return 0;
        const size_t length = static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8);
        if (length < 2) return -1;
        if (length > n) return 0;
        dispatcher.on_event(std::string(bytes, length));
        return static_cast<int>(length);
      },
      4096);
  const size_t half = size / 2;
  if (stream.receive(reinterpret_cast<const char*>(data), half)) {
    (void)stream.receive(reinterpret_cast<const char*>(data) + half, size - half);
  }
  return 0;
}
