// The edge-allocation request (uri 12): asks an access point for the edge servers of one or more
// services. Packed whole into the payload of one access-point request; sent by the UDP
// connection test of the transport helper and by the edge-allocation users.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

class UniLbsRequest : public commons::packet {
 public:
  static constexpr uint16_t kUri = 12;

  UniLbsRequest() : packet(0, kUri) {}

  // Reads the header, then the fields in wire order, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then the fields in wire order, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return kUri; }

  // The services asked for.
  std::vector<uint32_t> serviceIds;
  // The requester's credential (the application id for most requesters).
  std::string token;
  // Text that names the requester (an install id for most requesters).
  std::string requestId;
  // Free key/value pairs of the requester (key 11: the area name).
  std::map<int, std::string> detail;
  // A value of the requester, sent unchanged.
  uint32_t requestValue = 0;
};

}  // namespace quaro::access_point::protocol
