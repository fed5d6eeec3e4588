/*
 * Starts a kvt connection for the shared chat transport body, copying the initial data byte for
 * byte into the vector that Connect takes.
 */
#include "protocol/XQKVTChatTransport.h"

#include <vector>

namespace tenvik::protocol {

bool XQKVTChatTransport::startConnect(quaro::transport::INetworkTransport& transport,
                                      const quaro::commons::ip::sockaddr_t& remote, const std::string& initialData) {
  return transport.Connect(remote, std::vector<uint8_t>(initialData.begin(), initialData.end()));
}

}  // namespace tenvik::protocol
