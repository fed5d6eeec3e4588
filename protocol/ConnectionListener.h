#pragma once
// The session's view of the chat connection: connects, disconnects, pongs, redirects, the
// server certificate check, renewed tokens and offline-sync progress. Every operation does
// nothing by default.
#include <string>
#include <vector>

#include "protocol/ConnectionError.h"

namespace tenvik::protocol {

class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  // The first successful login answer of a connection, with the answer's status `reason`.
  virtual void onConnect(const std::string& reason) { (void)reason; }
  // Every disconnect but a local one, described by `info`.
  virtual void onDisconnect(const ConnectionErrorInfo& info) { (void)info; }
  virtual void onTLSConnect(const CertInfo& cert) { (void)cert; }
  // An unread answer with status OK or REDIRECT after the connection's login succeeded.
  virtual void onPong() {}
  // A redirect to `host`:`port` (port -1 and host "" when the entry lacks them).
  virtual void onRedirect(const std::string& host, int port) {
    (void)host;
    (void)port;
  }
  // Judges the server certificate `chain`; true accepts it.
  virtual bool onVerifyServerCert(const std::vector<std::string>& chain) {
    (void)chain;
    return false;
  }
  // A renewed `token` from a login answer under TLS, valid for `expiresIn` (-1 when not given).
  virtual void onReceiveToken(const std::string& token, long long expiresIn) {
    (void)token;
    (void)expiresIn;
  }
  // A login answer on a connection without TLS named a renewed token. Nothing authenticates such
  // an answer, so its token is not handed on: a listener that needs the renewal gets a token
  // over an authenticated channel of its own.
  virtual void onUnauthenticatedTokenRenewal() {}
  virtual void onOfflineMessageSyncStart() {}
  virtual void onOfflineMessageSyncFinish() {}
};

}  // namespace tenvik::protocol
