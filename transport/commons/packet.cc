/*
 * Maps the packet header to and from the wire, server type before uri in both directions.
 */
#include "transport/commons/packet.h"

namespace quaro::commons {

void packet::unmarshall(unpacker& in) {
  server_type_ = in.pop_uint16();
  uri_ = in.pop_uint16();
}

void packet::marshall(packer& out) const {
  out.push(server_type_);
  out.push(uri_);
}

// marshall is virtual, so a derived packet's fields are counted in the length.
void packet::pack(packer& out) const {
  marshall(out);
  out.pack();
}

packer& operator<<(packer& out, const packet& p) {
  p.marshall(out);
  return out;
}

unpacker& operator>>(unpacker& in, packet& p) {
  p.unmarshall(in);
  return in;
}

}  // namespace quaro::commons
