// Socket-address value types over commons::ip::sockaddr_t: the general form that keys the kvt
// engine's per-address tables (with its hash), and the IPv4, IPv6 and other-family views.
#pragma once

#include <cstdint>
#include <string>

#include "transport/commons/ip.h"

namespace quaro::network {

// An IPv4 address as a host-order number (first octet most significant) and a host-order port.
struct NewSockAddress4 {
  uint32_t address = 0;
  uint16_t port = 0;
};

class GeneralSocketAddress {
 public:
  // 0 IPv4, 1 IPv6, 2 any other family.
  enum Type : uint8_t { kIpv4 = 0, kIpv6 = 1, kOther = 2 };

  // An all-zero address (no family).
  GeneralSocketAddress() = default;
  // A copy of |address|.
  explicit GeneralSocketAddress(const commons::ip::sockaddr_t& address) : address_(address) {}
  // The address of IP |text| and host-order |port| (all zero when |text| is no IP address).
  GeneralSocketAddress(const std::string& text, uint16_t port);
  // The IPv4 address |address|.
  explicit GeneralSocketAddress(const NewSockAddress4& address);

  uint8_t GetSocketAddressType() const;
  // The host-order port (0 for other families).
  uint16_t GetPort() const;
  // The masked address text with its port, for log lines.
  std::string ToDebugString() const;
  // IPv4: the first two octets in bits 16-31 (second octet highest) and the port in bits 0-15;
  // IPv6: CityHash64 of the 16 address bytes followed by the port as 2 little-endian bytes.
  uint64_t GetHash() const;

  const commons::ip::sockaddr_t& address() const { return address_; }
  const sockaddr* sockaddr_ptr() const { return &address_.sa; }
  // The socket-address length for the socket calls (16, 28 or 0).
  size_t Length() const { return commons::ip::length_from_address(address_); }

  // Same family and, for IPv4 and IPv6, same address and port.
  friend bool operator==(const GeneralSocketAddress& a, const GeneralSocketAddress& b) {
    return commons::ip::is_same_address(a.address_, b.address_);
  }

 protected:
  commons::ip::sockaddr_t address_{};
};

// The IPv4 view of a socket address.
class SocketAddress4 : public GeneralSocketAddress {
 public:
  // The IPv4 address |address| (network byte order) and host-order |port|.
  SocketAddress4(uint32_t address, uint16_t port);
  explicit SocketAddress4(const GeneralSocketAddress& address) : GeneralSocketAddress(address) {}
  // The address as a host-order number (first octet most significant) and the port.
  NewSockAddress4 ToNewSockAddress4() const;
};

// The IPv6 view of a socket address.
class SocketAddress6 : public GeneralSocketAddress {
 public:
  explicit SocketAddress6(const GeneralSocketAddress& address) : GeneralSocketAddress(address) {}
  const sockaddr_in6& sin6() const { return address_.sin6; }
};

// The view of a socket address of another family.
class SocketAddressUnix : public GeneralSocketAddress {
 public:
  explicit SocketAddressUnix(const GeneralSocketAddress& address)
      : GeneralSocketAddress(address) {}
};

}  // namespace quaro::network
