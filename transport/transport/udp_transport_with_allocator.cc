/*
 * Moves datagrams between an observer and one link taken from the UDP link allocator, as a client
 * or, when a listener is set, as a server. Connect takes the link, and a 0 ms timer then reports
 * the outcome instead of Connect calling back itself. On a server, OnAccept builds a transport on
 * the same link for a new source and queues it with its first datagram until a second timer hands
 * both to the listener. A socket error gives the link back before the observer hears of it.
 */
#include "transport/transport/udp_transport_with_allocator.h"

#include "transport/transport/transport_delegate_interface.h"

namespace quaro::transport {

UdpTransportWithAllocator::UdpTransportWithAllocator(INetworkTransportObserver* observer,
                                                     INetworkTransportServerListener* listener,
                                                     const NetworkTransportConfiguration& config)
    : observer_(observer), listener_(listener), config_(config) {}

UdpTransportWithAllocator::~UdpTransportWithAllocator() {
  connect_timer_.reset();
  accept_timer_.reset();
  // Transports still waiting for the listener go first, while this one still holds the link they
  // share. Close below names the user as well as the link for the same reason: one link can serve
  // several transports.
  pending_accepted_.clear();
  if (link_ && allocator()) allocator()->Close(link_, this);
}

bool UdpTransportWithAllocator::Connect(const sockaddr_t& remote, const sockaddr_t& local) {
  if (link_) {
    // A client connecting again to the same remote keeps its link, whatever |local| says, and just
    // has the outcome reported again. A server, or a new remote, gives the old link back first.
    if (remote == remote_ && listener_ == nullptr) {
      connect_timer_ = config_.delegate->CreateTimer([this] { OnConnectTimer(); }, 0, true);
      return true;
    }
    allocator()->Close(link_, this);
    link_ = nullptr;
  }
  if (allocator()) {
    link_ = config_.udp_proxy
                ? allocator()->AllocateLinkWithProxy(this, remote, local, config_.udp_proxy, config_.share_link)
                : allocator()->AllocateLink(this, remote, local, config_.share_link);
  }
  remote_ = remote;
  local_ = local;
  // Started even when no link was obtained, so the failure also reaches the observer, as OnConnect
  // with false.
  connect_timer_ = config_.delegate->CreateTimer([this] { OnConnectTimer(); }, 0, true);
  return link_ != nullptr;
}

bool UdpTransportWithAllocator::Connect(const sockaddr_t&, const std::vector<uint8_t>&) { return false; }

void UdpTransportWithAllocator::OnConnectTimer() {
  connect_timer_.reset();
  // Without a link the listener hears port 0 before the failed connect.
  if (listener_) listener_->OnLocalPort(allocator() ? allocator()->SetLinkListener(this, link_) : 0);
  if (observer_) observer_->OnConnect(this, IsConnected());
}

void UdpTransportWithAllocator::MarkAsCellular() {
  if (link_) link_->mark_as_cellular();
}

void UdpTransportWithAllocator::SetTransportIpTos(bool on) {
  if (link_) link_->set_socket_ip_tos(on);
}

std::string UdpTransportWithAllocator::getWanIp() { return allocator() ? allocator()->getWanIpIfProxy() : std::string(); }

TransportType UdpTransportWithAllocator::Type() {
  return allocator() && allocator()->IsProxySet() ? kTransportUdpProxy : kTransportUdp;
}

int UdpTransportWithAllocator::SendBuffer(const char* data, size_t length) {
  if (!link_) return kSendNotConnected;
  // The destination goes with each datagram because the socket may be shared by transports with
  // different remotes.
  return link_->send_buffer(commons::ip::address_to_ip(remote_), commons::ip::address_to_port(remote_), data, length);
}

int UdpTransportWithAllocator::SendMessage(const commons::packet& packet) {
  packer_.Reset();
  packet.pack(packer_);
  return SendBuffer(reinterpret_cast<const char*>(packer_.data()), packer_.length());
}

bool UdpTransportWithAllocator::OnData(const sockaddr_t& from, const char* data, size_t length) {
  if (!observer_) return true;
  // The observer may destroy this transport: only locals are used after it returns.
  std::shared_ptr<TransportDelegateInterface> delegate = config_.delegate;
  if (!delegate->IsRxAllowed()) return true;
  const int rc = observer_->OnData(this, data, length);
  // The observer must consume the whole datagram: for 1200 bytes, a result of 1199 or -1 is logged
  // as damage. The link is told true either way.
  if (rc < 0 || static_cast<size_t>(rc) != length) {
    delegate->GetLogger()->Write(kLogWarning, "Damaged udp packet from %s",
                                 commons::ip::to_desensitize_string(from).c_str());
  }
  return true;
}

IUdpLinkObserver* UdpTransportWithAllocator::OnAccept(const sockaddr_t& from, const char* data, size_t length) {
  if (!listener_) return nullptr;
  INetworkTransportObserver* observer = listener_->OnAccept(from, data, length);
  if (observer == nullptr) return nullptr;
  auto* accepted = new UdpTransportWithAllocator(observer, nullptr, config_);
  accepted->remote_ = from;
  accepted->link_ = link_;
  // The queue owns the new transport, while the link gets a plain pointer to it. The datagram is
  // copied because delivery happens later, from the timer.
  pending_accepted_.emplace_back(NetworkTransportPtr(accepted), std::string(data, length));
  if (!accept_timer_) accept_timer_ = config_.delegate->CreateTimer([this] { OnAcceptTimer(); }, 0, true);
  return accepted;
}

void UdpTransportWithAllocator::OnAcceptTimer() {
  accept_timer_.reset();
  // The listener may destroy this server while it takes a transport: work from locals.
  auto accepted = std::move(pending_accepted_);
  // A moved-from list has no guaranteed content, so it is emptied explicitly.
  pending_accepted_.clear();
  INetworkTransportServerListener* listener = listener_;
  if (listener == nullptr) return;
  for (auto& [transport, datagram] : accepted) listener->OnAccepted(std::move(transport), datagram);
}

void UdpTransportWithAllocator::OnError() {
  accept_timer_.reset();
  if (link_ && allocator()) {
    allocator()->SetLinkSocketError(link_);
    allocator()->Close(link_, this);
  }
  // Cleared before the observer is called, so IsConnected is already false inside OnError.
  link_ = nullptr;
  if (observer_) observer_->OnError(this, kTransportErrorSocket);
}

}  // namespace quaro::transport
