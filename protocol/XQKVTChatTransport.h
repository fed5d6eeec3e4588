#pragma once
// The chat transport over the kvt transport: the initial data travels as early data of the kvt
// handshake.
#include "protocol/XQNetworkChatTransport.h"

namespace tenvik::protocol {

class XQKVTChatTransport : public XQNetworkChatTransport {
 public:
  XQKVTChatTransport() : XQNetworkChatTransport("[Chat KVT] ") {}

 protected:
  bool startConnect(quaro::transport::INetworkTransport& transport, const quaro::commons::ip::sockaddr_t& remote,
                    const std::string& initialData) override;
};

}  // namespace tenvik::protocol
