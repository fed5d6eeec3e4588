// Shares the delegate's UDP sockets among the UDP transports of the program: users that talk to
// different remote addresses from the same local address share one socket (a link), incoming
// datagrams go to the user registered for their source or are offered to the link's listeners,
// and a visitor hears of every datagram received. Owned by NetworkTransportHelper.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "transport/commons/ip.h"
#include "transport/transport/transport_delegate_interface.h"
#include "transport/transport/udp_link_observers.h"

namespace quaro::transport {

namespace test {
class UdpLinkAllocatorPeer;
}

class UdpLinkAllocator {
 public:
  using sockaddr_t = commons::ip::sockaddr_t;

  // Socket buffer sizes asked for every new link: the default, and the retry after -55.
  static constexpr size_t kDefaultBufferSize = 2097152;
  static constexpr size_t kMinBufferSize = 524288;
  static constexpr int kBindAttempts = 100;

  // An allocator making its sockets with |delegate|.
  explicit UdpLinkAllocator(std::shared_ptr<TransportDelegateInterface> delegate);
  UdpLinkAllocator(const UdpLinkAllocator&) = delete;
  UdpLinkAllocator& operator=(const UdpLinkAllocator&) = delete;
  virtual ~UdpLinkAllocator();

  // Stores |allocator| and disables every link.
  virtual void SetPortAllocator(std::shared_ptr<PortAllocatorInterface> allocator);
  // Stores |proxy| and disables every link with another proxy.
  virtual void SetProxyServer(std::shared_ptr<Sock5ClientInterface> proxy);
  // A socket for |observer| to talk to |remote| from |local| through the allocator's proxy; with
  // |share_link| an enabled link bound alike may be shared. Null when none could be had.
  virtual UdpServerInterface* AllocateLink(IUdpLinkObserver* observer, const sockaddr_t& remote,
                                           const sockaddr_t& local, bool share_link);
  // The same through |proxy|.
  virtual UdpServerInterface* AllocateLinkWithProxy(IUdpLinkObserver* observer, const sockaddr_t& remote,
                                                    const sockaddr_t& local,
                                                    std::shared_ptr<Sock5ClientInterface> proxy, bool share_link);
  // Disables the link of |socket|.
  virtual void SetLinkSocketError(UdpServerInterface* socket);
  // Adds |observer| as a listener of |socket|'s link; returns the socket's local port, 0 when
  // either is null or the socket belongs to no link.
  virtual uint16_t SetLinkListener(IUdpLinkObserver* observer, UdpServerInterface* socket);
  // Removes |observer| from |socket|'s link; the link and its socket go with their last user.
  virtual void Close(UdpServerInterface* socket, IUdpLinkObserver* observer);
  virtual bool IsProxySet() { return proxy_ != nullptr; }
  virtual std::shared_ptr<PortAllocatorInterface> GetPortAllocator() { return port_allocator_; }
  virtual void SetVisitor(IUdpLinkAllocatorVisitor* visitor) { visitor_ = visitor; }
  // Stores |notify| and tells it the ports of the existing sockets.
  virtual void SetPortNotify(IUdpLinkPortNotify* notify);
  // New links bind to |ip| (replacing a network interface); every link is disabled.
  virtual void SetLocalIP(const std::string& ip);
  // New links bind to interface |name| (replacing a local ip); every link is disabled.
  virtual void SetLocalNetworkInterface(const std::string& name);
  virtual void SetIpTos(bool on);
  // Tells the visitor of a received datagram.
  virtual void OnData();
  // Disables every link: new users get new sockets, datagrams on the old ones are dropped.
  virtual void DisableAllCurrentUdpSockets();
  virtual std::string getWanIpIfProxy();

 private:
  friend class test::UdpLinkAllocatorPeer;
  struct LinkInfo;
  using SocketList = std::list<std::unique_ptr<UdpServerInterface>>;

  std::shared_ptr<LinkInfo> FindOrCreateLink(const sockaddr_t& remote, const sockaddr_t& local,
                                             const std::shared_ptr<Sock5ClientInterface>& proxy, bool share_link);
  std::shared_ptr<LinkInfo> FindLink(UdpServerInterface* socket);
  bool Bind(UdpServerInterface* socket, int family, const std::string& ip);
  bool BindInterface(UdpServerInterface* socket, int family);
  bool BindAny(UdpServerInterface* socket, int family);
  void RemoveLink(const std::shared_ptr<LinkInfo>& link);
  void DisableAll();
  void OnLinkDatagram(const std::shared_ptr<LinkInfo>& link, const sockaddr_t& from, const char* data, size_t length);
  void OnLinkError(const std::shared_ptr<LinkInfo>& link);
  std::shared_ptr<LogInterface> log() { return delegate_->GetLogger(); }

  std::shared_ptr<TransportDelegateInterface> delegate_;
  SocketList sockets_;
  std::list<std::shared_ptr<LinkInfo>> links_;
  std::shared_ptr<PortAllocatorInterface> port_allocator_;
  bool ip_tos_ = false;
  std::shared_ptr<Sock5ClientInterface> proxy_;
  std::string local_ip_;
  std::string local_network_interface_;
  IUdpLinkAllocatorVisitor* visitor_ = nullptr;
  IUdpLinkPortNotify* port_notify_ = nullptr;
};

}  // namespace quaro::transport
