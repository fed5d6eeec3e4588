/*
 * Builds IPv4 and IPv6 socket addresses from text, numbers or raw structures and derives their
 * type, port, log text and table hash, converting between host and network byte order on the way.
 */
#include "transport/network/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "transport/base/city_hash.h"

namespace quaro::network {

GeneralSocketAddress::GeneralSocketAddress(const std::string& text, uint16_t port)
    : address_(commons::ip::to_address(text, port)) {}

GeneralSocketAddress::GeneralSocketAddress(const NewSockAddress4& address) {
  // to_address takes the address in network order but the port in host order, so only the address
  // is swapped.
  address_.sin = commons::ipv4::to_address(htonl(address.address), address.port);
}

uint8_t GeneralSocketAddress::GetSocketAddressType() const {
  if (address_.sa.sa_family == AF_INET) return kIpv4;
  if (address_.sa.sa_family == AF_INET6) return kIpv6;
  return kOther;
}

uint16_t GeneralSocketAddress::GetPort() const { return commons::ip::address_to_port(address_); }

std::string GeneralSocketAddress::ToDebugString() const {
  return commons::ip::to_desensitize_string(address_);
}

uint64_t GeneralSocketAddress::GetHash() const {
  if (address_.sa.sa_family == AF_INET) {
    const auto* octets = reinterpret_cast<const uint8_t*>(&address_.sin.sin_addr.s_addr);
    // First octets 10 and 1 with port 443 give 0x010A01BB. The last two octets take no part, so
    // operator== has to tell apart addresses with equal hashes.
    return (uint32_t{octets[1]} << 24) | (uint32_t{octets[0]} << 16) | GetPort();
  }
  uint8_t key[18];
  std::memcpy(key, address_.sin6.sin6_addr.s6_addr, 16);
  const uint16_t port = ntohs(address_.sin6.sin6_port);
  key[16] = static_cast<uint8_t>(port & 0xff);
  key[17] = static_cast<uint8_t>(port >> 8);
  return base::CityHash64(key, sizeof(key));
}

SocketAddress4::SocketAddress4(uint32_t address, uint16_t port) {
  address_.sin = commons::ipv4::to_address(address, port);
}

NewSockAddress4 SocketAddress4::ToNewSockAddress4() const {
  return NewSockAddress4{ntohl(address_.sin.sin_addr.s_addr), GetPort()};
}

}  // namespace quaro::network
