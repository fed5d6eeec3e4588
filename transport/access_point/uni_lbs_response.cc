/*
 * Decodes an edge-allocation answer from the payload of a generic response and packs one in the
 * same field order, which the two operator chains must share.
 */
#include "transport/access_point/uni_lbs_response.h"

namespace quaro::access_point::protocol {

std::unique_ptr<UniLbsResponse> UniLbsResponse::ParseResponse(const AccessPointGenericResponse& response) {
  // Tests the enclosing response's uri before decoding, so another kind of answer is not read with
  // this field layout.
  if (response.payload.empty() || response.uri != kUri) return nullptr;
  commons::unpacker in(response.payload.data(), response.payload.size());
  // The length field is not needed: the payload is one whole packet.
  in.set_position(2);
  auto parsed = std::make_unique<UniLbsResponse>();
  parsed->unmarshall(in);
  return parsed;
}

void UniLbsResponse::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> value1 >> value2 >> label >> flag >> ticket >> servers >> detail;
}

void UniLbsResponse::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << value1 << value2 << label << flag << ticket << servers << detail;
}

}  // namespace quaro::access_point::protocol
