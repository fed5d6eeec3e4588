/*
 * Packs and unpacks the edge-allocation request; both operator chains must list the same fields in
 * one order, or later fields are misread.
 */
#include "transport/access_point/uni_lbs_request.h"

namespace quaro::access_point::protocol {

void UniLbsRequest::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> serviceIds >> token >> requestId >> detail >> requestValue;
}

void UniLbsRequest::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << serviceIds << token << requestId << detail << requestValue;
}

}  // namespace quaro::access_point::protocol
