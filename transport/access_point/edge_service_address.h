// One edge server of an edge-allocation answer: its raw address and port. Read from and written
// into the edge-allocation messages by the packer and unpacker operators below, and turned into
// a socket address and back for the edge allocator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/commons/ip.h"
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

// The socket address of |address|: all zero unless its raw address has 4 or 16 bytes. With a
// non-empty |nat64_prefix| (raw bytes), an IPv4 result becomes the IPv6 address of that prefix
// and the IPv4 bytes, same port.
commons::ip::sockaddr_t ToSocketAddress(const EdgeServiceAddress& address, const std::string& nat64_prefix);
// The record of socket |address|: 4 raw bytes for IPv4, 16 for IPv6, none otherwise; its port.
EdgeServiceAddress ToEdgeServiceAddress(const commons::ip::sockaddr_t& address);

}  // namespace quaro::access_point::protocol
