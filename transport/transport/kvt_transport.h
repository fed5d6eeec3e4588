// The kvt engine behind the transport library's INetworkTransport. This file holds the engine's
// bindings to its host: KvtPlatform (clock, random source, alarms and timers over the transport
// delegate's event-loop timers) and KvtNetwork (one UDP transport per local/remote address pair).
// Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kvt/network/network_interface.h"
#include "kvt/network/platform_interface.h"
#include "transport/commons/ip.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/timer_interface.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::transport {

// The network-interface type of an address pair: -1 any; above 2 cellular.
using qmo_network_if_type_t = int;

// The engine's clock: the transport library's steady millisecond tick, in microseconds.
class KvtClock : public kvt::Clock {
 public:
  time::Time Now() const override;
  time::Time::Delta MaxDeviation() const override { return time::Time::Delta::FromMicroseconds(1000); }
};

// A one-shot alarm armed through a repeating delegate timer that it stops on each firing.
class KvtAlarm : public base::Alarm {
 public:
  KvtAlarm(std::shared_ptr<TransportDelegateInterface> delegate, base::Alarm::Visitor* visitor);
  ~KvtAlarm() override;

 protected:
  void SetImpl() override;
  void CancelImpl() override;
  void UpdateImpl() override { SetImpl(); }

 private:
  void OnTimer();

  std::shared_ptr<TransportDelegateInterface> delegate_;
  std::unique_ptr<TimerInterface> timer_;
};

// A repeating timer over one delegate timer, replaced on every Update.
class KvtTimer : public base::Timer {
 public:
  explicit KvtTimer(std::shared_ptr<TransportDelegateInterface> delegate) : delegate_(std::move(delegate)) {}
  void Clear() override { timer_.reset(); }
  bool IsIdle() const override { return timer_ == nullptr; }

 protected:
  void UpdateInternal(uint32_t period_ms, std::function<void()> callback) override;

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  std::unique_ptr<TimerInterface> timer_;
};

// The engine's platform over the transport delegate.
class KvtPlatform : public kvt::PlatformInterface {
 public:
  explicit KvtPlatform(std::shared_ptr<TransportDelegateInterface> delegate);
  KvtPlatform(const KvtPlatform&) = delete;
  KvtPlatform& operator=(const KvtPlatform&) = delete;

  const kvt::Clock* GetClock() const override { return &clock_; }
  kvt::Random* GetRandom() override { return random_.get(); }
  std::unique_ptr<base::Alarm> CreateAlarm(base::Alarm::Visitor* visitor) override;
  std::unique_ptr<base::Timer> CreateTimer() override;
  bool IsCryptoReady() const override;

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  KvtClock clock_;
  std::unique_ptr<kvt::Random> random_;
};

// What the UDP binding tells its owner.
class SdkNetworkVisitor {
 public:
  virtual ~SdkNetworkVisitor() = default;
  // Every UDP transport is connected (|ok| is true).
  virtual void OnConnect(bool ok) = 0;
  // The last UDP transport has failed.
  virtual void OnSocketError() = 0;
};

// The engine's network over the transport library's UDP transports, one per address pair.
class KvtNetwork : public kvt::NetworkInterface, public INetworkTransportObserver {
 public:
  using AddressTriple = std::tuple<commons::ip::sockaddr_t, commons::ip::sockaddr_t, qmo_network_if_type_t>;

  // Makes a network for |visitor| with one UDP transport per (local, remote, type) entry of
  // |triples|, created by |helper| with |direct| and |share_link|; null when none could be made.
  static std::unique_ptr<KvtNetwork> Create(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor,
                                            std::vector<AddressTriple> triples, bool direct, bool share_link);
  ~KvtNetwork() override;
  KvtNetwork(const KvtNetwork&) = delete;
  KvtNetwork& operator=(const KvtNetwork&) = delete;

  // kvt::NetworkInterface.
  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  bool SendBuffer(const kvt::NetworkAddress& from, const kvt::NetworkAddress& to,
                  const memory::MemSliceSpan& datagram) override;
  bool SendBuffer(const kvt::NetworkAddress& to, const memory::MemSliceSpan& datagram) override;

  // INetworkTransportObserver, for the UDP transports.
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, TransportErrorType error) override;
  int OnData(INetworkTransport* transport, const char* data, size_t length) override;

  // The primary transport's socket descriptor, -1 without one.
  int SocketFd();
  size_t transport_count() const { return transports_.size(); }
  const std::string& primary_key() const { return primary_key_; }

  // The map key of an address pair.
  static std::string KeyOf(const commons::ip::sockaddr_t& local, const commons::ip::sockaddr_t& remote);

 private:
  KvtNetwork(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor, std::vector<AddressTriple> triples);
  bool CreateNetwork(bool direct, bool share_link);
  void OnDeferredError();
  static bool SendOn(INetworkTransport* transport, const std::vector<uint8_t>& bytes);

  INetworkTransportHelper* helper_;
  SdkNetworkVisitor* visitor_;
  std::vector<AddressTriple> triples_;
  std::map<std::string, NetworkTransportPtr> transports_;
  std::string primary_key_;
  EventCallback* callback_ = nullptr;
  std::unique_ptr<TimerInterface> deferred_error_timer_;
  bool connected_ = false;
};

}  // namespace quaro::transport
