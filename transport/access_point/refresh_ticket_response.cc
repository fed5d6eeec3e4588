/*
 * Turns the payload of a generic answer into a typed ticket answer and packs such an answer, with
 * both directions keeping the order header, value, ticket, detail.
 */
#include "transport/access_point/refresh_ticket_response.h"

namespace quaro::access_point::protocol {

std::unique_ptr<RefreshTicketResponse> RefreshTicketResponse::ParseResponse(
    const AccessPointGenericResponse& response) {
  if (response.uri != kUri) return nullptr;
  auto parsed = std::make_unique<RefreshTicketResponse>();
  // An empty payload still gives an object with default fields, so null only means a different
  // uri.
  if (response.payload.empty()) return parsed;
  commons::unpacker in(response.payload.data(), response.payload.size());
  // The payload is one whole packet: its length field is not needed.
  in.set_position(2);
  parsed->unmarshall(in);
  return parsed;
}

void RefreshTicketResponse::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> value >> ticket >> detail;
}

void RefreshTicketResponse::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << value << ticket << detail;
}

}  // namespace quaro::access_point::protocol
