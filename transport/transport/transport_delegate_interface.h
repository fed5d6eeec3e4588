// Everything the transport library needs of the platform: timers, sockets, the log and a few
// settings, implemented by the host (the network runtime's event loop) and held by shared
// pointer. Every call and every callback happens on the thread of the delegate's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/transport/log_interface.h"
#include "transport/transport/tcp_client_interface.h"
#include "transport/transport/timer_interface.h"
#include "transport/transport/transport_delegate_event.h"
#include "transport/transport/udp_server_interface.h"

namespace quaro::access_point {
class IAccessPointClient;
}

namespace quaro::transport {

class DomainChecker;
struct SdkEnvironment;

class TransportDelegateInterface {
 public:
  TransportDelegateInterface() = default;
  TransportDelegateInterface(const TransportDelegateInterface&) = delete;
  TransportDelegateInterface& operator=(const TransportDelegateInterface&) = delete;
  virtual ~TransportDelegateInterface() = default;

  // A timer, armed on return, that runs |fn| every |interval_ms| (once unless |repeat|) on the
  // loop thread, never inside this call.
  virtual std::unique_ptr<TimerInterface> CreateTimer(std::function<void()>&& fn, uint32_t interval_ms,
                                                      bool repeat) = 0;
  // An unbound UDP socket reporting through |callback|.
  virtual std::unique_ptr<UdpServerInterface> CreateUdpServer(UdpServerCallback&& callback) = 0;
  // A TCP client for |host|:|port| reporting through |callback|; it connects on connect().
  virtual std::unique_ptr<TcpClientInterface> CreateTcpClient(const std::string& host, uint16_t port,
                                                              TcpClientCallback&& callback) = 0;
  // Told just before |client| is deleted from inside its own data callback.
  virtual bool DeleteLater(TcpClientInterface* client) = 0;
  // A SOCKS5 client for |host|:|port|, or null when the platform has none.
  virtual std::shared_ptr<Sock5ClientInterface> CreateSock5Client(const std::string& host, uint16_t port) = 0;
  // The log; never null.
  virtual std::shared_ptr<LogInterface> GetLogger() = 0;
  // May be null; used only in domain white-list mode.
  virtual DomainChecker* GetDomainChecker() = 0;
  virtual std::string GetSdkVersion() = 0;
  virtual std::string GetAppId() = 0;
  virtual std::string GetInstallId() = 0;
  virtual std::string GetAreaName() = 0;
  virtual int GetNetworkType() = 0;
  // The last socket error number, for log lines.
  virtual int GetSocketError() = 0;
  virtual bool IsCryptoEnabled() = 0;
  virtual bool IsDomainWhiteListMode() = 0;
  // Binds |fd| to |device|; 0 on success.
  virtual int BindSocketToDevice(int fd, const char* device) = 0;
  // False drops received UDP datagrams unread.
  virtual bool IsRxAllowed() = 0;
  virtual std::string GetCachedKvtCerts() = 0;
  // Stores |certs| as the new kvt certificate cache.
  virtual void SetCachedKvtCerts(const std::string& certs) = 0;
  // True asks every transport made with crypto to ignore certificate errors.
  virtual bool IgnoreCertificate() = 0;
  virtual std::string GenerateUuid() = 0;
  virtual void PrepareApEnvironment(void* ap_client) = 0;
  virtual void CleanupApEnvironment(void* ap_client) = 0;
  virtual void UpdateSdkEnvironment(void* ap_client, SdkEnvironment& environment) = 0;
  virtual void UpdateLbesServerList(void* ap_client, bool flag) = 0;
  // A new access-point client owned by the caller (released with Destroy()), or null.
  virtual access_point::IAccessPointClient* CreateAp() = 0;
  // Monotonic milliseconds.
  virtual uint64_t TickMs() = 0;
  virtual uint64_t NowSec() = 0;

  // The network events of this delegate.
  TransportDelegateEvent& events() { return events_; }

 private:
  TransportDelegateEvent events_;
};

}  // namespace quaro::transport
