// The client of the TCP cloud proxy: one TCP (optionally TLS) connection to the selected proxy
// server, login, keep-alive pings, the session information the proxy needs, and the links that
// carry the channels of local transports. Made and held (shared) by the TCP proxy manager; runs on
// the transport library's thread. It may be dropped by its manager from inside any of its own
// callbacks: it keeps itself alive until that callback returns.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "transport/base/signal_slot.h"
#include "transport/commons/event_dispatcher.h"
#include "transport/proxy/link_helper.h"
#include "transport/proxy/proxy_client_tcp_interface.h"
#include "transport/proxy/tcp_proxy_protocol.h"
#include "transport/transport/network_packet_observer.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::transport {

namespace test {
class ProxyClientTcpPeer;
}

class ProxyClientTcp : public INetworkPacketObserver,
                       public IProxyClientTcp,
                       public has_slots<thread::st>,
                       public std::enable_shared_from_this<ProxyClientTcp> {
 public:
  static constexpr uint32_t kConnectTimeoutMs = 5000;
  static constexpr uint32_t kTickMs = 1000;
  static constexpr uint64_t kPingIntervalMs = 1500;
  static constexpr uint64_t kPongTimeoutMs = 5000;

  // A client reporting to |visitor| (not owned), making its connection through |helper| (not owned).
  ProxyClientTcp(IProxyClientVisitor* visitor, INetworkTransportHelper* helper);
  // Tells every channel owner that the client goes away, then ends the connection; sends nothing.
  ~ProxyClientTcp() override;
  ProxyClientTcp(const ProxyClientTcp&) = delete;
  ProxyClientTcp& operator=(const ProxyClientTcp&) = delete;

  // Connects to |proxy_server| (over TLS when |tls|) and logs in with |login_sid|, |app_id|, |login_ticket|;
  // |session_vid| goes into the session information.
  void Initialize(const commons::ip::sockaddr_t& proxy_server, bool tls, const std::string& login_sid,
                  const std::string& app_id, const std::string& login_ticket, uint32_t session_vid);
  // The connection is up and the proxy accepted the login.
  bool Connected() const;
  // Its manager let it go: whoever still holds it keeps the connection and the channels, but the
  // manager hears nothing more from it.
  void DetachVisitor() { visitor = nullptr; }

  bool CreateChannel(IProxyObserver* observer, ChannelType type, const commons::ip::sockaddr_t& remote) override;
  bool CloseChannel(ChannelType type, IProxyObserver* observer) override;
  int SendUdpBuffer(uint16_t link_id, const commons::ip::sockaddr_t& remote, const char* data, size_t len) override;
  int SendTcpBuffer(uint16_t link_id, const char* data, size_t len) override;
  int SocketFd() const override;
  uint64_t LastTransportSendTs() const override { return lastSendTs; }
  std::string getWanIp() const override { return wanIp; }

  // A new channel session id |sid| (the helper's join-channel signal).
  void OnJoinChannel(const std::string& sid);

  void OnConnect(INetworkTransport* which, bool ok) override;
  void OnError(INetworkTransport* which, TransportErrorType error) override;
  int OnData(INetworkTransport* which, const char* data, size_t length) override;
  void OnPacket(INetworkTransport* which, commons::unpacker& in, uint16_t server_type, uint16_t uri) override;

 private:
  friend class test::ProxyClientTcpPeer;

  void EstablishConnection();
  void SendLoginRequest();
  void OnJoinResponse(const proxy::protocol::PJoinRes& response);
  void OnAllocateChannelResponse(const proxy::protocol::PAllocateChannelRes& response);
  void OnChannelStatus(const proxy::protocol::PChannelStatus& status);
  void OnUdpData(const proxy::protocol::PUdpData& message);
  void OnTcpData(const proxy::protocol::PTcpData& message);
  void OnPong(const proxy::protocol::PPong& pong);
  void OnKeepAlive();
  void OnSendVidInfo();
  void OnUpdateSidInfo();
  void OnDeferredConnect();
  // Whether |wrapper| is a route of a UDP link that is allocated and not closed.
  bool IsRouteOfOpenUdpLink(const ObserverWrapper& wrapper);
  void OnConnectTimeout();
  bool AllocateNewLink(ChannelType type, IProxyObserver* observer, const commons::ip::sockaddr_t& remote);
  bool AllocateUdpChannel(IProxyObserver* observer, const commons::ip::sockaddr_t& remote);
  bool SendAllocateLinkRequest(LinkHelper::LinkInfo* link);
  void SendReleaseLinkRequest(uint16_t link_id);
  int Send(const commons::packet& message);
  void NotifyObserversDisconnected();
  void NotifyVisitorDisconnected();
  void Log(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  std::string MaskedServer() const;

  std::shared_ptr<TransportDelegateInterface> platform;
  IProxyClientVisitor* visitor;
  INetworkTransportHelper* transportHelper;
  INetworkTransport* transport = nullptr;
  LinkHelper books;
  std::unique_ptr<TimerInterface> deferTimer;
  std::unique_ptr<TimerInterface> keepAliveTimer;
  std::unique_ptr<TimerInterface> connectTimer;
  std::unique_ptr<TimerInterface> vidTimer;
  std::unique_ptr<TimerInterface> sidTimer;
  std::list<LinkHelper::WeakWrapper> deferred;
  commons::event_dispatcher dispatcher;
  commons::ip::sockaddr_t server{};
  bool useTls = false;
  std::string loginSid;
  std::string channelSid;
  std::string wanIp;
  std::string appId;
  std::string ticket;
  uint32_t vid = 0;
  bool joined = false;
  // The proxy connection was lost (the observers were told); set until the next connection.
  bool down = false;
  uint32_t nextRequestNo = 1;
  uint64_t lastPingTs = 0;
  bool pingDue = true;
  uint64_t lastSendTs = 0;
  uint32_t configSeq = 0;
};

}  // namespace quaro::transport
