// Parses arbitrary bytes as the stream header in front of a received stream frame's payload, the
// first byte choosing where the payload is split into two slices: every parse stays inside the
// bytes, and a stripped payload is exactly the input without the header it reported.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt/base/data_writer.h"
#include "kvt/stream/bypass_stream_serializer.h"
#include "kvt/stream/default_stream_serializer.h"
#include "transport/memory/mem_slice_span.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void ParseWith(quaro::kvt::StreamSerializerInterface* serializer, const quaro::memory::MemSliceSpan& input,
               const std::vector<uint8_t>& bytes, bool with_offset) {
  uint32_t sequence = 0;
  const bool has_sequence = serializer->ParseSeq(input, &sequence);
  uint64_t offset = 0;
  const bool has_offset = serializer->ParseOffset(input, &offset);
  quaro::memory::MemSliceSpan stripped;
  const bool stripped_ok = serializer->SerializeFrom(input, &stripped);
  quaro::memory::MemSlice joined;
  Check(serializer->SerializeFrom(input, &joined) == stripped_ok);
  if (!stripped_ok) return;
  Check(has_sequence);
  Check(stripped.Total() > 0 && stripped.Total() <= input.Total());
  // The offset may come in any VarInt62 length, the shortest or not.
  const uint64_t header = input.Total() - stripped.Total();
  if (with_offset) {
    Check(has_offset);
    const uint64_t varint = header - 2;
    Check((varint == 1 || varint == 2 || varint == 4 || varint == 8) &&
          varint >= quaro::kvt::DataWriter::GetVarInt62Len(offset) && varint == (1u << (bytes[2] >> 6)));
  } else {
    Check(header == 2);
  }
  const std::vector<uint8_t> rest = stripped.ToRawBuffer();
  Check(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end()) == rest);
  Check(joined.Length() == rest.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  quaro::memory::MemSliceSpan input;
  if (split > 0) {
    input.EmplaceBack(quaro::memory::MemSlice(quaro::memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(split)),
                                              static_cast<uint32_t>(split)));
  }
  if (bytes.size() > split) {
    const uint32_t rest = static_cast<uint32_t>(bytes.size() - split);
    input.EmplaceBack(quaro::memory::MemSlice(quaro::memory::MemBuf::Create(bytes.data() + split, rest), rest));
  }
  // A header is read from the first slice only: pass just that slice as well, like a datagram.
  quaro::kvt::DefaultStreamSerializer with_offset(true);
  quaro::kvt::DefaultStreamSerializer without_offset(false);
  quaro::kvt::BypassStreamSerializer bypass;
  if (input.Count() == 1) {
    ParseWith(&with_offset, input, bytes, true);
    ParseWith(&without_offset, input, bytes, false);
  } else {
    uint32_t sequence = 0;
    uint64_t offset = 0;
    quaro::memory::MemSliceSpan stripped;
    with_offset.ParseSeq(input, &sequence);
    with_offset.ParseOffset(input, &offset);
    with_offset.SerializeFrom(input, &stripped);
    without_offset.SerializeFrom(input, &stripped);
  }
  quaro::memory::MemSliceSpan same;
  Check(bypass.SerializeFrom(input, &same) && same.Total() == input.Total());
  return 0;
}
