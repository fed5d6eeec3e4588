/*
 * Packs and unpacks the configuration question; both directions must keep the same field order,
 * after the packet header.
 */
#include "transport/access_point/tenvik_conf_request.h"

namespace quaro::access_point::protocol {

void TenvikConfRequest::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> key >> text >> detail;
}

void TenvikConfRequest::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << key << text << detail;
}

}  // namespace quaro::access_point::protocol
