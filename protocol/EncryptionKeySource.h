#pragma once
// Where the protocol client learns the server's public key when a login answer on a connection
// without TLS asks for a new one: such an answer is unauthenticated, so its own key is never
// used. The session implements it over the REST service on HTTPS.
#include <string>

namespace tenvik::protocol {

class EncryptionKeySource {
 public:
  virtual ~EncryptionKeySource() = default;
  // The server's RSA public key (PEM) as a channel that authenticates the server gives it now;
  // empty when no such channel can tell. Runs on the thread that receives the login answer and
  // may block for one network request.
  virtual std::string authenticatedEncryptPublicKey() = 0;
};

}  // namespace tenvik::protocol
