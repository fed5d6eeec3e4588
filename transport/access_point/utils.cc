#include "transport/access_point/utils.h"

#include "transport/commons/ip.h"

namespace quaro::access_point::Utils {

void GetGeneralAddressList(std::vector<transport::rtc::protocol::general_address_info>* out,
                           const std::vector<protocol::EdgeServiceAddress>& servers, const std::string& ticket) {
  if (out == nullptr) return;
  for (const protocol::EdgeServiceAddress& server : servers) {
    if (server.ip.size() != 4 && server.ip.size() != 16) continue;
    out->push_back({commons::ip::from_vector(server.ip), server.port, ticket});
  }
}

}  // namespace quaro::access_point::Utils
