/*
 * Packs and unpacks the configuration answer; both directions must keep the same field order,
 * after the packet header.
 */
#include "transport/access_point/tenvik_conf_response.h"

namespace quaro::access_point::protocol {

void TenvikConfResponse::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> code >> config >> detail;
}

void TenvikConfResponse::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << code << config << detail;
}

}  // namespace quaro::access_point::protocol
