// The UDP transport over one link of the UDP link allocator: a client talks to one remote
// address; with a listener it is a server that makes one transport per new source and hands it
// to the listener.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "transport/commons/packer.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/network_transport_server_listener.h"
#include "transport/transport/transport_configuration.h"
#include "transport/transport/udp_link_allocator.h"

namespace quaro::transport {

class UdpTransportWithAllocator : public INetworkTransport, public IUdpLinkObserver {
 public:
  // A transport reporting to |observer|; a server when |listener| is set. |config| supplies the
  // delegate, the link allocator, the UDP proxy and the share-link choice.
  UdpTransportWithAllocator(INetworkTransportObserver* observer, INetworkTransportServerListener* listener,
                            const NetworkTransportConfiguration& config);

  // Gets a link for |remote| from |local|; the outcome is reported from a 0 ms timer.
  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override;
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  void MarkAsCellular() override;
  int SendMessage(const commons::packet& packet) override;
  int SendBuffer(const char* data, size_t length) override;
  void SetTimeout(uint32_t) override {}
  bool IsConnected() override { return link_ != nullptr; }
  const sockaddr_t& RemoteAddress() override { return remote_; }
  const sockaddr_t& LocalAddress() override { return local_; }
  TransportType Type() override;
  int SocketFd() override { return link_ ? link_->get_socket_fd() : -1; }
  // Deletes the transport at once.
  void Destroy() override { delete this; }
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTransportIpTos(bool on) override;
  std::string getWanIp() override;

 private:
  ~UdpTransportWithAllocator() override;

  // The link's user side.
  bool OnData(const sockaddr_t& from, const char* data, size_t length) override;
  IUdpLinkObserver* OnAccept(const sockaddr_t& from, const char* data, size_t length) override;
  void OnError() override;

  void OnConnectTimer();
  void OnAcceptTimer();
  UdpLinkAllocator* allocator() { return config_.link_allocator; }

  INetworkTransportObserver* observer_;
  INetworkTransportServerListener* listener_;
  UdpServerInterface* link_ = nullptr;
  sockaddr_t remote_{};
  sockaddr_t local_{};
  std::unique_ptr<TimerInterface> connect_timer_;
  std::unique_ptr<TimerInterface> accept_timer_;
  std::list<std::pair<NetworkTransportPtr, std::string>> pending_accepted_;
  NetworkTransportConfiguration config_;
  commons::packer packer_;
};

}  // namespace quaro::transport
