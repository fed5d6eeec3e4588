// A transport whose traffic travels in one channel of the TCP cloud proxy instead of a socket of
// its own: a UDP channel carries datagrams, a TCP channel stream bytes (with TLS on top when the
// transport factory wraps it in a GenericTcpTransport). Made by the transport factory while the
// proxy controller offers a TCP proxy client.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/commons/packer.h"
#include "transport/proxy/proxy_client_tcp_interface.h"
#include "transport/proxy/proxy_observer.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"

namespace quaro::transport {

class TransportWithTcpProxy : public INetworkTransport, public IProxyObserver {
 public:
  // Sends beyond the channel's reach (no client, channel not open).
  static constexpr int kSendNoChannel = -3;
  // The error kinds the observer gets: the proxy closed the open channel, the proxy client went
  // away, the proxy connection was lost.
  static constexpr TransportErrorType kErrorChannelClosed = 1;
  static constexpr TransportErrorType kErrorProxyDestroyed = 2;
  static constexpr TransportErrorType kErrorProxyDisconnected = 3;

  // A transport reporting to |observer| (not owned), carried by |client| (not owned) in a channel
  // of |type|.
  TransportWithTcpProxy(INetworkTransportObserver* observer, IProxyClientTcp* client, ChannelType type);

  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override;
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  void MarkAsCellular() override {}
  int SendMessage(const commons::packet& packet) override;
  int SendBuffer(const char* data, size_t length) override;
  void SetTimeout(uint32_t) override {}
  bool IsConnected() override { return client_ != nullptr && connected_; }
  const sockaddr_t& RemoteAddress() override { return remote_; }
  const sockaddr_t& LocalAddress() override { return local_; }
  TransportType Type() override;
  int SocketFd() override { return client_ != nullptr ? client_->SocketFd() : -1; }
  void Destroy() override { delete this; }
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  std::string getWanIp() override { return client_ != nullptr ? client_->getWanIp() : std::string(); }

  void OnChannelCreated(uint16_t link_id) override;
  void OnChannelClosed() override;
  void OnProxyConnected() override {}
  void OnProxyDisconnected() override;
  void OnProxyData(const char* data, size_t length) override;
  void OnProxyDestroyed() override;

 private:
  // Closes the channel with the client when one is still attached.
  ~TransportWithTcpProxy() override;
  // Clears the channel and tells the observer: an error |error| when it was open, else a failed
  // connect.
  void EndChannel(TransportErrorType error);

  INetworkTransportObserver* observer_;
  IProxyClientTcp* client_;
  ChannelType type_;
  sockaddr_t remote_{};
  sockaddr_t local_{};
  commons::packer packer_;
  bool connected_ = false;
  uint16_t link_id_ = 0;
};

}  // namespace quaro::transport
