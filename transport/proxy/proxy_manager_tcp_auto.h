// The automatic cloud TCP proxy over TLS, the automatic fallback's choice (proxy type 16): a TCP
// proxy manager with TLS that reports its own transport type.
#pragma once

#include <memory>

#include "transport/proxy/proxy_manager_tcp.h"

namespace quaro::transport {

class ProxyManagerTcpAuto : public ProxyManagerTcp {
 public:
  // See ProxyManagerTcp; the connection to the proxy always uses TLS.
  ProxyManagerTcpAuto(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                      INetworkTransportHelper* helper, ProxyEnv env)
      : ProxyManagerTcp(observer, true, std::move(selector), helper, env) {}

  // 5, or 10005 in a non-zero environment.
  ProxyTransportType TransportType() override { return env == 0 ? 5 : 5 + kEnvTransportTypeOffset; }
};

}  // namespace quaro::transport
