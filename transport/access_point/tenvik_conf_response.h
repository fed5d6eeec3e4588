// The configuration service's answer: a result code, the server configuration text (JSON) and
// details of the application (key 1 vid, 2 app id, 3 cid, 4 app key, numbers as decimal text).
// Uri 32 answers a question by app key, uri 36 one by app id; both share this layout. Read by
// the network runtime's access-point client manager.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

class TenvikConfResponse : public commons::packet {
 public:
  static constexpr uint16_t kUri = 32;
  static constexpr uint16_t kUriByAppid = 36;

  // Keys of |detail|.
  static constexpr int kDetailVid = 1;
  static constexpr int kDetailAppId = 2;
  static constexpr int kDetailCid = 3;
  static constexpr int kDetailAppKey = 4;

  TenvikConfResponse() : packet(0, kUri) {}
  explicit TenvikConfResponse(uint16_t uri) : packet(0, uri) {}

  // Reads the header, then code, configuration and detail, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then code, configuration and detail, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return uri(); }

  // 0 on success.
  int32_t code = 0;
  // The server configuration text.
  std::string config;
  std::map<int, std::string> detail;
};

}  // namespace quaro::access_point::protocol
