// A TCP transport tunnelled through an HTTP proxy: it connects to the proxy (plainly or over
// TLS), asks it with an HTTP/1.1 CONNECT request for a tunnel to the destination, and passes bytes
// through unchanged once the proxy answered 200. Made by the transport factory while an HTTP proxy
// configuration (types 17 and 19) is active; users see a TCP transport of type 6.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/proxy/http_connect_answer.h"
#include "transport/transport/destroy_guard.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/transport_configuration.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::transport {

class HttpProxyClientTransport : public INetworkTransport, public INetworkTransportObserver {
 public:
  // Sends before the tunnel is open.
  static constexpr int kSendTunnelNotOpen = -51;
  // The proxy did not open the tunnel.
  static constexpr TransportErrorType kErrorProxyRefused = 5;

  // A transport reporting to |observer| (not owned; may be null) with sockets and timers of
  // |delegate|, through the proxy |settings| (copied), reached over TLS when |tls|.
  HttpProxyClientTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
                           const NormalProxyConfig& settings, bool tls);

  // The CONNECT request for |destination| with the credentials of |settings| (when both are set).
  static std::string ConnectRequest(const commons::ip::sockaddr_t& destination, const NormalProxyConfig& settings);

  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override;
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  void MarkAsCellular() override;
  int SendMessage(const commons::packet& packet) override;
  int SendBuffer(const char* data, size_t length) override;
  void SetTimeout(uint32_t ms) override;
  bool IsConnected() override;
  const sockaddr_t& RemoteAddress() override { return destination_; }
  const sockaddr_t& LocalAddress() override { return local_; }
  TransportType Type() override { return kTransportTcpHttpProxy; }
  int SocketFd() override { return -1; }
  void Destroy() override;
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }

  DestroyGuardState& guard_state() { return guard_; }

 private:
  friend class DestroyGuard<HttpProxyClientTransport>;
  ~HttpProxyClientTransport() override;

  void OnConnect(INetworkTransport* inner, bool ok) override;
  void OnError(INetworkTransport* inner, TransportErrorType error) override;
  int OnData(INetworkTransport* inner, const char* data, size_t length) override;
  // Acts on the judged answer: opens the tunnel (true) or reports the refusal.
  bool HandleHttpResponse(HttpConnectAnswer::Result result);
  void RaiseError(TransportErrorType error);

  NetworkTransportPtr inner_;
  INetworkTransportObserver* observer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  sockaddr_t destination_{};
  sockaddr_t local_{};
  sockaddr_t proxy_address_{};
  bool tls_;
  HttpConnectAnswer answer_;
  NormalProxyConfig settings_;
  int state_ = 0;
  DestroyGuardState guard_;
};

}  // namespace quaro::transport
