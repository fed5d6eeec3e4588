// Drives the kvt read cursor with an operation script taken from the input: every read must stay
// inside the buffer, and a VarInt62 read back must re-encode to at most the bytes it took.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"
#include "kvt/base/kvt_tag_value_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quaro::kvt::DataReader;
  using quaro::kvt::DataWriter;
  DataReader reader(data, size);
  uint8_t scratch[8];
  while (!reader.IsDoneReading()) {
    const uint8_t op = reader.PeekByte();
    reader.Skip(1);
    const uint64_t before = reader.position();
    switch (op % 7) {
      case 0: {
        uint64_t value = 0;
        if (reader.ReadVarInt62(&value)) {
          uint8_t out[8];
          DataWriter writer(out, sizeof(out));
          if (!writer.WriteVarInt62(value) || writer.length() > reader.position() - before) __builtin_trap();
        } else if (reader.position() != before) {
          __builtin_trap();
        }
        break;
      }
      case 1: {
        std::string text;
        reader.ReadStringWithSize(&text);
        break;
      }
      case 2: {
        std::string_view view;
        if (reader.ReadStringWithSize(&view) && view.data() + view.size() > reinterpret_cast<const char*>(data) + size) {
          __builtin_trap();
        }
        break;
      }
      case 3: {
        uint32_t value = 0;
        reader.ReadValue(&value);
        break;
      }
      case 4:
        reader.ReadBytes(scratch, op % 9 > 8 ? 8 : op % 9);
        break;
      case 5: {
        std::string text;
        reader.ReadString(&text, op >> 3);
        break;
      }
      default:
        reader.PeekByte();
        break;
    }
    if (reader.position() > reader.length()) __builtin_trap();
  }
  // The same bytes as a tag/value map: parse, and when it parses, re-serialise to the same size.
  quaro::kvt::KvtTagValueMap map;
  if (map.SerializeFrom(std::string_view(reinterpret_cast<const char*>(data), size))) {
    quaro::memory::MemSlice slice;
    if (!map.SerializeTo(&slice) || slice.Length() > size) __builtin_trap();
  }
  return 0;
}
