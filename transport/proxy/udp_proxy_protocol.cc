/*
 * Writes and reads the bodies of the UDP proxy's messages: the base packet's part first, then the
 * fields, with each unmarshall mirroring its marshall. Nothing in the stream names a field, so a
 * reordered or retyped field would be misread by the other end. PProxyUdpQuit has no functions
 * here because it adds no fields.
 */
#include "transport/proxy/udp_proxy_protocol.h"

namespace quaro::transport::proxy::protocol {

void PProxyUdpLoginRequest::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << value << sid << ticket << appId << detail;
}
void PProxyUdpLoginRequest::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> value >> sid >> ticket >> appId >> detail;
}

void PProxyUdpLoginResponse::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << code << id << detail;
}
void PProxyUdpLoginResponse::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> code >> id >> detail;
}

// The layout equals that of PProxyUdpLoginResponse; the uri alone separates them.
void PProxyUdpReset::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << code << id << detail;
}
void PProxyUdpReset::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> code >> id >> detail;
}

void PProxyUdpPing::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << ts << detail;
}
void PProxyUdpPing::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> ts >> detail;
}

void PProxyUdpPong::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << ts << detail;
}
void PProxyUdpPong::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> ts >> detail;
}

void PProxyUdpConfigRequest::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << detail;
}
void PProxyUdpConfigRequest::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> detail;
}

// Here code is 16 bits wide, not 32 as in the login response, and no detail map follows.
void PProxyUdpConfigResponse::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << code << seq;
}
void PProxyUdpConfigResponse::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> code >> seq;
}

}  // namespace quaro::transport::proxy::protocol
