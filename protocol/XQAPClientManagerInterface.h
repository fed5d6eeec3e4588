#pragma once
// The network runtime's owner object as the protocol client sees it: lends the event loop and
// makes the chat transports over the runtime's transport helper. Implemented by the runtime.
#include <memory>
#include <string>

#include "protocol/XQEventEngineInterface.h"

namespace tenvik::protocol {

class ChatTransport;

class XQAPClientManagerInterface {
 public:
  virtual ~XQAPClientManagerInterface() = default;
  // The event loop; null until it runs.
  virtual std::shared_ptr<XQEventEngineInterface> getEventEngine() = 0;
  // A new kvt chat transport owned by the caller (TLS when |enableCrypto|, certificate name
  // |certificateDomain|), or null when none can be made.
  virtual ChatTransport* createKVTTransport(bool enableCrypto, const std::string& certificateDomain) = 0;
  // A new TCP chat transport owned by the caller (TLS when |enableCrypto|), verifying the server
  // certificate for |certificateDomain|, or null when none can be made.
  virtual ChatTransport* createTcpTransport(bool enableCrypto, const std::string& certificateDomain) = 0;
};

}  // namespace tenvik::protocol
