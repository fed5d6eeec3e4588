// The ticket-renewal request (uri 20): asks an access point to renew the ticket of edge servers
// allocated earlier. Packed whole into the payload of one access-point request; sent by the edge
// allocator's requestors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/access_point/edge_service_address.h"
#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

class RefreshTicketRequest : public commons::packet {
 public:
  static constexpr uint16_t kUri = 20;

  RefreshTicketRequest() : packet(0, kUri) {}

  // Reads the header, then the fields in wire order, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then the fields in wire order, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return kUri; }

  // One element: the allocator's service.
  std::vector<uint32_t> serviceIds;
  // The requestValue of the allocation request being renewed (here second, unlike uri 12).
  uint32_t requestValue = 0;
  // The new credential.
  std::string token;
  // The requestId of the allocation request.
  std::string requestId;
  // The edge servers whose ticket is renewed.
  std::vector<EdgeServiceAddress> servers;
  // The detail of the allocation request as its requester gave it.
  std::map<int, std::string> detail;
};

}  // namespace quaro::access_point::protocol
