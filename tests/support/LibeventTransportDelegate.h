#pragma once
// The platform delegate of the transport library for tests: one libevent loop on its own thread
// with timers, TCP clients (bufferevents) and UDP sockets, and a log that keeps its lines. Tests
// run their transport code on the loop with Run/Post, as the network runtime would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport/transport_delegate_interface.h"

struct event_base;
struct event;

namespace xq::test {

// A log that keeps every line it is given.
class CapturingTransportLog : public quaro::transport::LogInterface {
 public:
  void SetEnable(bool enable) override;
  void Write(quaro::transport::LogLevel level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  std::vector<std::string> lines() const;
  // True when some line contains |text|.
  bool Contains(const std::string& text) const;
  // Waits up to |timeout| until some line contains |text|.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  bool ContainsLocked(const std::string& text) const;

  mutable std::mutex lock_;
  mutable std::condition_variable written_;
  bool enabled_ = true;
  std::vector<std::string> lines_;
};

class LibeventTransportDelegate : public quaro::transport::TransportDelegateInterface {
 public:
  LibeventTransportDelegate();
  // Stops the loop; every object made by the delegate must be gone by then.
  ~LibeventTransportDelegate() override;

  // Runs |task| on the loop thread and waits for it.
  void Run(std::function<void()> task);
  // Queues |task| for the loop thread.
  void Post(std::function<void()> task);
  // Runs |task| on the loop thread and returns its result.
  template <typename F>
  auto Call(F task) -> decltype(task()) {
    using R = decltype(task());
    std::promise<R> promise;
    auto future = promise.get_future();
    Post([&] {
      if constexpr (std::is_void_v<R>) {
        task();
        promise.set_value();
      } else {
        promise.set_value(task());
      }
    });
    return future.get();
  }

  event_base* base() const { return base_; }
  const std::shared_ptr<CapturingTransportLog>& log() const { return log_; }

  // Settings the tests change.
  void set_ignore_certificate(bool ignore) { ignore_certificate_ = ignore; }
  void set_rx_allowed(bool allowed) { rx_allowed_ = allowed; }
  // Whether the platform offers its crypto library (IsCryptoEnabled); set before the loop asks.
  void set_crypto_enabled(bool enabled) { crypto_enabled_ = enabled; }
  // The kvt certificate cache the platform keeps (what GetCachedKvtCerts gives, and
  // SetCachedKvtCerts stores).
  void set_kvt_cert_cache(const std::string& cache) { kvt_cert_cache_ = cache; }
  const std::string& kvt_cert_cache() const { return kvt_cert_cache_; }
  // A TCP client refuses sends (write not ready) while this many bytes wait to go out.
  void set_tcp_write_limit(size_t bytes) { tcp_write_limit_ = bytes; }
  // CreateAp() answers with |factory|'s client (null without a factory, like the runtime's). Set
  // it on the loop thread, or before anything on the loop can ask for a client.
  void set_ap_factory(std::function<quaro::access_point::IAccessPointClient*()> factory) {
    ap_factory_ = std::move(factory);
  }
  // Counts DeleteLater calls.
  int delete_later_calls() const { return delete_later_calls_; }

  std::unique_ptr<quaro::transport::TimerInterface> CreateTimer(std::function<void()>&& fn, uint32_t interval_ms,
                                                                bool repeat) override;
  std::unique_ptr<quaro::transport::UdpServerInterface> CreateUdpServer(
      quaro::transport::UdpServerCallback&& callback) override;
  std::unique_ptr<quaro::transport::TcpClientInterface> CreateTcpClient(
      const std::string& host, uint16_t port, quaro::transport::TcpClientCallback&& callback) override;
  bool DeleteLater(quaro::transport::TcpClientInterface*) override {
    ++delete_later_calls_;
    return true;
  }
  // CreateSock5Client answers with |factory|'s client (none without a factory, like the runtime).
  // Set it before anything on the loop can ask for one.
  void set_sock5_factory(
      std::function<std::shared_ptr<quaro::transport::Sock5ClientInterface>(const std::string&, uint16_t)> factory) {
    sock5_factory_ = std::move(factory);
  }
  std::shared_ptr<quaro::transport::Sock5ClientInterface> CreateSock5Client(const std::string& host,
                                                                            uint16_t port) override {
    return sock5_factory_ ? sock5_factory_(host, port) : nullptr;
  }
  std::shared_ptr<quaro::transport::LogInterface> GetLogger() override { return log_; }
  quaro::transport::DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return "0.0.60.11"; }
  std::string GetAppId() override { return "test-app"; }
  std::string GetInstallId() override { return "test-install"; }
  std::string GetAreaName() override { return "test-area"; }
  int GetNetworkType() override { return 1; }
  int GetSocketError() override;
  bool IsCryptoEnabled() override { return crypto_enabled_; }
  bool IsDomainWhiteListMode() override { return false; }
  int BindSocketToDevice(int, const char*) override { return 0; }
  bool IsRxAllowed() override { return rx_allowed_; }
  std::string GetCachedKvtCerts() override { return kvt_cert_cache_; }
  void SetCachedKvtCerts(const std::string& cache) override { kvt_cert_cache_ = cache; }
  bool IgnoreCertificate() override { return ignore_certificate_; }
  std::string GenerateUuid() override { return {}; }
  void PrepareApEnvironment(void*) override {}
  void CleanupApEnvironment(void*) override {}
  void UpdateSdkEnvironment(void*, quaro::transport::SdkEnvironment&) override {}
  void UpdateLbesServerList(void*, bool) override {}
  quaro::access_point::IAccessPointClient* CreateAp() override { return ap_factory_ ? ap_factory_() : nullptr; }
  uint64_t TickMs() override;
  uint64_t NowSec() override { return TickMs() / 1000; }

 private:
  static void OnWake(int, short, void* self);

  event_base* base_ = nullptr;
  event* wake_ = nullptr;
  std::thread thread_;
  std::mutex tasks_lock_;
  std::vector<std::function<void()>> tasks_;
  std::shared_ptr<CapturingTransportLog> log_ = std::make_shared<CapturingTransportLog>();
  bool ignore_certificate_ = false;
  bool rx_allowed_ = true;
  bool crypto_enabled_ = true;
  std::string kvt_cert_cache_;
  size_t tcp_write_limit_ = 4 * 1024 * 1024;
  int delete_later_calls_ = 0;
  std::function<quaro::access_point::IAccessPointClient*()> ap_factory_;
  std::function<std::shared_ptr<quaro::transport::Sock5ClientInterface>(const std::string&, uint16_t)> sock5_factory_;
};

}  // namespace xq::test
