#pragma once
// The public layer's judge of the chat server's certificate chain: the session asks it during
// the TLS handshake, on the protocol client's thread, and waits for the answer.
#include <string>
#include <vector>

namespace tenvik {

class XQConnectionCallbackListener {
 public:
  virtual ~XQConnectionCallbackListener() = default;

  // Whether the chain |certificates| (DER, leaf first) presented by |domain| is trusted.
  virtual bool onVerifyServerCert(const std::vector<std::string>& certificates, const std::string& domain) {
    (void)certificates;
    (void)domain;
    return false;
  }
};

}  // namespace tenvik
