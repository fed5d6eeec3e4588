// One edge server of an edge-allocation answer: its raw address and port. Read from and written
// into the edge-allocation messages by the packer and unpacker operators below.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"

namespace quaro::access_point::protocol {

struct EdgeServiceAddress {
  // The raw address in network byte order: 4 bytes for IPv4, 16 for IPv6.
  std::vector<uint8_t> ip;
  uint16_t port = 0;
};

// Writes |address| to |out|: the address bytes with a u16 count, then the port.
commons::packer& operator<<(commons::packer& out, const EdgeServiceAddress& address);
// Reads |address| from |in| in the same order; a short read clears |in|'s good flag.
commons::unpacker& operator>>(commons::unpacker& in, EdgeServiceAddress& address);

}  // namespace quaro::access_point::protocol
