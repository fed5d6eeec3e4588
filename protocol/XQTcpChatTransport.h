#pragma once
// The chat transport over the transport library's TCP transport with TLS: connects with an
// all-zero local address (the system picks it) and sends no initial data with the handshake.
#include "protocol/XQNetworkChatTransport.h"

namespace tenvik::protocol {

class XQTcpChatTransport : public XQNetworkChatTransport {
 public:
  XQTcpChatTransport() : XQNetworkChatTransport("[Chat TCP] ") {}

 protected:
  bool startConnect(quaro::transport::INetworkTransport& transport, const quaro::commons::ip::sockaddr_t& remote,
                    const std::string& initialData) override;
};

}  // namespace tenvik::protocol
