// The contracts between the proxy controller and the one proxy manager it runs: the manager's
// operations, and what the manager tells the controller (readiness, idle stop, interruption).
// The proxy managers of ProxyFactory implement IProxyManager; ProxyController the other two.
#pragma once

#include <memory>
#include <string>

#include "transport/commons/ip.h"
#include "transport/proxy/proxy_request.h"
#include "transport/proxy/proxy_type.h"
#include "transport/transport/sock5_client_interface.h"

namespace quaro::transport {

class ProxyClientTcp;
class IProxyManagerVisitor;

class IProxyManager {
 public:
  virtual ~IProxyManager() = default;
  // The proxy this manager runs (see ProxyTransportType).
  virtual ProxyTransportType TransportType() = 0;
  // Interruptions go to |visitor| (not owned; may be null).
  virtual void RegisterProxyVisitor(IProxyManagerVisitor* visitor) = 0;
  // Starts selecting a proxy server for |request| and connecting to it.
  virtual void StartProxy(const ProxyRequest& request) = 0;
  // Stops the proxy.
  virtual void StopProxy() = 0;
  // Drops the current proxy server and selects again.
  virtual void RestartProxy() = 0;
  // A proxy idle longer than |ms| milliseconds is reported stopped (0: never).
  virtual void SetAutoStopIntervalInMs(uint32_t ms) = 0;
  // The proxy is connected and logged in.
  virtual bool IsReady() = 0;
  // The selected proxy server, or null.
  virtual const commons::ip::sockaddr_t* SelectedServer() = 0;
  // The public address the proxy reported.
  virtual std::string getRealWanIp() = 0;
};

class IProxyManagerObserver {
 public:
  virtual ~IProxyManagerObserver() = default;
  // The cloud TCP proxy of |manager| is ready with |client|.
  virtual void OnTcpProxyReady(IProxyManager* manager, std::shared_ptr<ProxyClientTcp> client) = 0;
  // The UDP proxy of |manager| is ready with the relay |client|.
  virtual void OnUdpProxyReady(IProxyManager* manager, std::shared_ptr<Sock5ClientInterface> client) = 0;
  // The proxy has been idle longer than the auto-stop interval.
  virtual void OnProxyStopped() = 0;
};

class IProxyManagerVisitor {
 public:
  virtual ~IProxyManagerVisitor() = default;
  // |manager| lost its proxy and is selecting another.
  virtual void OnProxyInterrupted(IProxyManager* manager) = 0;
};

}  // namespace quaro::transport
