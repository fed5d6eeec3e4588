/*
 * Writes and reads the answer message, base header first; a field added or moved in one method
 * must change likewise in the other.
 */
#include "transport/access_point/generic_response.h"

namespace quaro::access_point::protocol {

void GenericResponse::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> opId >> serviceId >> auxValue1 >> auxValue2 >> code >> wanIpBytes >> detail >> body;
}

void GenericResponse::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << opId << serviceId << auxValue1 << auxValue2 << code << wanIpBytes << detail << body;
}

}  // namespace quaro::access_point::protocol
