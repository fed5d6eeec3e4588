// Keeps several transports to different servers alive side by side, all reporting to one
// observer, with caller data attached to each; reuses a UDP member for the same server and sweeps
// members unused for a minute. Made by the transport helper, owned by the caller.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "transport/commons/packet.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/transport_delegate_interface.h"
#include "transport/transport/transport_types.h"

namespace quaro::transport {

class INetworkTransportHelper;

namespace test {
class NetworkTransportGroupPeer;
}

class NetworkTransportGroup {
 public:
  static constexpr uint32_t kSweepIntervalMs = 5000;
  static constexpr int64_t kIdleLimitMs = 60000;

  // Caller data attached to a member; the group never looks inside.
  class CustomizedContext {
   public:
    virtual ~CustomizedContext() = default;
  };

  // A group making its members through |registry|, with timers of |delegate|, reporting to
  // |observer|.
  NetworkTransportGroup(INetworkTransportHelper* registry, std::shared_ptr<TransportDelegateInterface> delegate,
                        INetworkTransportObserver* observer);
  ~NetworkTransportGroup();
  NetworkTransportGroup(const NetworkTransportGroup&) = delete;
  NetworkTransportGroup& operator=(const NetworkTransportGroup&) = delete;

  // Connects a UDP member to |remote| (reusing one already there), attaching |context|.
  bool ConnectUdpTransport(const commons::ip::sockaddr_t& remote, std::unique_ptr<CustomizedContext> context);
  // Connects a new TCP member to |remote|, attaching |context|.
  bool ConnectTcpTransport(const commons::ip::sockaddr_t& remote, std::unique_ptr<CustomizedContext> context);
  // Connects a new kvt member to |remote| with |early_data|.
  bool ConnectKvtTransport(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data);
  // The same with the packed bytes of |packet| as early data.
  bool ConnectKvtTransportWithPacket(const commons::ip::sockaddr_t& remote, const commons::packet& packet);
  // The oldest context of |transport|'s member; null when it is none or has none.
  std::unique_ptr<CustomizedContext> PopCustomizedContext(INetworkTransport* transport);
  bool HasTcpTransport();
  // Removes and destroys |transport|'s member.
  void CloseTransport(INetworkTransport* transport);
  // Stops sweeping and destroys every member.
  void CloseAll();
  // Later connects use |direct| and, for TCP, TLS when |tls|.
  void SetDirectTransport(bool direct, bool tls);
  // Later kvt members are encrypted and demand that their server prove |crypto|'s server name
  // (its verify_domain, else its sni); without a name they refuse to connect.
  void SetKvtCrypto(CryptoConfig crypto);
  void EnsureTimerStart();
  // Destroys every member unused for more than a minute.
  void OnSweepTimer();

 private:
  friend class test::NetworkTransportGroupPeer;
  struct TransportItem {
    int64_t last_use = 0;
    NetworkTransportPtr transport;
    std::list<std::unique_ptr<CustomizedContext>> contexts;
  };

  bool AddMember(INetworkTransport* transport, std::unique_ptr<CustomizedContext> context);

  INetworkTransportHelper* registry_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  INetworkTransportObserver* observer_;
  std::map<INetworkTransport*, TransportItem> members_;
  std::unique_ptr<TimerInterface> sweep_timer_;
  bool direct_ = false;
  CryptoConfig kvt_crypto_;
  bool tls_ = false;
};

}  // namespace quaro::transport
