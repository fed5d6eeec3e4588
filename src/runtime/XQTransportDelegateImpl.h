#pragma once
// The network runtime's platform for the transport library (TransportDelegateInterface): timers,
// UDP sockets and TCP connections on the event loop, the library's logger on the SDK log, and the
// runtime's fixed answers (no SOCKS5 client, no access-point client, no certificate cache). One
// exists per set-up of the runtime, made by the access-point client manager on the loop and shared
// with the library's transport factory and every transport it makes.
#include <cstdint>
#include <memory>
#include <string>

#include "src/runtime/XQEventEngine.h"
#include "transport/transport/transport_delegate_interface.h"

namespace tenvik {

class XQTransportDelegateImpl : public quaro::transport::TransportDelegateInterface {
 public:
  // The version the library reports as the SDK's.
  static constexpr char kSdkVersion[] = "0.0.60.11";

  // A platform on |engine| for the application |appId| (the runtime passes its app key), the
  // area |areaName| and the install |installId|. Installs ApLogDelegate as the library's log sink.
  XQTransportDelegateImpl(std::shared_ptr<XQEventEngine> engine, const std::string& appId,
                          const std::string& areaName, const std::string& installId);
  ~XQTransportDelegateImpl() override = default;

  // An armed loop timer running |fn| after |interval_ms| (and every |interval_ms| with |repeat|).
  std::unique_ptr<quaro::transport::TimerInterface> CreateTimer(std::function<void()>&& fn, uint32_t interval_ms,
                                                                bool repeat) override;
  // An unbound XQUdpServerImpl.
  std::unique_ptr<quaro::transport::UdpServerInterface> CreateUdpServer(
      quaro::transport::UdpServerCallback&& callback) override;
  // An XQTcpClientImpl for |host|:|port|, not yet connected.
  std::unique_ptr<quaro::transport::TcpClientInterface> CreateTcpClient(
      const std::string& host, uint16_t port, quaro::transport::TcpClientCallback&& callback) override;
  // The clients tolerate being deleted inside their callbacks: nothing to do.
  bool DeleteLater(quaro::transport::TcpClientInterface*) override { return true; }
  std::shared_ptr<quaro::transport::Sock5ClientInterface> CreateSock5Client(const std::string&, uint16_t) override {
    return nullptr;
  }
  std::shared_ptr<quaro::transport::LogInterface> GetLogger() override { return mLog; }
  quaro::transport::DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return kSdkVersion; }
  std::string GetAppId() override { return mAppId; }
  std::string GetInstallId() override { return mInstallId; }
  std::string GetAreaName() override { return mAreaName; }
  int GetNetworkType() override { return 1; }
  // The calling thread's last system error number.
  int GetSocketError() override;
  bool IsCryptoEnabled() override { return true; }
  bool IsDomainWhiteListMode() override { return false; }
  int BindSocketToDevice(int, const char*) override { return 0; }
  bool IsRxAllowed() override { return true; }
  std::string GetCachedKvtCerts() override { return std::string(); }
  void SetCachedKvtCerts(const std::string&) override {}
  bool IgnoreCertificate() override { return false; }
  std::string GenerateUuid() override { return std::string(); }
  void PrepareApEnvironment(void*) override {}
  void CleanupApEnvironment(void*) override {}
  void UpdateSdkEnvironment(void*, quaro::transport::SdkEnvironment&) override {}
  void UpdateLbesServerList(void*, bool) override {}
  quaro::access_point::IAccessPointClient* CreateAp() override { return nullptr; }
  // Monotonic milliseconds and whole seconds of the library's clock.
  uint64_t TickMs() override;
  uint64_t NowSec() override;

  const std::shared_ptr<XQEventEngine>& engine() const { return mEngine; }

 private:
  std::shared_ptr<XQEventEngine> mEngine;
  std::shared_ptr<quaro::transport::LogInterface> mLog;
  const std::string mAppId;
  const std::string mAreaName;
  const std::string mInstallId;
};

}  // namespace tenvik
