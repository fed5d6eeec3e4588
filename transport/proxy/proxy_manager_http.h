// The HTTP proxy of proxy types 17 and 19: TCP transports go through the HTTP proxy itself (the
// transport factory makes HTTP CONNECT transports), the other traffic through a cloud TCP proxy
// over TLS that this manager runs like ProxyManagerTcp.
#pragma once

#include <memory>

#include "transport/proxy/proxy_manager_tcp.h"

namespace quaro::transport {

class ProxyManagerHttp : public ProxyManagerTcp {
 public:
  // See ProxyManagerTcp; |https_proxy| when the HTTP proxy is reached over TLS (type 19).
  ProxyManagerHttp(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                   INetworkTransportHelper* helper, ProxyEnv env, bool https_proxy)
      : ProxyManagerTcp(observer, true, std::move(selector), helper, env), httpsProxy(https_proxy) {}

  // 6 (9 over TLS), plus 10000 in a non-zero environment.
  ProxyTransportType TransportType() override {
    const ProxyTransportType type = httpsProxy ? 9 : 6;
    return env == 0 ? type : type + kEnvTransportTypeOffset;
  }

 private:
  bool httpsProxy;
};

}  // namespace quaro::transport
