/*
 * Writes and reads the question message as the base header followed by one fixed field list; both
 * methods must keep the same order.
 */
#include "transport/access_point/generic_request.h"

namespace quaro::access_point::protocol {

void GenericRequest::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> requesterId >> opId >> connectTs >> applicationId >> extraBytes >> detail >> bodies;
}

void GenericRequest::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << requesterId << opId << connectTs << applicationId << extraBytes << detail << bodies;
}

}  // namespace quaro::access_point::protocol
