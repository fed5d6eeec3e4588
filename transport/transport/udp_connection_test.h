// Keeps UDP traffic going while the automatic fallback runs over the cloud TCP proxy, so that a
// working UDP path shows itself: asks the access point for edge servers, then pings them over
// UDP, three pings per address in turn, one every second. Owned by AutoFallbackManager from a
// TCP-proxy change until the next stop or the first datagram; runs on the delegate's loop thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "transport/access_point/access_point_client.h"
#include "transport/access_point/access_point_client_callback.h"
#include "transport/commons/destroy_interface.h"
#include "transport/commons/ip.h"
#include "transport/transport/domain_checker.h"
#include "transport/transport/network_packet_observer.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/timer_interface.h"

namespace quaro::transport {

namespace test {
class UdpConnectionTestPeer;
}

// What the fallback manager sees of its connection test.
class IUdpConnectionTest {
 public:
  virtual ~IUdpConnectionTest() = default;
  // Has the platform refresh the access-point servers of the test's client (|flag| is unused).
  virtual void InitializeAPList(bool flag) = 0;
  // Asks the access point for the edge servers of the test's service.
  virtual void RequireVoetAddr() = 0;
  // One step of the ping round: a ping to the current edge address, or the move to the next.
  virtual void Ping() = 0;
};

class UdpConnectionTest final : public IUdpConnectionTest,
                                public INetworkPacketObserver,
                                public access_point::IAccessPointClientCallback {
 public:
  using ApClientPtr = std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>;
  using sockaddr_t = commons::ip::sockaddr_t;

  // The UDP port of the edge servers.
  static constexpr uint16_t kEdgePort = 5888;
  static constexpr uint32_t kPingIntervalMs = 1000;
  static constexpr uint32_t kPingsPerAddress = 3;
  static constexpr uint32_t kDomainCheckTimeoutMs = 2000;
  // The service whose edge servers are pinged.
  static constexpr uint32_t kServiceId = 1;

  // Starts a test over |registry| (its delegate and UDP transports) that asks the access point
  // through |client|. Without a client no request is ever sent and the test stays idle.
  UdpConnectionTest(INetworkTransportHelper* registry, ApClientPtr client);
  ~UdpConnectionTest() override;
  UdpConnectionTest(const UdpConnectionTest&) = delete;
  UdpConnectionTest& operator=(const UdpConnectionTest&) = delete;

  void InitializeAPList(bool flag) override;
  void RequireVoetAddr() override;
  void Ping() override;
  // DNS is ready for |ip|: pinging resumes when |ip| is the current edge address.
  void JoinServer(const std::string& ip);
  // The domain checker did not let the current address through in time: asks the access point
  // again.
  void OnDomainCheckTimeout();

  // An access-point |response|; the edge-allocation answer for the test's service fills the edge
  // list and starts pinging. |stop| is left as it is.
  void OnPacket(const access_point::AccessPointGenericResponse& response, bool* stop) override;
  // The UDP |transport| connected (|ok|): the next ping goes out.
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, TransportErrorType error) override;
  // Any packet from an edge server: UDP gets through.
  void OnPacket(INetworkTransport* transport, commons::unpacker& in, uint16_t server_type, uint16_t uri) override;

 private:
  friend class test::UdpConnectionTestPeer;

  // The next edge address becomes current (the first after the last) with a fresh transport.
  void MoveToNextAddress();
  void EnsurePingTimer();

  INetworkTransportHelper* registry_;
  NetworkTransportPtr transport_;
  std::list<sockaddr_t> edge_list_;
  std::list<sockaddr_t>::iterator position_;
  std::unique_ptr<TimerInterface> ping_timer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  ApClientPtr ap_client_;
  uint32_t ping_sequence_ = 0;
  uint32_t pings_to_current_ = 0;
  uint32_t service_id_ = kServiceId;
  std::string install_id_;
  std::string app_id_;
  uint32_t request_value_ = 0;
  std::string request_id_;
  // The tick (milliseconds) of the last access-point request.
  uint64_t request_time_ = 0;
  bool white_list_mode_ = false;
  DomainChecker* domain_checker_ = nullptr;
  std::unique_ptr<TimerInterface> domain_check_timer_;
  bool nat64_seen_ = false;
};

}  // namespace quaro::transport
