// The edge-allocation answer (uri 2): the edge servers an access point allocated, with the ticket
// that belongs to all of them. Arrives as the payload of an access-point answer; read by the UDP
// connection test of the transport helper and by the edge-allocation users.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/access_point/access_point_generic_response.h"
#include "transport/access_point/edge_service_address.h"
#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

class UniLbsResponse : public commons::packet {
 public:
  static constexpr uint16_t kUri = 2;

  UniLbsResponse() : packet(0, kUri) {}

  // The answer carried by |response|, read from its payload after the length field; null when
  // the payload is empty or |response| carries another uri. A short payload reads as far as it
  // goes: the fields past its end stay zero or empty.
  static std::unique_ptr<UniLbsResponse> ParseResponse(const AccessPointGenericResponse& response);

  // Reads the header, then the fields in wire order, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then the fields in wire order, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return kUri; }

  // Carried to the user, not interpreted here.
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::string label;
  uint8_t flag = 0;
  // The ticket of every edge server of this answer.
  std::string ticket;
  // The allocated edge servers, in the server's order.
  std::vector<EdgeServiceAddress> servers;
  // Free key/value pairs of the server.
  std::map<int, std::string> detail;
};

}  // namespace quaro::access_point::protocol
