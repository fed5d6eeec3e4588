/*
 * Hands out UDP sockets to observers and routes what arrives on them. An allocation either joins
 * an enabled link that matches or creates, binds and lists a new one, then records the observer
 * under its remote address; the socket's callbacks later find that observer by the datagram's
 * source. Settings fixed at creation are changed by disabling links: a disabled link keeps its
 * socket and users but takes no new ones and delivers nothing, until Close removes its last user.
 * Observers may call Close from inside a callback, so entries are marked first and erased once the
 * walk over them has ended.
 */
#include "transport/transport/udp_link_allocator.h"

#include <algorithm>

namespace quaro::transport {

namespace {

// Yields 0 for an address of neither family, and that 0 is passed on to the bind calls as it is.
int FamilyOf(const commons::ip::sockaddr_t& address) {
  if (commons::ip::is_ipv4(address)) return AF_INET;
  if (commons::ip::is_ipv6(address)) return AF_INET6;
  return 0;
}

}  // namespace

// One socket with its users.
struct UdpLinkAllocator::LinkInfo : std::enable_shared_from_this<LinkInfo> {
  // Raises the processing count while the link walks its lists; entries closed meanwhile are only
  // marked inactive and erased when the count returns to 0.
  class ProcessingGuard {
   public:
    // A count and not a flag, because an observer's callback can lead to another walk of the same
    // link.
    explicit ProcessingGuard(LinkInfo* link) : link_(link) { ++link_->processing; }
    ~ProcessingGuard() {
      // Only the outermost guard erases: with two nested, the inner one takes the count from 2 to
      // 1 and leaves the lists alone, the outer one takes it to 0 and sweeps.
      if (--link_->processing > 0) return;
      link_->peers.remove_if([](const auto& peer) { return !std::get<2>(peer); });
      link_->listeners.remove_if([](const auto& listener) { return !listener.second; });
    }
    ProcessingGuard(const ProcessingGuard&) = delete;
    ProcessingGuard& operator=(const ProcessingGuard&) = delete;

   private:
    LinkInfo* link_;
  };

  // Entries marked inactive do not count, so Close can tell in the middle of a walk that the last
  // user has gone.
  bool HasActiveUser() const {
    return std::any_of(peers.begin(), peers.end(), [](const auto& p) { return std::get<2>(p); }) ||
           std::any_of(listeners.begin(), listeners.end(), [](const auto& l) { return l.second; });
  }
  // Datagrams are told apart by source address alone, so a second user of the same remote address
  // needs a different link.
  bool HasPeer(const sockaddr_t& remote) const {
    return std::any_of(peers.begin(), peers.end(),
                       [&](const auto& p) { return std::get<2>(p) && std::get<0>(p) == remote; });
  }

