/*
 * Carries the channels of local transports as numbered links over one connection to a proxy
 * server. Initialize dials, OnConnect logs in, and an accepted join response sends the link
 * requests queued so far; the proxy's answer gives a link its id, after which data flows both ways
 * under that id. The link books are shared by these steps, while `joined` and `down` decide
 * whether a new channel is requested at once, queued or refused. Incoming bytes go through OnData
 * and OnPacket to the dispatcher, which picks the handler by message URI. On a lost connection the
 * channels are told before the manager, because the manager may let go of the client.
 */
#include "transport/proxy/proxy_client_tcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "transport/base/clock.h"

namespace quaro::transport {

using namespace proxy::protocol;

namespace {

// The observers of |links| as weak references, taken before any of them is called: an owner may
// close its channel (and so erase routes and links) from inside the call.
template <typename F>
void ForEachObserver(const std::list<LinkHelper::WeakWrapper>& wrappers, F call) {
  for (const LinkHelper::WeakWrapper& weak : wrappers) {
    // The strong reference keeps the wrapper alive for the length of the call, even if the
    // observer closes its channel meanwhile. An entry that expired during an earlier call in this
    // loop is skipped.
    std::shared_ptr<ObserverWrapper> wrapper = weak.lock();
    if (wrapper && wrapper->observer != nullptr) call(*wrapper);
  }
}

}  // namespace

ProxyClientTcp::ProxyClientTcp(IProxyClientVisitor* visitor, INetworkTransportHelper* helper)
    : platform(helper != nullptr ? helper->GetIoDelegate() : nullptr), visitor(visitor), transportHelper(helper) {
  // The signal connected at the end brings sids joined from now on; one that is already set has to
  // be read here.
  if (transportHelper != nullptr) channelSid = transportHelper->Sid();
  // Each handler casts to the type that the create function beside it builds, so URI, create
  // function and cast must be changed together. The lambdas hold a bare `this`, which is enough
  // because the dispatcher is a member and goes away with the client.
  dispatcher.add_handler(PJoinRes::kUri, &PJoinRes::create, [this](commons::packet& message, const auto*, bool) {
    OnJoinResponse(static_cast<PJoinRes&>(message));
  });
  dispatcher.add_handler(PAllocateChannelRes::kUri, &PAllocateChannelRes::create,
                         [this](commons::packet& message, const auto*, bool) {
                           OnAllocateChannelResponse(static_cast<PAllocateChannelRes&>(message));
                         });
  dispatcher.add_handler(PChannelStatus::kUri, &PChannelStatus::create,
                         [this](commons::packet& message, const auto*, bool) {
                           OnChannelStatus(static_cast<PChannelStatus&>(message));
                         });
  dispatcher.add_handler(PUdpData::kUri, &PUdpData::create, [this](commons::packet& message, const auto*, bool) {
    OnUdpData(static_cast<PUdpData&>(message));
  });
  dispatcher.add_handler(PTcpData::kUri, &PTcpData::create, [this](commons::packet& message, const auto*, bool) {
    OnTcpData(static_cast<PTcpData&>(message));
  });
  dispatcher.add_handler(PPong::kUri, &PPong::create, [this](commons::packet& message, const auto*, bool) {
    OnPong(static_cast<PPong&>(message));
  });
  if (transportHelper != nullptr) transportHelper->SignalChannelJoined.connect(this, &ProxyClientTcp::OnJoinChannel);
}

ProxyClientTcp::~ProxyClientTcp() {
  // Observers are called while the members are still intact, since they may call back into the
  // client. No shared owner is left by now, so weak_from_this() yields null here.
  ForEachObserver(books.GetAllObservers(), [](ObserverWrapper& wrapper) { wrapper.observer->OnProxyDestroyed(); });
  deferTimer.reset();
  keepAliveTimer.reset();
  connectTimer.reset();
  vidTimer.reset();
  sidTimer.reset();
  if (transport != nullptr) {
    // The member is cleared before Destroy, so that a call arriving from inside it finds no
    // transport.
    INetworkTransport* old = transport;
    transport = nullptr;
    old->Destroy();
  }
  disconnect_all();
}

// A line longer than 1023 characters is cut. The finished text is passed as an argument to "%s",
// so a percent sign inside it is not read as a format again.
void ProxyClientTcp::Log(LogLevel level, const char* format, ...) const {
  if (!platform) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  platform->GetLogger()->Write(level, "%s", line);
}

std::string ProxyClientTcp::MaskedServer() const { return commons::ip::to_desensitize_string(server); }

// The login data is stored before dialling because SendLoginRequest reads it from the members once
// the connection is up. A `session_vid` of 0 makes OnSendVidInfo ask the helper for one.
void ProxyClientTcp::Initialize(const commons::ip::sockaddr_t& proxy_server, bool tls, const std::string& login_sid,
                                const std::string& app_id, const std::string& login_ticket, uint32_t session_vid) {
  server = proxy_server;
  useTls = tls;
  loginSid = login_sid;
  appId = app_id;
  ticket = login_ticket;
  vid = session_vid;
  EstablishConnection();
}

// `joined` is cleared by our own handling of a loss, not by the socket, so the state of the
// transport is checked as well.
bool ProxyClientTcp::Connected() const { return transport != nullptr && transport->IsConnected() && joined; }

int ProxyClientTcp::SocketFd() const { return transport != nullptr ? transport->SocketFd() : -1; }

// Callers treat 0 as sent and other results as failure; having no transport is such a failure.
int ProxyClientTcp::Send(const commons::packet& message) {
  return transport != nullptr ? transport->SendMessage(message) : kSendNotConnected;
}

void ProxyClientTcp::EstablishConnection() {
  joined = false;
  // This call sets `down`, so it has to come before the line that clears it. In the other order
  // CreateChannel would refuse channels on the new connection.
  if (transport != nullptr && transport->IsConnected()) NotifyObserversDisconnected();
  down = false;
  if (platform) {
    // Started before Connect, so that an outcome reported from inside Connect finds the timer and
    // cancels it. If the helper makes no transport, this timer is what reports the failure, after
    // 5000 ms.
    connectTimer = platform->CreateTimer([this] { OnConnectTimeout(); }, kConnectTimeoutMs, true);
  }
  CryptoConfig crypto;
  crypto.enable_crypto = useTls;
  // Over TLS the transport checks the certificate against the address dialled.
  INetworkTransport* made =
      transportHelper != nullptr ? transportHelper->CreateTcpTransport(this, true, crypto) : nullptr;
  if (transport != nullptr) transport->Destroy();
  transport = made;
  if (transport != nullptr) transport->Connect(server, commons::ip::sockaddr_t{});
}

void ProxyClientTcp::OnConnect(INetworkTransport* which, bool ok) {
  // Holds the client until return, since the manager may drop it from inside OnDisconnected.
  // Unlike shared_from_this(), this gives null instead of throwing when no shared pointer owns the
  // object.
  auto self = weak_from_this().lock();
  connectTimer.reset();
  Log(kLogInfo, "[tcp-proxy] %s with %s", ok ? "connected" : "disconnected",
      commons::ip::to_desensitize_string(which != nullptr ? which->RemoteAddress() : server).c_str());
  if (ok) {
    SendLoginRequest();
    return;
  }
  // Channel owners come first: after the manager's callback nobody else may hold the client.
  NotifyObserversDisconnected();
  NotifyVisitorDisconnected();
}

// The connection alone does not open the client for channels: `joined` stays false until
// OnJoinResponse sees code 0. The vid is not part of this request; OnSendVidInfo sends it after
// the login.
void ProxyClientTcp::SendLoginRequest() {
  Log(kLogInfo, "[tcp-proxy] sending login request, sid: %s", loginSid.c_str());
  PJoinReq request;
  request.value = 1;
  request.sid = loginSid;
  request.ticket = ticket;
  request.detail[1] = appId;
  Send(request);
}

int ProxyClientTcp::OnData(INetworkTransport* which, const char* data, size_t length) {
  // Spans the whole base call: a handler reached from it may drop the last outside reference, and
  // the base code still runs on this object afterwards.
  auto self = weak_from_this().lock();
  return INetworkPacketObserver::OnData(which, data, length);
}

void ProxyClientTcp::OnPacket(INetworkTransport* which, commons::unpacker& in, uint16_t server_type,
                              uint16_t uri) {
  const commons::ip::sockaddr_t from = which != nullptr ? which->RemoteAddress() : server;
  dispatcher.dispatch(&from, in, server_type, uri, true);
}

void ProxyClientTcp::OnJoinResponse(const PJoinRes& response) {
  Log(kLogInfo, "[tcp-proxy] join response: %d", static_cast<int>(response.code));
  // One login gets one acceptance: another one, once joined, would announce the same proxy again
  // to every channel and to the manager, which starts over as for a new proxy. A refusal still
  // counts: the manager moves on from a proxy that no longer takes this session.
  if (joined && response.code == 0) return;
  // A refusal goes to the manager alone; `joined` and the link books are left as they are.
  if (response.code != 0) {
    NotifyVisitorDisconnected();
    return;
  }
  // Set before the steps below: OnSendVidInfo and OnUpdateSidInfo return early without it, and an
  // observer opening a channel from OnProxyConnected gets its request sent directly instead of
  // queued.
  joined = true;
  if (!keepAliveTimer && platform) {
    keepAliveTimer = platform->CreateTimer([this] { OnKeepAlive(); }, kTickMs, true);
  }
  auto wan = response.detail.find(1);
  if (wan != response.detail.end()) wanIp = wan->second;
  // The queue is copied and emptied, and its requests are sent, before an observer is called. The
  // entries are bare link pointers, and an observer closing its channel could erase the link
  // behind one.
  const std::list<LinkHelper::LinkInfo*> pending = books.GetPendingAllocatedLinks();
  books.ClearPendingAllocatedLinks();
  for (LinkHelper::LinkInfo* link : pending) SendAllocateLinkRequest(link);
  ForEachObserver(books.GetAllObservers(), [](ObserverWrapper& wrapper) { wrapper.observer->OnProxyConnected(); });
  OnSendVidInfo();
  OnUpdateSidInfo();
  // The manager comes last, when the channels and the session information have been dealt with.
  if (visitor != nullptr) visitor->OnConnected();
}

// Runs once per 1000 ms tick and alternates between waiting to ping and waiting for the pong. With
// a ping at 10000 and its pong soon after, the tick at 11000 is too early (the limit is 11500) and
// the one at 12000 pings again. Without a pong, the tick at 15000 reports the proxy as lost.
void ProxyClientTcp::OnKeepAlive() {
  auto self = weak_from_this().lock();
  if (!Connected()) {
    // The timer ends itself once the connection is gone, also after the timeout below, which
    // clears `joined`. OnJoinResponse makes a new one when it finds none.
    keepAliveTimer.reset();
    return;
  }
  const uint64_t now = commons::TickInMilliSeconds();
  if (pingDue) {
    if (now > lastPingTs + kPingIntervalMs) {
      PPing ping;
      ping.ts = now;
      Send(ping);
      lastPingTs = now;
      pingDue = false;
    }
    return;
  }
  if (now >= lastPingTs + kPongTimeoutMs) {
    Log(kLogWarning, "[tcp-proxy] ping/pong timeout: %s", MaskedServer().c_str());
    NotifyObserversDisconnected();
    NotifyVisitorDisconnected();
  }
}

void ProxyClientTcp::OnPong(const PPong& pong) {
  // Moves OnKeepAlive from waiting for the pong back to waiting for the next ping. The round-trip
  // time goes to the log and decides nothing.
  pingDue = true;
  Log(kLogVerbose, "[tcp-proxy] OnPong, rtt: %d", static_cast<int32_t>(static_cast<uint32_t>(commons::TickInMilliSeconds() - pong.ts)));
}

void ProxyClientTcp::OnSendVidInfo() {
  auto self = weak_from_this().lock();
  // The timer is made before the checks, so that an early return (not joined, no vid yet) or a
  // failed send is tried again on the next tick. It is dropped once a send returns 0.
  if (!vidTimer && platform) vidTimer = platform->CreateTimer([this] { OnSendVidInfo(); }, kTickMs, true);
  if (!joined) return;
  if (vid == 0) {
    const uint32_t helper_vid = transportHelper != nullptr ? transportHelper->Vid() : 0;
    if (helper_vid == 0) return;
    vid = helper_vid;
  }
  PChannelConfig config;
  config.linkId = kNoLink;
  config.detail[1] = std::to_string(vid);
  config.detail[3] = platform ? platform->GetSdkVersion() : std::string();
  if (!channelSid.empty()) config.detail[2] = channelSid;
  Log(kLogInfo, "[tcp-proxy] send vid info.");
  // The number is shared with OnUpdateSidInfo and is used up by a failed send too. If both sends
  // succeed on a first login with vid and sid known, the vid message carries "1" and the sid
  // message "2".
  config.detail[0] = std::to_string(++configSeq);
  if (Send(config) == 0) vidTimer.reset();
}

void ProxyClientTcp::OnUpdateSidInfo() {
  auto self = weak_from_this().lock();
  if (!sidTimer && platform) sidTimer = platform->CreateTimer([this] { OnUpdateSidInfo(); }, kTickMs, true);
  // With no sid yet the timer keeps ticking, and the message goes out on the first tick or join
  // signal that finds both a login and a sid.
  if (!joined || channelSid.empty()) return;
  PChannelConfig config;
  config.linkId = kNoLink;
  config.detail[2] = channelSid;
  Log(kLogInfo, "[tcp-proxy] send sid info.");
  config.detail[0] = std::to_string(++configSeq);
  if (Send(config) == 0) sidTimer.reset();
}

void ProxyClientTcp::OnJoinChannel(const std::string& sid) {
  // Stored even before the login; OnJoinResponse then sends it.
  channelSid = sid;
  OnUpdateSidInfo();
}

bool ProxyClientTcp::CreateChannel(IProxyObserver* observer, ChannelType type, const commons::ip::sockaddr_t& remote) {
  if (observer == nullptr) return false;
  // A client that lost its proxy never logs in again: a channel opened now would wait for ever.
  if (down) return false;
  switch (type) {
    case kTcpChannel:
      return AllocateNewLink(type, observer, remote);
    case kUdpChannel:
      return AllocateUdpChannel(observer, remote);
  }
  return false;
}

bool ProxyClientTcp::AllocateNewLink(ChannelType type, IProxyObserver* observer,
                                     const commons::ip::sockaddr_t& remote) {
  LinkHelper::LinkInfo* link = books.AllocateNewChannel(type, observer, remote);
  if (link == nullptr) return false;
  // Before the login the link waits in the pending list, and true means queued, not requested.
  // OnJoinResponse empties that list.
  if (Connected()) return SendAllocateLinkRequest(link);
  books.AddPendingAllocatedLinks(link);
  return true;
}

bool ProxyClientTcp::AllocateUdpChannel(IProxyObserver* observer, const commons::ip::sockaddr_t& remote) {
  // UDP channels may share one link. An expired reference means that no existing link took the
  // observer, so a new one is allocated.
  auto [weak, has_link_id] = books.AddObserverToUdpLinks(observer, remote);
  if (weak.expired()) return AllocateNewLink(kUdpChannel, observer, remote);
  // A link that already has its id gets no further allocation response, so its new channel is
  // reported through OnDeferredConnect. While the id is still awaited nothing is needed here:
  // OnAllocateChannelResponse tells the observers the link has by then, this one included.
  if (has_link_id) {
    // Reported from a timer, never from inside this call.
    if (!deferTimer && platform) {
      deferTimer = platform->CreateTimer([this] { OnDeferredConnect(); }, 0, true);
    }
    deferred.push_back(weak);
  }
  return true;
}

void ProxyClientTcp::OnDeferredConnect() {
  auto self = weak_from_this().lock();
  // The timer and the list are emptied before the observers are called: one that opens another
  // channel from its callback then starts a fresh timer and a fresh list, and the loop below is
  // not disturbed. The clear() is needed because a moved-from list has no guaranteed content.
  deferTimer.reset();
  const std::list<LinkHelper::WeakWrapper> ready = std::move(deferred);
  deferred.clear();
  for (const LinkHelper::WeakWrapper& weak : ready) {
    std::shared_ptr<ObserverWrapper> wrapper = weak.lock();
    if (!wrapper || wrapper->observer == nullptr) continue;
    // A link closed since the channel joined it (by its status or with the whole connection) has
    // told the channel so already; it is not reported created on top of that.
    if (!IsRouteOfOpenUdpLink(*wrapper)) continue;
    wrapper->observer->OnChannelCreated(wrapper->linkId);
  }
}

bool ProxyClientTcp::IsRouteOfOpenUdpLink(const ObserverWrapper& wrapper) {
  const std::list<LinkHelper::LinkInfo>* links = books.GetLinkListByType(kUdpChannel);
  if (links == nullptr) return false;
  for (const LinkHelper::LinkInfo& link : *links) {
    if (link.closed || !link.hasLinkId) continue;
    for (const LinkHelper::LinkInfo::Route& route : link.routes) {
      // Compared by wrapper address, not by observer, so another route of the same observer does
      // not count as this one.
      if (route.second.get() == &wrapper) return true;
    }
  }
  return false;
}

bool ProxyClientTcp::SendAllocateLinkRequest(LinkHelper::LinkInfo* link) {
  // True here means that nothing is left to do: no link, no channel remaining on it, or a request
  // already made. It does not tell that a message went out.
  if (link == nullptr || link->routes.empty() || link->hasRequest) return true;
  const uint32_t request_no = nextRequestNo++;
  PAllocateChannelReq request;
  request.requestNo = request_no;
  if (link->type == kTcpChannel) {
    // A TCP link has one destination, taken from its first route. A UDP request names none,
    // because each datagram carries its own address.
    const commons::ip::sockaddr_t& remote = link->routes.front().first;
    Log(kLogInfo, "[tcp-proxy] request: %u, creating tcp channel to %s", request_no,
        commons::ip::to_desensitize_string(remote).c_str());
    request.channelKind = kTcpLinkKind;
    request.ip = AddressToIp(remote);
    request.port = commons::ip::address_to_port(remote);
  } else {
    Log(kLogInfo, "[tcp-proxy] request: %u, creating udp channel", request_no);
    request.channelKind = kUdpLinkKind;
  }
  if (Send(request) != 0) return false;
  // Registered after the send succeeded, under the number by which OnAllocateChannelResponse finds
  // the link again. A failed send uses up its number without leaving an entry.
  books.SetAllocatingLink(request_no, link);
  return true;
}

void ProxyClientTcp::OnAllocateChannelResponse(const PAllocateChannelRes& response) {
  Log(kLogInfo, "[tcp-proxy] create channel response: %u, request: %u, link: %u", response.code, response.requestNo,
      response.linkId);
  LinkHelper::LinkInfo* link = books.GetAndEraseAllocatingLink(response.requestNo);
  if (link == nullptr) {
    // No link waits under this request number, so the id would go unused and is given back to the
    // proxy.
    SendReleaseLinkRequest(response.linkId);
    return;
  }
  std::list<LinkHelper::WeakWrapper> observers;
  // Collected before CloseLink below, while the link still has its routes.
  link->GetAllObservers(&observers);
  // An id the proxy already gave another open link would carry both channels on one link (its
  // data to the first only, a close of either ending both): the new channel is refused like a
  // refused allocation, and no release goes out, for the id is the other link's.
  const bool taken = response.code == 0 && !books.SetAllocatedLink(response.linkId, link);
  if (taken) {
    Log(kLogWarning, "[tcp-proxy] link: %u already carries another channel, request: %u refused", response.linkId,
        response.requestNo);
  }
  if (response.code != 0 || taken) {
    books.CloseLink(link);
    ForEachObserver(observers, [](ObserverWrapper& wrapper) { wrapper.observer->OnChannelClosed(); });
    return;
  }
  const uint16_t link_id = response.linkId;
  ForEachObserver(observers, [link_id](ObserverWrapper& wrapper) {
    // The id is stored in the wrapper before the callback, so it is in place if the observer
    // starts using the channel from inside it. From here on `link` is not touched, since an
    // observer may close its channel and erase the link.
    wrapper.linkId = link_id;
    wrapper.observer->OnChannelCreated(link_id);
  });
}

void ProxyClientTcp::OnChannelStatus(const PChannelStatus& status) {
  // The vid and sid messages are sent with kNoLink, so a status with that id answers them and
  // concerns no channel.
  if (status.linkId == kNoLink) {
    if (status.status != 0) Log(kLogInfo, "[tcp-proxy] send config(vid & sid) info with error: %u", status.status);
    return;
  }
  Log(kLogInfo, "[tcp-proxy] link: %u, status: %u", status.linkId, status.status);
  // A status with any code ends the release mark, so the same id can be released again later. A
  // code other than 0 also closes the link, if it is still open here.
  books.EraseReleasedLink(status.linkId);
  if (status.status == 0) return;
  LinkHelper::LinkInfo* link = books.GetAndEraseAllocatedLink(status.linkId);
  if (link == nullptr) return;
  std::list<LinkHelper::WeakWrapper> observers;
  link->GetAllObservers(&observers);
  // The link is closed before the observers hear of it, so one that opens a new channel from
  // OnChannelClosed does not meet it as an open link.
  books.CloseLink(link);
  ForEachObserver(observers, [](ObserverWrapper& wrapper) { wrapper.observer->OnChannelClosed(); });
}

bool ProxyClientTcp::CloseChannel(ChannelType type, IProxyObserver* observer) {
  const uint16_t link_id = books.CloseChannelAndGetLink(type, observer);
  // An id of 0 means there is nothing to release with the proxy. The result is true whether or not
  // a channel was found.
  if (link_id != 0) SendReleaseLinkRequest(link_id);
  return true;
}

void ProxyClientTcp::SendReleaseLinkRequest(uint16_t link_id) {
  // One release per id until OnChannelStatus clears the mark: ten late datagrams on closed link 7
  // cause one request, not ten. The test is for the connection, not for the login.
  if (transport == nullptr || !transport->IsConnected() || books.Released(link_id)) return;
  Log(kLogInfo, "[tcp-proxy] release link: %u", link_id);
  books.ReleaseLink(link_id);
  PReleaseChannelReq request;
  request.linkId = link_id;
  Send(request);
}

int ProxyClientTcp::SendUdpBuffer(uint16_t link_id, const commons::ip::sockaddr_t& remote, const char* data,
                                  size_t len) {
  lastSendTs = commons::TickInMilliSeconds();
  // Checked before the arguments, so even an empty datagram gives -3 while the proxy is not logged
  // in.
  if (!Connected()) return -3;
  const uint32_t ip = AddressToIp(remote);
  // A datagram that does not fit one message cannot be split: it is refused like empty data.
  if (ip == 0 || data == nullptr || len == 0 || len > kMaxUdpDataPayload) return -2;
  PUdpData message;
  message.ip = ip;
  message.port = commons::ip::address_to_port(remote);
  message.linkId = link_id;
  message.payload.assign(data, len);
  return Send(message);
}

int ProxyClientTcp::SendTcpBuffer(uint16_t link_id, const char* data, size_t len) {
  lastSendTs = commons::TickInMilliSeconds();
  if (!Connected()) return -3;
  if (data == nullptr || len == 0) return -2;
  // Stream bytes may be cut anywhere: more than one message holds are sent in several.
  for (size_t offset = 0; offset < len; offset += kMaxTcpDataPayload) {
    PTcpData message;
    message.linkId = link_id;
    // With a limit of M, 2M + 1 bytes go out as pieces of M, M and 1.
    message.payload.assign(data + offset, std::min(kMaxTcpDataPayload, len - offset));
    const int result = Send(message);
    // Stops at the first failure. Earlier pieces have been sent by then, so an error does not mean
    // that the stream is untouched.
    if (result != 0) return result;
  }
  return 0;
}

void ProxyClientTcp::OnUdpData(const PUdpData& message) {
  LinkHelper::LinkInfo* link = books.GetLink(message.linkId);
  if (link == nullptr) {
    Log(kLogVerbose, "[tcp-proxy] receive udp packet from closed link: %u", message.linkId);
    // The proxy still regards this link as open; SendReleaseLinkRequest keeps repeated packets
    // from causing repeated requests.
    SendReleaseLinkRequest(message.linkId);
    return;
  }
  if (link->type == kTcpChannel) {
    Log(kLogWarning, "[tcp-proxy] receive udp packet from link: %u, which should be tcp channel", message.linkId);
    SendReleaseLinkRequest(message.linkId);
    return;
  }
  // The sender's address selects the channel among those sharing the link; a datagram from an
  // address without a route is dropped.
  IProxyObserver* observer = link->GetObserver(IpToAddress(message.ip, message.port));
  if (observer != nullptr) observer->OnProxyData(message.payload.data(), message.payload.size());
}

void ProxyClientTcp::OnTcpData(const PTcpData& message) {
  LinkHelper::LinkInfo* link = books.GetLink(message.linkId);
  if (link == nullptr) {
    Log(kLogVerbose, "[tcp-proxy] receive tcp packet from closed link: %u", message.linkId);
    SendReleaseLinkRequest(message.linkId);
    return;
  }
  if (link->type == kUdpChannel) {
    Log(kLogWarning, "[tcp-proxy] receive tcp packet from link: %u, which should be udp channel", message.linkId);
    SendReleaseLinkRequest(message.linkId);
    return;
  }
  // No address is needed: a TCP link serves a single destination.
  IProxyObserver* observer = link->GetObserver();
  if (observer != nullptr) observer->OnProxyData(message.payload.data(), message.payload.size());
}

void ProxyClientTcp::NotifyObserversDisconnected() {
  // Both flags change before the observers are called, so a CreateChannel from inside
  // OnProxyDisconnected returns false instead of queueing on a lost connection.
  joined = false;
  down = true;
  books.ClearAll();
  ForEachObserver(books.GetAllObservers(), [](ObserverWrapper& wrapper) { wrapper.observer->OnProxyDisconnected(); });
}

void ProxyClientTcp::NotifyVisitorDisconnected() {
  // Null after DetachVisitor; the channel observers are still told of a loss then.
  if (visitor != nullptr) visitor->OnDisconnected();
}

void ProxyClientTcp::OnConnectTimeout() {
  auto self = weak_from_this().lock();
  // Reached when OnConnect has not come within 5000 ms, since OnConnect cancels this timer on
  // success and failure alike.
  connectTimer.reset();
  Log(kLogInfo, "[tcp-proxy] connect with %s timeout", MaskedServer().c_str());
  NotifyVisitorDisconnected();
}

void ProxyClientTcp::OnError(INetworkTransport*, TransportErrorType) {
  auto self = weak_from_this().lock();
  Log(kLogInfo, "[tcp-proxy] socket error with %s", MaskedServer().c_str());
  // Same order as for a failed connect: channels first, then the manager, with `self` holding the
  // client through both.
  NotifyObserversDisconnected();
  NotifyVisitorDisconnected();
}

}  // namespace quaro::transport
