// The server-configuration question of the configuration service (service id 4194311): asked by
// the application's app key (uri 31) or, failing that, by its app id (uri 35). Packed whole into
// the payload of one access-point request by the network runtime's access-point client manager.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

// The configuration service's id at the access point.
inline constexpr uint32_t kTenvikConfServiceId = 4194311;

class TenvikConfRequest : public commons::packet {
 public:
  static constexpr uint16_t kUri = 31;

  TenvikConfRequest() : TenvikConfRequest(kUri) {}

  // Reads the header, then key, second text and detail, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then key, second text and detail, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return uri(); }

  // The app key (uri 31) or the app id (uri 35) the configuration is asked for.
  std::string key;
  // Sent empty.
  std::string text;
  // Sent empty.
  std::map<int, std::string> detail;

 protected:
  explicit TenvikConfRequest(uint16_t uri) : packet(0, uri) {}
};

// The same question by app id.
class TenvikConfRequestByAppid : public TenvikConfRequest {
 public:
  static constexpr uint16_t kUri = 35;

  TenvikConfRequestByAppid() : TenvikConfRequest(kUri) {}
};

}  // namespace quaro::access_point::protocol
