/*
 * Keeps links in two lists that own them, while the maps and the pending list hold plain pointers
 * into those lists. This works because a std::list element stays in place when others come or go.
 * A new link is entered under its request number, taken out again when the answer is looked up,
 * and then entered under its link id. Closing a link only marks it; CloseChannelAndGetLink is what
 * erases it, after removing every pointer to it.
 */
#include "transport/proxy/link_helper.h"

#include <algorithm>

namespace quaro::transport {

std::shared_ptr<ObserverWrapper> LinkHelper::LinkInfo::AddObserver(const commons::ip::sockaddr_t& remote,
                                                                   IProxyObserver* observer) {
  if (closed || FindRoute(remote) != routes.end()) return nullptr;
  auto wrapper = std::make_shared<ObserverWrapper>();
  wrapper->observer = observer;
  // Copies the id as it stands, 0 on a link that has none yet; SetLinkId does not update wrappers
  // made earlier.
  wrapper->linkId = linkId;
  routes.emplace_back(remote, wrapper);
  return wrapper;
}

IProxyObserver* LinkHelper::LinkInfo::GetObserver(const commons::ip::sockaddr_t& remote) const {
  auto it = FindRoute(remote);
  return it == routes.end() ? nullptr : it->second->observer;
}

IProxyObserver* LinkHelper::LinkInfo::GetObserver() const {
  // Without an address only a TCP link gives a clear answer, since a UDP link may have routes to
  // several remotes.
  if (type != kTcpChannel || routes.empty()) return nullptr;
  return routes.front().second->observer;
}

std::list<LinkHelper::LinkInfo::Route>::const_iterator LinkHelper::LinkInfo::FindRoute(
    const commons::ip::sockaddr_t& address) const {
  return std::find_if(routes.begin(), routes.end(),
                      [&](const Route& route) { return commons::ip::is_same_address(route.first, address); });
}

std::vector<commons::ip::sockaddr_t> LinkHelper::LinkInfo::GetAddressList() const {
  std::vector<commons::ip::sockaddr_t> addresses;
  for (const Route& route : routes) addresses.push_back(route.first);
  return addresses;
}

void LinkHelper::LinkInfo::GetAllObservers(std::list<WeakWrapper>* out) const {
  if (out == nullptr) return;
  for (const Route& route : routes) out->push_back(route.second);
}

// Takes out one route per call. The route's share of the wrapper goes with it, so weak references
// expire unless someone else holds the wrapper.
bool LinkHelper::LinkInfo::RemoveObserver(IProxyObserver* observer) {
  auto it = std::find_if(routes.begin(), routes.end(),
                         [&](const Route& route) { return route.second->observer == observer; });
  if (it == routes.end()) return false;
  routes.erase(it);
  return true;
}

LinkHelper::LinkInfo* LinkHelper::AllocateNewChannel(ChannelType type, IProxyObserver* observer,
                                                     const commons::ip::sockaddr_t& remote) {
  std::list<LinkInfo>* links = GetLinkListByType(type);
  if (links == nullptr) return nullptr;
  links->emplace_back(type);
  LinkInfo* link = &links->back();
  // Cannot be refused, as the link is open and has no routes. The link is in no map until the
  // caller enters it.
  link->AddObserver(remote, observer);
  return link;
}

std::pair<LinkHelper::WeakWrapper, bool> LinkHelper::AddObserverToUdpLinks(IProxyObserver* observer,
                                                                           const commons::ip::sockaddr_t& remote) {
  // Two owners with the same remote address end up on different links, because a link tells its
  // routes apart by address alone.
  for (LinkInfo& link : udpLinks) {
    std::shared_ptr<ObserverWrapper> wrapper = link.AddObserver(remote, observer);
    if (wrapper) return {wrapper, link.hasLinkId};
  }
  return {WeakWrapper(), false};
}

std::list<LinkHelper::LinkInfo>* LinkHelper::GetLinkListByType(ChannelType type) {
  switch (type) {
    case kUdpChannel:
      return &udpLinks;
    case kTcpChannel:
      return &tcpLinks;
  }
  return nullptr;
}

void LinkHelper::SetAllocatingLink(uint32_t request_no, LinkInfo* link) {
  if (link == nullptr) return;
  link->SetRequestId(request_no);
  allocating.emplace(request_no, link);
}

LinkHelper::LinkInfo* LinkHelper::GetAndEraseAllocatingLink(uint32_t request_no) {
  auto it = allocating.find(request_no);
  if (it == allocating.end()) return nullptr;
  LinkInfo* link = it->second;
  // Only the map entry goes: the link keeps hasRequest, which CloseChannelAndGetLink needs to see
  // before it returns an id.
  allocating.erase(it);
  return link;
}

bool LinkHelper::SetAllocatedLink(uint16_t link_id, LinkInfo* link) {
  if (link == nullptr) return false;
  // emplace never replaces an entry. If id 7 belongs to link A, entering A again succeeds, while
  // entering B returns false and leaves B without the id.
  const auto entry = allocated.emplace(link_id, link);
  if (!entry.second && entry.first->second != link) return false;
  link->SetLinkId(link_id);
  return true;
}

LinkHelper::LinkInfo* LinkHelper::GetLink(uint16_t link_id) const {
  auto it = allocated.find(link_id);
  return it == allocated.end() ? nullptr : it->second;
}

LinkHelper::LinkInfo* LinkHelper::GetAndEraseAllocatedLink(uint16_t link_id) {
  auto it = allocated.find(link_id);
  if (it == allocated.end()) return nullptr;
  LinkInfo* link = it->second;
  allocated.erase(it);
  return link;
}

bool LinkHelper::CloseLink(LinkInfo* link) {
  if (link == nullptr) return false;
  for (std::list<LinkInfo>* links : {&udpLinks, &tcpLinks}) {
    for (LinkInfo& candidate : *links) {
      // The pointer is only compared until it is found, so one that matches no listed link is not
      // dereferenced.
      if (&candidate != link) continue;
      link->SetClosed();
      return true;
    }
  }
  return false;
}

uint16_t LinkHelper::CloseChannelAndGetLink(ChannelType type, IProxyObserver* observer) {
  std::list<LinkInfo>* links = observer == nullptr ? nullptr : GetLinkListByType(type);
  if (links == nullptr) return 0;
  // The search itself removes the route and stops at the first link that had one, so an observer
  // with several routes loses one per call. If other routes remain, the link stays and 0 is
  // returned.
  auto it = std::find_if(links->begin(), links->end(), [&](LinkInfo& link) { return link.RemoveObserver(observer); });
  if (it == links->end() || !it->routes.empty()) return 0;

  LinkInfo* link = &*it;
  uint16_t release = 0;
  // A link with request 3 and id 7 returns 7 here. After SetClosed both flags are false, so the
  // same link returns 0 although linkId still reads 7.
  if (link->hasRequest && link->hasLinkId) {
    auto entry = allocated.find(link->linkId);
    if (entry != allocated.end() && entry->second == link) allocated.erase(entry);
    release = link->linkId;
  } else if (link->hasRequest) {
    auto entry = allocating.find(link->requestNo);
    if (entry != allocating.end() && entry->second == link) allocating.erase(entry);
  }
  // Whatever its state, no map or list may keep pointing at the erased link.
  pendingAllocated.remove(link);
  // The whole maps are swept because a link marked by CloseLink has lost its flags, so the lookups
  // above pass it by while an entry may still point to it.
  for (auto entry = allocating.begin(); entry != allocating.end();) {
    entry = entry->second == link ? allocating.erase(entry) : std::next(entry);
  }
  for (auto entry = allocated.begin(); entry != allocated.end();) {
    entry = entry->second == link ? allocated.erase(entry) : std::next(entry);
  }
  // Has to come last: link and it are invalid afterwards, which is why the id was copied into
  // release.
  links->erase(it);
  return release;
}

// The result is a snapshot: a caller can walk it while routes are being removed, and must lock
// each entry to learn whether its wrapper still exists.
std::list<LinkHelper::WeakWrapper> LinkHelper::GetAllObservers() const {
  std::list<WeakWrapper> observers;
  for (const LinkInfo& link : udpLinks) link.GetAllObservers(&observers);
  for (const LinkInfo& link : tcpLinks) link.GetAllObservers(&observers);
  return observers;
}

void LinkHelper::ClearAll() {
  allocating.clear();
  allocated.clear();
  released.clear();
  pendingAllocated.clear();
  // Closed links accept no new routes, so later channels need new links, and removing their last
  // route returns no id to release.
  for (LinkInfo& link : udpLinks) link.SetClosed();
  for (LinkInfo& link : tcpLinks) link.SetClosed();
}

}  // namespace quaro::transport
