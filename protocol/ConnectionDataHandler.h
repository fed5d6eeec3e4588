#pragma once
// The blocking connection's view of its owner (the protocol client): received bytes, connect
// and disconnect events, and the decision on the server's certificate chain. Called on the
// thread that drives the connection. Every operation does nothing by default.
#include <string>
#include <vector>

#include "protocol/ConnectionError.h"

namespace tenvik::protocol {

class ConnectionBase;

class ConnectionDataHandler {
 public:
  virtual ~ConnectionDataHandler() = default;
  // The chunk `bytes` read from `connection`.
  virtual void handleReceivedData(const ConnectionBase* connection, const std::string& bytes) {
    (void)connection;
    (void)bytes;
  }
  // `connection` is established (null when the connection is not the blocking one).
  virtual void handleConnect(const ConnectionBase* connection) { (void)connection; }
  // `connection` failed or ended, as `info` describes.
  virtual void handleDisconnect(const ConnectionBase* connection, const ConnectionErrorInfo& info) {
    (void)connection;
    (void)info;
  }
  // Judges the server certificate `chain` (DER, leaf first); true accepts it.
  virtual bool handleVerifyServerCert(const std::vector<std::string>& chain) {
    (void)chain;
    return false;
  }
};

}  // namespace tenvik::protocol
