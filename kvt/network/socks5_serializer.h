// The SOCKS5 disguise: every datagram starts with the same 10-byte UDP relay header
// (01 00 00 01 01 00 00 7F 10 27), shared by reference.
#pragma once

#include "kvt/network/forged_protocol_serializer.h"

namespace quaro::kvt {

class Socks5Serializer : public ForgedProtocolSerializer {
 public:
  static constexpr uint32_t kHeaderSize = 10;

  Socks5Serializer();
  Socks5Serializer(const Socks5Serializer&) = delete;
  Socks5Serializer& operator=(const Socks5Serializer&) = delete;

  bool SerializeTo(memory::MemSliceSpan* datagram) override;
  bool SerializeFrom(memory::MemSlice* datagram) override;

 private:
  memory::MemSlice header_;
};

}  // namespace quaro::kvt