  // Remote address, observer, and whether the entry is still active.
  std::list<std::tuple<sockaddr_t, IUdpLinkObserver*, bool>> peers;
  // Position in sockets_, which owns the socket. List iterators survive changes to other elements;
  // this one may be used only while has_socket is true.
  SocketList::iterator socket;
  bool has_socket = false;
  std::list<std::pair<IUdpLinkObserver*, bool>> listeners;
  int family = 0;
  int processing = 0;
  // Once false it stays false: no setter turns a link back on, and new users get a new link
  // instead.
  bool enabled = true;
  // The local address asked for, not the one the bind gave; sharing compares requests.
  sockaddr_t local{};
  std::shared_ptr<Sock5ClientInterface> proxy;
  UdpLinkAllocator* allocator = nullptr;
};

UdpLinkAllocator::UdpLinkAllocator(std::shared_ptr<TransportDelegateInterface> delegate)
    : delegate_(std::move(delegate)) {}

// Links go before sockets: the socket callbacks hold only weak references to their links, so the
// list must not keep those alive while the sockets are being destroyed.
UdpLinkAllocator::~UdpLinkAllocator() {
  for (auto& link : links_) link->allocator = nullptr;
  links_.clear();
  sockets_.clear();
}

void UdpLinkAllocator::DisableAll() {
  for (auto& link : links_) link->enabled = false;
}

// A socket receives its port allocator only when it is created, so existing links cannot take over
// the new one and are retired.
void UdpLinkAllocator::SetPortAllocator(std::shared_ptr<PortAllocatorInterface> allocator) {
  port_allocator_ = std::move(allocator);
  DisableAll();
}

// Proxies are compared by pointer, so a new object for the same server also disables the links.
// Links made through AllocateLinkWithProxy are judged by the same comparison.
void UdpLinkAllocator::SetProxyServer(std::shared_ptr<Sock5ClientInterface> proxy) {
  proxy_ = std::move(proxy);
  for (auto& link : links_) {
    if (link->proxy != proxy_) link->enabled = false;
  }
}

// Catches up on sockets that already exist; later ones are announced one by one as
// FindOrCreateLink binds them.
void UdpLinkAllocator::SetPortNotify(IUdpLinkPortNotify* notify) {
  port_notify_ = notify;
  if (port_notify_ == nullptr || sockets_.empty()) return;
  std::list<uint16_t> ports;
  for (auto& socket : sockets_) ports.push_back(socket->local_port());
  port_notify_->OnLinkPortsAllocated(ports);
}

// The interface name has to be cleared because FindOrCreateLink binds by interface whenever one is
// set. An empty |ip| clears it too.
void UdpLinkAllocator::SetLocalIP(const std::string& ip) {
  if (!local_network_interface_.empty()) {
    log()->Write(kLogWarning, "[udp-alloc] Network interface %s is overrided by local ip %s",
                 local_network_interface_.c_str(), commons::ip::to_desensitize_string(ip).c_str());
    local_network_interface_.clear();
  }
  local_ip_ = ip;
  DisableAll();
}

void UdpLinkAllocator::SetLocalNetworkInterface(const std::string& name) {
  if (!local_ip_.empty()) {
    log()->Write(kLogWarning, "[udp-alloc] Local ip %s is overrided by network interface %s",
                 commons::ip::to_desensitize_string(local_ip_).c_str(), name.c_str());
    local_ip_.clear();
  }
  local_network_interface_ = name;
  DisableAll();
}

// Unlike the other settings this one is applied to live sockets, so no link has to be disabled.
void UdpLinkAllocator::SetIpTos(bool on) {
  ip_tos_ = on;
  for (auto& link : links_) {
    if (link->has_socket) (*link->socket)->set_socket_ip_tos(on);
  }
}

void UdpLinkAllocator::DisableAllCurrentUdpSockets() { DisableAll(); }

void UdpLinkAllocator::OnData() {
  if (visitor_) visitor_->OnUdpDataReceived();
}

std::string UdpLinkAllocator::getWanIpIfProxy() { return proxy_ ? proxy_->GetWanIp() : std::string(); }

UdpServerInterface* UdpLinkAllocator::AllocateLink(IUdpLinkObserver* observer, const sockaddr_t& remote,
                                                   const sockaddr_t& local, bool share_link) {
  return AllocateLinkWithProxy(observer, remote, local, proxy_, share_link);
}

UdpServerInterface* UdpLinkAllocator::AllocateLinkWithProxy(IUdpLinkObserver* observer, const sockaddr_t& remote,
                                                            const sockaddr_t& local,
                                                            std::shared_ptr<Sock5ClientInterface> proxy,
                                                            bool share_link) {
  if (observer == nullptr) return nullptr;
  std::shared_ptr<LinkInfo> link = FindOrCreateLink(remote, local, proxy, share_link);
  if (!link) return nullptr;
  // The key is the final remote address even when a proxy is used; the link's family is then the
  // proxy's.
  link->peers.emplace_back(remote, observer, true);
  return link->socket->get();
}

std::shared_ptr<UdpLinkAllocator::LinkInfo> UdpLinkAllocator::FindOrCreateLink(
    const sockaddr_t& remote, const sockaddr_t& local, const std::shared_ptr<Sock5ClientInterface>& proxy,
    bool share_link) {
  int family = FamilyOf(remote);
  // Through a proxy the socket talks to the proxy, so that address decides the family: an IPv6
  // remote behind an IPv4 proxy needs an AF_INET socket.
  if (proxy) family = FamilyOf(proxy->ProxyAddressFor(remote, local));
  if (share_link) {
    // Example: with one user on remote A, a request for B from the same local address and proxy
    // joins that link, while a second request for A fails the HasPeer test and gets its own
    // socket.
    for (auto& link : links_) {
      if (link->enabled && link->proxy == proxy && link->family == family && !link->HasPeer(remote) &&
          link->local == local) {
        return link;
      }
    }
  }
  auto link = std::make_shared<LinkInfo>();
  link->family = family;
  link->local = local;
  link->proxy = proxy;
  // Listed before it has a socket; has_socket is still false, so FindLink and SetIpTos pass over
  // it. Each failure below must take it off the list again.
  links_.push_back(link);
  std::weak_ptr<LinkInfo> weak = link;
  UdpServerCallback callback;
  // The weak reference keeps the callback from prolonging the link's life, and the locked one
  // keeps the link alive while the handler runs, even if an observer closes it meanwhile.
  callback.on_datagram = [this, weak](UdpServerInterface*, const sockaddr_t& from, const char* data, size_t length) {
    if (auto self = weak.lock()) OnLinkDatagram(self, from, data, length);
  };
  callback.on_error = [this, weak](UdpServerInterface*, int) {
    if (auto self = weak.lock()) OnLinkError(self);
  };
  std::unique_ptr<UdpServerInterface> socket = delegate_->CreateUdpServer(std::move(callback));
  if (!socket) {
    links_.remove(link);
    return nullptr;
  }
  UdpServerInterface* raw = socket.get();
  link->socket = sockets_.insert(sockets_.end(), std::move(socket));
  link->has_socket = true;
  raw->set_port_allocator(port_allocator_);
  raw->set_proxy_server(proxy);
  const bool bound = !local_network_interface_.empty() ? BindInterface(raw, family)
                                                       : Bind(raw, family, commons::ip::address_to_ip(local));
  // Undone by hand and not through RemoveLink, which would report the release of a port that was
  // never announced.
  if (!bound) {
    sockets_.erase(link->socket);
    link->has_socket = false;
    links_.remove(link);
    return nullptr;
  }
  if (port_notify_) port_notify_->OnLinkPortsAllocated({raw->local_port()});
  const int rc = raw->set_socket_buffer_size(kDefaultBufferSize);
  if (rc != 0) {
    log()->Write(kLogWarning, "[udp-alloc] set default buffer size %d failed with %d",
                 static_cast<int>(kDefaultBufferSize), rc);
    // Only -55 leads to a second try, with a quarter of the size (524288 instead of 2097152). A
    // failure of either call is logged and the link is kept.
    if (rc == -55) {
      const int retry = raw->set_socket_buffer_size(kMinBufferSize);
      if (retry != 0) {
        log()->Write(kLogWarning, "[udp-alloc] set min buffer size: %d failed with %d",
                     static_cast<int>(kMinBufferSize), retry);
      }
    }
  }
  if (ip_tos_) raw->set_socket_ip_tos(true);
  link->allocator = this;
  return link;
}

// Tries |ip| up to 100 times, then falls back to BindAny for up to 100 more. Success is read from
// binded(), not from the loop.
bool UdpLinkAllocator::Bind(UdpServerInterface* socket, int family, const std::string& ip) {
  size_t attempts = 0;
  while (attempts < kBindAttempts) {
    ++attempts;
    if (socket->bind(family, ip)) break;
  }
  if (!socket->binded()) {
    log()->Write(kLogWarning, "[udp-alloc] Failed to bind socket for ip[%s], err=%d, times: %zu",
                 commons::ip::to_desensitize_string(local_ip_).c_str(), delegate_->GetSocketError(), attempts);
    if (ip.empty()) return false;
    return BindAny(socket, family);
  }
  const std::string actual = socket->local_ip();
  // A different address is only logged; the link is still used.
  if (actual != ip) {
    log()->Write(kLogWarning, "[udp-alloc] Failed to bind specific network: expected[%s], actual[%s]",
                 commons::ip::to_desensitize_string(ip).c_str(), commons::ip::to_desensitize_string(actual).c_str());
  }
  return true;
}

// The interface is a preference: when it cannot be bound, the link falls back to BindAny.
bool UdpLinkAllocator::BindInterface(UdpServerInterface* socket, int family) {
  size_t attempts = 0;
  while (attempts < kBindAttempts) {
    ++attempts;
    if (socket->bind_device(local_network_interface_, family)) return true;
  }
  log()->Write(kLogWarning, "[udp-alloc] Failed to bind interface for %s, err=%d, times: %zu",
               local_network_interface_.c_str(), delegate_->GetSocketError(), attempts);
  return BindAny(socket, family);
}

bool UdpLinkAllocator::BindAny(UdpServerInterface* socket, int family) {
  for (int attempt = 0; attempt < kBindAttempts && !socket->binded(); ++attempt) socket->bind(family);
  if (socket->binded()) return true;
  log()->Write(kLogWarning, "[udp-alloc] Failed to bind socket: no avaliable network links");
  return false;
}

// The pointer is compared, never dereferenced, so callers must look the link up before they touch
// the socket.
std::shared_ptr<UdpLinkAllocator::LinkInfo> UdpLinkAllocator::FindLink(UdpServerInterface* socket) {
  if (socket == nullptr) return nullptr;
  for (auto& link : links_) {
    if (link->has_socket && link->socket->get() == socket) return link;
  }
  return nullptr;
}

void UdpLinkAllocator::SetLinkSocketError(UdpServerInterface* socket) {
  if (auto link = FindLink(socket)) link->enabled = false;
}

uint16_t UdpLinkAllocator::SetLinkListener(IUdpLinkObserver* observer, UdpServerInterface* socket) {
  if (observer == nullptr) return 0;
  auto link = FindLink(socket);
  if (!link) return 0;
  link->listeners.emplace_back(observer, true);
  return socket->local_port();
}

// One call removes at most one listener entry and one peer entry, so an observer registered
// several times needs several calls. After the last user has gone, |socket| is destroyed and must
// not be used.
void UdpLinkAllocator::Close(UdpServerInterface* socket, IUdpLinkObserver* observer) {
  if (observer == nullptr) return;
  auto link = FindLink(socket);
  if (!link) return;
  auto listener = std::find_if(link->listeners.begin(), link->listeners.end(),
                               [&](const auto& l) { return l.second && l.first == observer; });
  if (listener != link->listeners.end()) {
    // A walk may be standing on this very entry; erasing it now would invalidate the walk's
    // iterator, so the guard does it later.
    if (link->processing > 0) {
      listener->second = false;
    } else {
      link->listeners.erase(listener);
    }
  }
  auto peer = std::find_if(link->peers.begin(), link->peers.end(),
                           [&](const auto& p) { return std::get<2>(p) && std::get<1>(p) == observer; });
  if (peer != link->peers.end()) {
    if (link->processing > 0) {
      std::get<2>(*peer) = false;
    } else {
      link->peers.erase(peer);
    }
  }
  if (!link->HasActiveUser()) RemoveLink(link);
}

void UdpLinkAllocator::RemoveLink(const std::shared_ptr<LinkInfo>& link) {
  if (link->has_socket) {
    // The port must be read before the erase destroys the socket.
    if (port_notify_) port_notify_->OnLinkPortReleased((*link->socket)->local_port());
    sockets_.erase(link->socket);
    link->has_socket = false;
  }
  link->allocator = nullptr;
  links_.remove(link);
}

void UdpLinkAllocator::OnLinkDatagram(const std::shared_ptr<LinkInfo>& link, const sockaddr_t& from,
                                      const char* data, size_t length) {
  // Datagrams dropped here do not reach the visitor either.
  if (length == 0 || !link->enabled) return;
  // |link| holds the link alive while its users run.
  {
    LinkInfo::ProcessingGuard guard(link.get());
    auto peer = std::find_if(link->peers.begin(), link->peers.end(),
                             [&](const auto& p) { return std::get<2>(p) && std::get<0>(p) == from; });
    if (peer != link->peers.end()) {
      std::get<1>(*peer)->OnData(from, data, length);
    } else {
      // Listeners are asked in the order they were added, and the first to return an observer
      // wins. That observer becomes the peer for |from|, so later datagrams from there skip the
      // listeners.
      for (auto& listener : link->listeners) {
        if (!listener.second) continue;
        if (IUdpLinkObserver* accepted = listener.first->OnAccept(from, data, length)) {
          link->peers.emplace_back(from, accepted, true);
          break;
        }
      }
    }
  }
  // Runs after the guard has swept the lists, and also when no user took the datagram.
  OnData();
}

void UdpLinkAllocator::OnLinkError(const std::shared_ptr<LinkInfo>& link) {
  LinkInfo::ProcessingGuard guard(link.get());
  // Disabled before anyone is told, so a user that allocates again from OnError cannot be given
  // the failed link. Listeners are not notified.
  link->enabled = false;
  for (auto& peer : link->peers) {
    if (std::get<2>(peer)) std::get<1>(peer)->OnError();
  }
}

}  // namespace quaro::transport
