#include "kvt/network/rtp_serializer.h"

#include <algorithm>

#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

RTPSerializer::RTPSerializer(Random* random) : source_(random != nullptr ? random->RandUint32() : 0) {}

bool RTPSerializer::SerializeTo(memory::MemSliceSpan* datagram) {
  // A span already holding its 255 slices has no room for the header: the datagram must not go out bare,
  // and it takes no sequence number.
  if (datagram == nullptr || datagram->Count() >= memory::MemSliceSpan::kMaxSlices) return false;
  ++sequence_;
  memory::MemSlice header(memory::MemBuf::Create(kHeaderSize), kHeaderSize);
  uint8_t* bytes = header.Data();
  bytes[0] = 0x81;
  bytes[1] = 0x60;
  bytes[2] = static_cast<uint8_t>(sequence_ >> 8);
  bytes[3] = static_cast<uint8_t>(sequence_);
  bytes[4] = 0;
  bytes[5] = 0;
  bytes[6] = static_cast<uint8_t>(sequence_ >> 8);
  bytes[7] = static_cast<uint8_t>(sequence_);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(source_ >> (8 * i));
  return datagram->EmplaceFront(std::move(header)) != nullptr;
}

bool RTPSerializer::SerializeFrom(memory::MemSlice* datagram) {
  if (datagram == nullptr) return false;
  datagram->AdjustBeginPointer(std::min(kHeaderSize, datagram->Length()));
  return true;
}

}  // namespace quaro::kvt
