/*
 * Starts a TCP connection for the shared chat transport body; the initial data parameter is
 * unnamed because it is ignored.
 */
#include "protocol/XQTcpChatTransport.h"

namespace tenvik::protocol {

bool XQTcpChatTransport::startConnect(quaro::transport::INetworkTransport& transport,
                                      const quaro::commons::ip::sockaddr_t& remote, const std::string&) {
  return transport.Connect(remote, quaro::commons::ip::sockaddr_t{});
}

}  // namespace tenvik::protocol
