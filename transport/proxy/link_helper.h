// The books of the TCP cloud-proxy client: which links (numbered channels of the proxy) exist and
// of which kind, which channel owner is reached through which link for which remote address, and
// which links wait for allocation, are allocated or were released. Sends nothing itself; the
// client asks and acts. Runs on the transport library's thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "transport/commons/ip.h"
#include "transport/proxy/proxy_observer.h"

namespace quaro::transport {

class LinkHelper {
 public:
  using WeakWrapper = std::weak_ptr<ObserverWrapper>;

  // One link of the proxy.
  class LinkInfo {
   public:
    using Route = std::pair<commons::ip::sockaddr_t, std::shared_ptr<ObserverWrapper>>;

    // A new open link of |type|, without request, link id or routes.
    explicit LinkInfo(ChannelType type) : type(type) {}

    // Adds a route to |remote| for |observer|; null when the link is closed or already has a route
    // to an equal address.
    std::shared_ptr<ObserverWrapper> AddObserver(const commons::ip::sockaddr_t& remote, IProxyObserver* observer);
    // The observer of the route to |remote|, or null.
    IProxyObserver* GetObserver(const commons::ip::sockaddr_t& remote) const;
    // For a TCP link, the observer of its first route; null otherwise.
    IProxyObserver* GetObserver() const;
    // The first route to |address|, or the end of the routes.
    std::list<Route>::const_iterator FindRoute(const commons::ip::sockaddr_t& address) const;
    // The route addresses in route order.
    std::vector<commons::ip::sockaddr_t> GetAddressList() const;
    // Appends a weak reference to every route's wrapper to |out|, in route order.
    void GetAllObservers(std::list<WeakWrapper>* out) const;
    // Removes the first route of |observer|; true when one was removed.
    bool RemoveObserver(IProxyObserver* observer);
    void SetRequestId(uint32_t request_no) {
      requestNo = request_no;
      hasRequest = true;
    }
    void SetLinkId(uint16_t link_id) {
      linkId = link_id;
      hasLinkId = true;
    }
    void SetClosed() {
      hasRequest = false;
      hasLinkId = false;
      closed = true;
    }

    ChannelType type;
    uint32_t requestNo = 0;
    uint16_t linkId = 0;
    bool hasRequest = false;
    bool hasLinkId = false;
    bool closed = false;
    std::list<Route> routes;
  };

  LinkHelper() = default;
  LinkHelper(const LinkHelper&) = delete;
  LinkHelper& operator=(const LinkHelper&) = delete;

  // Appends a new link of |type| with |observer|'s route to |remote| and returns it.
  LinkInfo* AllocateNewChannel(ChannelType type, IProxyObserver* observer, const commons::ip::sockaddr_t& remote);
  // Adds |observer|'s route to |remote| to the first UDP link that accepts it: the new wrapper and
  // whether that link has its link id; (empty, false) when none accepts.
  std::pair<WeakWrapper, bool> AddObserverToUdpLinks(IProxyObserver* observer, const commons::ip::sockaddr_t& remote);
  // The links of |type|, null for an unknown type.
  std::list<LinkInfo>* GetLinkListByType(ChannelType type);
  // Enters |link| under |request_no| as waiting for its answer (an existing entry stays).
  void SetAllocatingLink(uint32_t request_no, LinkInfo* link);
  // Removes and returns the link waiting under |request_no|, or null.
  LinkInfo* GetAndEraseAllocatingLink(uint32_t request_no);
  // Enters |link| as allocated under |link_id| and gives it the id. False, with nothing changed,
  // when another open link already holds that id: one id cannot carry two links.
  bool SetAllocatedLink(uint16_t link_id, LinkInfo* link);
  // The allocated link |link_id|, or null.
  LinkInfo* GetLink(uint16_t link_id) const;
  // Removes and returns the allocated link |link_id|, or null.
  LinkInfo* GetAndEraseAllocatedLink(uint16_t link_id);
  // Marks |link| closed when it is one of the books' links; false otherwise.
  bool CloseLink(LinkInfo* link);
  // Removes |observer|'s route from the links of |type|; when that was the link's last route the
  // link goes, and its link id is returned when it was allocated. 0: nothing to release.
  uint16_t CloseChannelAndGetLink(ChannelType type, IProxyObserver* observer);
  void ReleaseLink(uint16_t link_id) { released.insert(link_id); }
  bool Released(uint16_t link_id) const { return released.count(link_id) != 0; }
  void EraseReleasedLink(uint16_t link_id) { released.erase(link_id); }
  void AddPendingAllocatedLinks(LinkInfo* link) { pendingAllocated.push_back(link); }
  const std::list<LinkInfo*>& GetPendingAllocatedLinks() const { return pendingAllocated; }
  void ClearPendingAllocatedLinks() { pendingAllocated.clear(); }
  // Weak references to every route's wrapper: UDP links first, then TCP links.
  std::list<WeakWrapper> GetAllObservers() const;
  // Forgets every request, allocation, release and pending link and closes every link; the links
  // and their routes stay so that their owners can still be told.
  void ClearAll();

 private:
  std::list<LinkInfo> udpLinks;
  std::list<LinkInfo> tcpLinks;
  std::map<uint32_t, LinkInfo*> allocating;
  std::map<uint16_t, LinkInfo*> allocated;
  std::list<LinkInfo*> pendingAllocated;
  std::set<uint16_t> released;
};

}  // namespace quaro::transport
