// The ping of the UDP connection test: a small packet to an edge server whose only purpose is to
// make UDP traffic flow (any answer proves that UDP gets through).
#pragma once

#include <cstdint>
#include <string>

#include "transport/commons/packet.h"

namespace quaro::transport::rtc::protocol {

class PPing2ET : public commons::packet {
 public:
  static constexpr uint16_t kServerType = 1;
  static constexpr uint16_t kUri = 113;
  static constexpr size_t kFillerSize = 120;

  // A ping with sequence |seq| and |time| (the low 16 bits of a millisecond tick); the filler is
  // 120 bytes of 'a'.
  explicit PPing2ET(uint16_t seq = 0, uint16_t time = 0);

  // Reads the header, then sequence, time and filler, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then sequence, time and filler, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return kUri; }

  uint16_t seq = 0;
  uint16_t time = 0;
  std::string filler;
};

}  // namespace quaro::transport::rtc::protocol
