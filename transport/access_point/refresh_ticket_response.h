// The ticket-renewal answer (uri 11): the renewed ticket. Arrives as the payload of an
// access-point answer whose code is the outcome of the renewal; read by the edge allocator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "transport/access_point/access_point_generic_response.h"
#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

class RefreshTicketResponse : public commons::packet {
 public:
  static constexpr uint16_t kUri = 11;

  RefreshTicketResponse() : packet(0, kUri) {}

  // The answer in the payload of |response|, read after the length field as far as the payload
  // goes (missing fields stay zero or empty); null when |response| carries another uri.
  static std::unique_ptr<RefreshTicketResponse> ParseResponse(const AccessPointGenericResponse& response);

  // Reads the header, then the fields in wire order, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then the fields in wire order, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return kUri; }

  // Not interpreted: the outcome is the code of the carrying answer.
  uint32_t value = 0;
  // The renewed ticket.
  std::string ticket;
  // Free key/value pairs, not interpreted.
  std::map<int, std::string> detail;
};

}  // namespace quaro::access_point::protocol
