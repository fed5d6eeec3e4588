#include "kvt/network/random_serializer.h"

#include <algorithm>

#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

bool RandomSerializer::SerializeTo(memory::MemSliceSpan* datagram) {
  if (datagram == nullptr) return false;
  memory::MemSlice header(memory::MemBuf::Create(kHeaderSize), kHeaderSize);
  uint8_t* bytes = header.Data();
  if (random_ != nullptr) {
    random_->RandBytes(bytes, kHeaderSize);
  } else {
    std::fill(bytes, bytes + kHeaderSize, 0);
  }
  bytes[0] = static_cast<uint8_t>((bytes[0] & 0xF8) | 0x01);
  // A full span takes no header: the datagram must not go out bare.
  return datagram->EmplaceFront(std::move(header)) != nullptr;
}

bool RandomSerializer::SerializeFrom(memory::MemSlice* datagram) {
  if (datagram == nullptr) return false;
  datagram->AdjustBeginPointer(std::min(kHeaderSize, datagram->Length()));
  return true;
}

}  // namespace quaro::kvt
