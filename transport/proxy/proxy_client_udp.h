// The client of the UDP cloud proxy: logs in through the platform's SOCKS5 relay client, keeps
// the login alive with pings, sends the session information until the proxy confirms it, hands
// the connection id and public address to the relay client, and says goodbye when asked. It
// carries no application data. Made and owned by the UDP proxy manager, which may drop it from
// inside the client's own report; runs on the transport library's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/base/signal_slot.h"
#include "transport/commons/event_dispatcher.h"
#include "transport/proxy/proxy_client_tcp_interface.h"
#include "transport/proxy/udp_proxy_protocol.h"
#include "transport/transport/network_packet_observer.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::transport {

namespace test {
class ProxyClientUdpPeer;
}

class ProxyClientUdp : public INetworkPacketObserver,
                       public has_slots<thread::st>,
                       public std::enable_shared_from_this<ProxyClientUdp> {
 public:
  static constexpr uint32_t kLoginIntervalMs = 200;
  static constexpr int32_t kLoginAttempts = 3;
  static constexpr uint64_t kLoginDeadlineMs = 2000;
  static constexpr uint32_t kTickMs = 1000;
  static constexpr uint64_t kSilenceLimitMs = 4500;
  static constexpr uint16_t kRttLimitMs = 2000;

  // A client making its transport through |helper| (not owned), reporting to |visitor| (not
  // owned), relaying through |socks_client| (must not be empty).
  ProxyClientUdp(INetworkTransportHelper* helper, IProxyClientVisitor* visitor,
                 std::shared_ptr<Sock5ClientInterface> socks_client);
  // Ends the transport; sends no goodbye and tells no one.
  ~ProxyClientUdp() override;
  ProxyClientUdp(const ProxyClientUdp&) = delete;
  ProxyClientUdp& operator=(const ProxyClientUdp&) = delete;

  // Logs in as |login_sid| with |app_id| and |login_ticket|; |session_vid| goes into the session information.
  void Initialize(const std::string& login_sid, const std::string& app_id, const std::string& login_ticket,
                  uint32_t session_vid);
  // Says goodbye (when connected) and stops counting as logged in.
  void Quit();
  bool IsLoggedIn() const { return loggedIn; }
  // A new channel session id |sid| (the helper's join-channel signal).
  void OnJoinChannel(const std::string& sid);

  // True when |text| is not empty and made of the digits 0 to 9 only.
  static bool isNum(const std::string& text);

  void OnConnect(INetworkTransport* which, bool ok) override;
  void OnError(INetworkTransport* which, TransportErrorType error) override;
  int OnData(INetworkTransport* which, const char* data, size_t length) override;
  void OnPacket(INetworkTransport* which, commons::unpacker& in, uint16_t server_type, uint16_t uri) override;

 private:
  friend class test::ProxyClientUdpPeer;

  void SendLoginRequest();
  void OnLoginTimer();
  void OnLoginResponse(const proxy::protocol::PProxyUdpLoginResponse& response);
  void OnTimer();
  void SendPing(uint64_t ts);
  void OnPong(const proxy::protocol::PProxyUdpPong& pong);
  void OnConnectionReset(const proxy::protocol::PProxyUdpReset& reset);
  void OnSendConfigs();
  void OnResponseConfigs(const proxy::protocol::PProxyUdpConfigResponse& response);
  void NotifyDisconnected();
  bool TransportConnected() const;
  void Log(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  std::string MaskedServer() const;

  INetworkTransportHelper* transportHelper;
  std::shared_ptr<TransportDelegateInterface> platform;
  IProxyClientVisitor* visitor;
  std::shared_ptr<Sock5ClientInterface> socks;
  commons::ip::sockaddr_t relay{};
  std::unique_ptr<TimerInterface> keepAliveTimer;
  std::unique_ptr<TimerInterface> loginTimer;
  std::unique_ptr<TimerInterface> configTimer;
  INetworkTransport* transport = nullptr;
  commons::event_dispatcher dispatcher;
  bool loggedIn = false;
  uint64_t lastActiveTs = 0;
  uint16_t rtt = 0;
  std::string loginSid;
  std::string channelSid;
  std::string wanIp;
  uint32_t configSeq = 0;
  std::string appId;
  std::string ticket;
  uint32_t vid = 0;
  int32_t loginAttempts = 0;
};

}  // namespace quaro::transport
