#include "kvt/network/socks5_serializer.h"

#include <algorithm>

#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

Socks5Serializer::Socks5Serializer() {
  static constexpr uint8_t kHeader[kHeaderSize] = {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x7F, 0x10, 0x27};
  header_ = memory::MemSlice(memory::MemBuf::Create(kHeader, kHeaderSize), kHeaderSize);
}

bool Socks5Serializer::SerializeTo(memory::MemSliceSpan* datagram) {
  if (datagram == nullptr) return false;
  // A span already holding its 255 slices has no room for the header: the datagram must not go out bare.
  return datagram->EmplaceFront(header_) != nullptr;
}

bool Socks5Serializer::SerializeFrom(memory::MemSlice* datagram) {
  if (datagram == nullptr) return false;
  datagram->AdjustBeginPointer(std::min(kHeaderSize, datagram->Length()));
  return true;
}

}  // namespace quaro::kvt
