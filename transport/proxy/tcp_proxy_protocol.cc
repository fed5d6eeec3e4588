/*
 * Converts IPv4 addresses to and from the integer form used in the messages, and writes and reads
 * the message bodies. Each marshall lets the base packet write its part first and then streams the
 * fields; the matching unmarshall reads the same fields in the same order. The fields go out
 * without names or tags, so their order and types are the wire format and must change on both ends
 * together.
 */
#include "transport/proxy/tcp_proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quaro::transport::proxy::protocol {

uint32_t AddressToIp(const commons::ip::sockaddr_t& address) {
  if (address.sa.sa_family != AF_INET) return 0;
  return ntohl(address.sin.sin_addr.s_addr);
}

// Takes both values in host order. AddressToIp loses the port, so a round trip has to carry it
// separately.
commons::ip::sockaddr_t IpToAddress(uint32_t ip, uint16_t port) {
  commons::ip::sockaddr_t address{};
  address.sin.sin_family = AF_INET;
  address.sin.sin_port = htons(port);
  address.sin.sin_addr.s_addr = htonl(ip);
  return address;
}

void PJoinReq::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << value << sid << ticket << detail;
}
void PJoinReq::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> value >> sid >> ticket >> detail;
}

void PJoinRes::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << code << detail;
}
void PJoinRes::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> code >> detail;
}

// The ip and port are written for both link kinds, so the reader need not branch on channelKind.
void PAllocateChannelReq::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << requestNo << channelKind << ip << port;
}
void PAllocateChannelReq::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> requestNo >> channelKind >> ip >> port;
}

// The linkId is written even when code reports a refusal; it has meaning only with code 0.
void PAllocateChannelRes::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << requestNo << code << linkId;
}
void PAllocateChannelRes::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> requestNo >> code >> linkId;
}

void PReleaseChannelReq::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << linkId;
}
void PReleaseChannelReq::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> linkId;
}

void PChannelStatus::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << linkId << status << text;
}
void PChannelStatus::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> linkId >> status >> text;
}

// The address takes 6 bytes more than PTcpData needs, 4 for ip and 2 for port, which is the gap
// between the payload limits 65525 and 65519.
void PUdpData::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << ip << port << linkId << payload;
}
void PUdpData::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> ip >> port >> linkId >> payload;
}

void PTcpData::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << linkId << payload;
}
void PTcpData::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> linkId >> payload;
}

void PPing::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << ts;
}
void PPing::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> ts;
}

// The body matches that of PPing, so only the uri tells the two apart.
void PPong::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << ts;
}
void PPong::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> ts;
}

void PChannelConfig::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << linkId << detail;
}
void PChannelConfig::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> linkId >> detail;
}

}  // namespace quaro::transport::proxy::protocol
