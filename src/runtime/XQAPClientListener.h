#pragma once
// What the access-point client manager tells and asks the server-configuration manager, on the
// event-loop thread: the access point's answer to a configuration request, and the access-point
// address lists it keeps between runs. XQDNSManager implements it.
#include <string>
#include <vector>

namespace tenvik {

class XQAPClientListener {
 public:
  virtual ~XQAPClientListener() = default;

  // The access point answered a configuration request with the configuration text |config|
  // (may be empty), the identifiers |vid| and |cid|, the |appId| and the |appKey|.
  virtual void onReceiveDNSConfig(const std::string& config, int vid, int cid, const std::string& appId,
                                  const std::string& appKey) = 0;
  // Fills |ips| and |domain| with the stored access-point addresses of the TLS (|tls|) or kvt
  // kind, resolved from a domain (|resolved|) or plain; leaves them when none are in date.
  virtual void getIpList(bool tls, std::vector<std::string>& ips, std::string& domain, bool resolved) = 0;
  // Stores |ips| (and, when |resolved|, the |domain| they came from) as the access-point
  // addresses of the TLS (|tls|) or kvt kind.
  virtual void setIpList(bool tls, const std::vector<std::string>& ips, const std::string& domain,
                         bool resolved) = 0;
};

}  // namespace tenvik
