#pragma once
// The platform delegate of the transport library on a virtual clock, for tests that drive timers
// by hand: timers fire when the test moves the clock past them, TickMs/NowSec read that clock,
// and while the delegate lives it is also the library's millisecond source
// (commons::TickInMilliSeconds). It makes no sockets. Everything runs on the test's thread.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "tests/support/LibeventTransportDelegate.h"
#include "transport/transport/transport_delegate_interface.h"

namespace xq::test {

class VirtualTransportDelegate : public quaro::transport::TransportDelegateInterface {
 public:
  explicit VirtualTransportDelegate(uint64_t start_ms = 1000000);
  // Restores the library's monotonic millisecond source.
  ~VirtualTransportDelegate() override;

  uint64_t now() const { return now_; }
  // Moves the clock |ms| forward, firing every timer that falls due on the way, in time order
  // (timers due at the same moment in creation order). A timer of 0 ms is due at once.
  void AdvanceBy(uint64_t ms);
  // Fires the timers already due without moving the clock.
  void RunDue() { AdvanceBy(0); }
  // Timers alive now.
  size_t live_timers() const;
  const std::shared_ptr<CapturingTransportLog>& log() const { return log_; }

  // Settings the tests change.
  void set_app_id(std::string id) { app_id_ = std::move(id); }
  void set_install_id(std::string id) { install_id_ = std::move(id); }
  void set_uuid(std::string uuid) { uuid_ = std::move(uuid); }
  // CreateSock5Client answers with |factory|'s client (none without a factory).
  void set_sock5_factory(
      std::function<std::shared_ptr<quaro::transport::Sock5ClientInterface>(const std::string&, uint16_t)> factory) {
    sock5_factory_ = std::move(factory);
  }
  void set_ap_factory(std::function<quaro::access_point::IAccessPointClient*()> factory) {
    ap_factory_ = std::move(factory);
  }
  // The clients handed to CleanupApEnvironment, in order.
  const std::list<void*>& cleaned_up() const { return cleaned_up_; }

  std::unique_ptr<quaro::transport::TimerInterface> CreateTimer(std::function<void()>&& fn, uint32_t interval_ms,
                                                                bool repeat) override;
  std::unique_ptr<quaro::transport::UdpServerInterface> CreateUdpServer(quaro::transport::UdpServerCallback&&) override {
    return nullptr;
  }
  std::unique_ptr<quaro::transport::TcpClientInterface> CreateTcpClient(const std::string&, uint16_t,
                                                                        quaro::transport::TcpClientCallback&&) override {
    return nullptr;
  }
  bool DeleteLater(quaro::transport::TcpClientInterface*) override { return true; }
  std::shared_ptr<quaro::transport::Sock5ClientInterface> CreateSock5Client(const std::string& host,
                                                                            uint16_t port) override {
    return sock5_factory_ ? sock5_factory_(host, port) : nullptr;
  }
  std::shared_ptr<quaro::transport::LogInterface> GetLogger() override { return log_; }
  quaro::transport::DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return "0.0.60.11"; }
  std::string GetAppId() override { return app_id_; }
  std::string GetInstallId() override { return install_id_; }
  std::string GetAreaName() override { return "test-area"; }
  int GetNetworkType() override { return 1; }
  int GetSocketError() override { return 0; }
  bool IsCryptoEnabled() override { return true; }
  bool IsDomainWhiteListMode() override { return false; }
  int BindSocketToDevice(int, const char*) override { return 0; }
  bool IsRxAllowed() override { return true; }
  std::string GetCachedKvtCerts() override { return {}; }
  void SetCachedKvtCerts(const std::string&) override {}
  bool IgnoreCertificate() override { return false; }
  std::string GenerateUuid() override { return uuid_; }
  void PrepareApEnvironment(void*) override {}
  void CleanupApEnvironment(void* client) override { cleaned_up_.push_back(client); }
  void UpdateSdkEnvironment(void*, quaro::transport::SdkEnvironment&) override {}
  void UpdateLbesServerList(void*, bool) override {}
  quaro::access_point::IAccessPointClient* CreateAp() override { return ap_factory_ ? ap_factory_() : nullptr; }
  uint64_t TickMs() override { return now_; }
  uint64_t NowSec() override { return now_ / 1000; }

  struct Entry;

 private:
  uint64_t now_;
  uint64_t next_order_ = 0;
  std::list<std::shared_ptr<Entry>> entries_;
  std::shared_ptr<CapturingTransportLog> log_ = std::make_shared<CapturingTransportLog>();
  std::string app_id_ = "test-app";
  std::string install_id_ = "test-install";
  std::string uuid_ = "test-uuid";
  std::function<std::shared_ptr<quaro::transport::Sock5ClientInterface>(const std::string&, uint16_t)> sock5_factory_;
  std::function<quaro::access_point::IAccessPointClient*()> ap_factory_;
  std::list<void*> cleaned_up_;
};

}  // namespace xq::test
