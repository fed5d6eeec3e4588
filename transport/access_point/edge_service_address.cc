/*
 * Converts an edge server record between its wire form, raw address bytes and a socket address;
 * the two stream operators must keep the address before the port.
 */
#include "transport/access_point/edge_service_address.h"

namespace quaro::access_point::protocol {

commons::packer& operator<<(commons::packer& out, const EdgeServiceAddress& address) {
  return out << address.ip << address.port;
}

commons::unpacker& operator>>(commons::unpacker& in, EdgeServiceAddress& address) {
  return in >> address.ip >> address.port;
}

commons::ip::sockaddr_t ToSocketAddress(const EdgeServiceAddress& address, const std::string& nat64_prefix) {
  commons::ip::sockaddr_t socket_address = commons::ip::to_address(commons::ip::from_vector(address.ip), address.port);
  if (!nat64_prefix.empty()) commons::ip::adapt_address_with_nat64_prefix(nat64_prefix, socket_address);
  return socket_address;
}

EdgeServiceAddress ToEdgeServiceAddress(const commons::ip::sockaddr_t& address) {
  EdgeServiceAddress record;
  record.ip = commons::ip::to_vector(commons::ip::address_to_ip(address));
  record.port = commons::ip::address_to_port(address);
  return record;
}

}  // namespace quaro::access_point::protocol
