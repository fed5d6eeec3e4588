/*
 * Keeps a login session with a proxy server that is reached through a local SOCKS5 client.
 * Initialize connects a UDP transport to that client's port on the loopback address, OnConnect
 * starts the login, and a timer repeats the request until an answer or a deadline. An accepted
 * login starts the pings and sends the session configuration, which is repeated until its latest
 * number is acknowledged. Failures end in NotifyDisconnected, which drops the transport, resets
 * the session state and tells the manager; Initialize must be called again to start over.
 */
#include "transport/proxy/proxy_client_udp.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "transport/base/clock.h"
#include "transport/transport/network_transport_factory.h"

namespace quaro::transport {

using namespace proxy::protocol;

ProxyClientUdp::ProxyClientUdp(INetworkTransportHelper* helper, IProxyClientVisitor* visitor,
                               std::shared_ptr<Sock5ClientInterface> socks_client)
    : transportHelper(helper),
      platform(helper != nullptr ? helper->GetIoDelegate() : nullptr),
      visitor(visitor),
      socks(std::move(socks_client)) {
  // The port is read once, here, so the SOCKS5 client must already have its local port when this
  // object is made.
  relay = commons::ip::to_address("127.0.0.1", socks ? socks->LocalPort() : 0);
  if (transportHelper != nullptr) channelSid = transportHelper->Sid();
  dispatcher.add_handler(PProxyUdpLoginResponse::kUri, &PProxyUdpLoginResponse::create,
                         [this](commons::packet& message, const auto*, bool) {
                           OnLoginResponse(static_cast<PProxyUdpLoginResponse&>(message));
                         });
  dispatcher.add_handler(PProxyUdpReset::kUri, &PProxyUdpReset::create,
                         [this](commons::packet& message, const auto*, bool) {
                           OnConnectionReset(static_cast<PProxyUdpReset&>(message));
                         });
  dispatcher.add_handler(PProxyUdpPong::kUri, &PProxyUdpPong::create,
                         [this](commons::packet& message, const auto*, bool) {
                           OnPong(static_cast<PProxyUdpPong&>(message));
                         });
  dispatcher.add_handler(PProxyUdpConfigResponse::kUri, &PProxyUdpConfigResponse::create,
                         [this](commons::packet& message, const auto*, bool) {
                           OnResponseConfigs(static_cast<PProxyUdpConfigResponse&>(message));
                         });
  if (transportHelper != nullptr) transportHelper->SignalChannelJoined.connect(this, &ProxyClientUdp::OnJoinChannel);
}

ProxyClientUdp::~ProxyClientUdp() {
  if (transport != nullptr) {
    // Cleared before Destroy, so that a call arriving from inside it finds no transport. No quit
    // message is sent from here; an owner that wants the proxy to know calls Quit first.
    INetworkTransport* old = transport;
    transport = nullptr;
    old->Destroy();
  }
  keepAliveTimer.reset();
  loginTimer.reset();
  configTimer.reset();
  socks.reset();
  platform.reset();
  disconnect_all();
}

void ProxyClientUdp::Log(LogLevel level, const char* format, ...) const {
  if (!platform) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  platform->GetLogger()->Write(level, "%s", line);
}

std::string ProxyClientUdp::MaskedServer() const {
  return socks ? commons::ip::to_desensitize_string(socks->ServerAddress()) : std::string();
}

bool ProxyClientUdp::TransportConnected() const { return transport != nullptr && transport->IsConnected(); }

// Accepts plain ASCII digits only: "42" passes, while "", "+5" and " 5" do not. OnResponseConfigs
// relies on this when it subtracts '0' from each character.
bool ProxyClientUdp::isNum(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void ProxyClientUdp::Initialize(const std::string& login_sid, const std::string& app_id,
                                const std::string& login_ticket, uint32_t session_vid) {
  loginSid = login_sid;
  appId = app_id;
  ticket = login_ticket;
  vid = session_vid;
  // Refilled on each start, because NotifyDisconnected leaves the count at 0 and OnLoginTimer
  // would then send no repeats.
  loginAttempts = kLoginAttempts;
  INetworkTransport* made =
      transportHelper != nullptr ? transportHelper->CreateUdpTransport(this, true, socks, true) : nullptr;
  if (transport != nullptr) transport->Destroy();
  transport = made;
  if (transport != nullptr) transport->Connect(relay, commons::ip::sockaddr_t{});
}

void ProxyClientUdp::Quit() {
  loggedIn = false;
  // Returns before BeginControlSend, so begin and end stay paired. The transport is kept; dropping
  // it is left to NotifyDisconnected or the destructor.
  if (!TransportConnected()) return;
  if (socks) socks->BeginControlSend();
  transport->SendMessage(PProxyUdpQuit());
  if (socks) socks->EndControlSend();
}

void ProxyClientUdp::OnConnect(INetworkTransport* which, bool ok) {
  // Keeps the client alive if the manager drops it from inside OnDisconnected, as in the other
  // callbacks below that take `self`.
  auto self = weak_from_this().lock();
  if (ok) {
    SendLoginRequest();
    return;
  }
  Log(kLogWarning, "[proxy-udp] %s connect failed with %s",
      TransportTypeName(which != nullptr ? which->Type() : kTransportUdp),
      MaskedServer().c_str());
  // Without a connection the login can never start: the manager is told, as for every other
  // failure, so that it selects another proxy server.
  NotifyDisconnected();
}

void ProxyClientUdp::SendLoginRequest() {
  // The timer is made before the connection is checked, so a request that cannot be sent now is
  // tried again on a later tick.
  if (!loginTimer && platform) {
    loginTimer = platform->CreateTimer([this] { OnLoginTimer(); }, kLoginIntervalMs, true);
  }
  if (!TransportConnected()) return;
  if (socks) socks->BeginControlSend();
  Log(kLogInfo, "[proxy-udp] login to %s", MaskedServer().c_str());
  // Before the login this holds the time of the latest request, so the deadline in OnLoginTimer
  // runs from the last attempt and not from the first.
  lastActiveTs = commons::TickInMilliSeconds();
  PProxyUdpLoginRequest request;
  request.value = 1;
  request.sid = loginSid;
  request.ticket = ticket;
  request.appId = appId;
  transport->SendMessage(request);
  if (socks) socks->EndControlSend();
}

void ProxyClientUdp::OnLoginTimer() {
  auto self = weak_from_this().lock();
  if (loggedIn) {
    loginTimer.reset();
    return;
  }
  // The request from OnConnect counts as one attempt. With a count of 3, the ticks that read 3 and
  // 2 send again, making three requests; from the tick that reads 1 on, nothing more is sent and
  // the deadline is awaited.
  const int32_t attempts = loginAttempts--;
  if (attempts >= 2) {
    SendLoginRequest();
    return;
  }
  if (commons::TickInMilliSeconds() > lastActiveTs + kLoginDeadlineMs) {
    loginTimer.reset();
    NotifyDisconnected();
  }
}

void ProxyClientUdp::OnLoginResponse(const PProxyUdpLoginResponse& response) {
  // Repeated requests may bring several answers; the ones after an acceptance are ignored, or they
  // would restart the timer and announce the login again. A refusal ends the session at once,
  // without using the attempts that are left.
  if (loggedIn) return;
  loginTimer.reset();
  loggedIn = response.code == 0;
  lastActiveTs = commons::TickInMilliSeconds();
  const uint64_t arrival = lastActiveTs;
  Log(kLogInfo, "[proxy-udp] login %s from %s with code %u, id: %u", loggedIn ? "success" : "failed",
      MaskedServer().c_str(), response.code, response.id);
  if (!loggedIn) {
    NotifyDisconnected();
    return;
  }
  auto wan = response.detail.find(1);
  if (wan != response.detail.end()) {
    wanIp = wan->second;
    if (socks) socks->SetWanIp(wanIp);
  }
  if (platform) keepAliveTimer = platform->CreateTimer([this] { OnTimer(); }, kTickMs, true);
  // Set before the first ping. OnConnectionReset later compares against this id.
  if (socks) socks->SetConnectionId(response.id);
  SendPing(arrival);
  OnSendConfigs();
  // Last, because the manager may react by using or dropping the client.
  if (visitor != nullptr) visitor->OnConnected();
}

void ProxyClientUdp::OnTimer() {
  auto self = weak_from_this().lock();
  const uint64_t now = commons::TickInMilliSeconds();
  // After the login `lastActiveTs` moves with each pong, so the first test measures silence; the
  // second gives up on a proxy that answers too slowly.
  if (now > lastActiveTs + kSilenceLimitMs || rtt > kRttLimitMs) {
    // Quit needs the transport that NotifyDisconnected destroys, so it goes first.
    Quit();
    NotifyDisconnected();
    return;
  }
  SendPing(now);
}

void ProxyClientUdp::SendPing(uint64_t ts) {
  if (!TransportConnected()) return;
  if (socks) socks->BeginControlSend();
  Log(kLogVerbose, "[proxy-udp] ping %d, to %s", static_cast<int>(static_cast<uint32_t>(ts)), MaskedServer().c_str());
  // The pong is expected to bring this time back: OnPong subtracts it from the same clock, so a
  // ping of 1000 answered at 1080 gives a round trip of 80.
  PProxyUdpPing ping;
  ping.ts = ts;
  transport->SendMessage(ping);
  if (socks) socks->EndControlSend();
}

void ProxyClientUdp::OnPong(const PProxyUdpPong& pong) {
  // Pings go out only once logged in: a pong before that answers none, and taken as a sign of
  // life it would hold the login deadline off for as long as the server kept sending them.
  if (!loggedIn) return;
  lastActiveTs = commons::TickInMilliSeconds();
  rtt = static_cast<uint16_t>(lastActiveTs - pong.ts);
  Log(kLogVerbose, "[proxy-udp] OnPong from %s, rtt: %u", MaskedServer().c_str(), rtt);
}

void ProxyClientUdp::OnConnectionReset(const PProxyUdpReset& reset) {
  Log(kLogInfo, "[proxy-udp] connection %u is reset with code %u from %s", reset.id, reset.code,
      MaskedServer().c_str());
  // A reset naming another connection id is logged and otherwise ignored, so it does not end the
  // current session.
  if (socks && reset.id == socks->GetConnectionId()) NotifyDisconnected();
}

void ProxyClientUdp::OnSendConfigs() {
  auto self = weak_from_this().lock();
  // Stays on after a send and is dropped in OnResponseConfigs, so the configuration is repeated on
  // each tick until the proxy confirms it. NotifyDisconnected leaves it running; without a login
  // its ticks return below.
  if (!configTimer && platform) configTimer = platform->CreateTimer([this] { OnSendConfigs(); }, kTickMs, true);
  if (!loggedIn) return;
  if (vid == 0) {
    const uint32_t helper_vid = transportHelper != nullptr ? transportHelper->Vid() : 0;
    if (helper_vid == 0) return;
    vid = helper_vid;
  }
  Log(kLogInfo, "[proxy-udp] on send config");
  PProxyUdpConfigRequest request;
  request.detail[1] = std::to_string(vid);
  request.detail[3] = platform ? platform->GetSdkVersion() : std::string();
  if (!channelSid.empty()) request.detail[2] = channelSid;
  if (!TransportConnected()) return;
  // Each message sent takes a new number, and only the latest counts: after 4 and 5 have gone out,
  // an answer to 4 does not stop the repeats.
  request.detail[0] = std::to_string(++configSeq);
  transport->SendMessage(request);
}

void ProxyClientUdp::OnResponseConfigs(const PProxyUdpConfigResponse& response) {
  // The timer is left alone on an error, so the configuration is sent again on the next tick.
  if (response.code != 0) {
    Log(kLogInfo, "[proxy-udp] response config detail with error code: %d, ", response.code);
    return;
  }
  if (!isNum(response.seq)) return;
  // A number longer than a sequence can be never matches.
  uint64_t value = 0;
  for (char c : response.seq) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the value is at most 4294967295 before the next multiplication
    // and cannot overflow 64 bits. "4294967296" is given up at its last digit.
    if (value > UINT32_MAX) return;
  }
  if (value == configSeq) configTimer.reset();
}

void ProxyClientUdp::OnJoinChannel(const std::string& sid) {
  channelSid = sid;
  // Sends the whole configuration again with the new sid, and restarts the repeats if the earlier
  // one was already confirmed. Before the login it just leaves the timer running.
  OnSendConfigs();
}

void ProxyClientUdp::OnError(INetworkTransport* which, TransportErrorType) {
  auto self = weak_from_this().lock();
  Log(kLogWarning, "[proxy-udp] %s socket error with %s",
      TransportTypeName(which != nullptr ? which->Type() : kTransportUdp),
      MaskedServer().c_str());
  NotifyDisconnected();
}

int ProxyClientUdp::OnData(INetworkTransport* which, const char* data, size_t length) {
  // Needed across the base call, as a message handled inside it can lead to NotifyDisconnected and
  // so to the manager dropping the client.
  auto self = weak_from_this().lock();
  return INetworkPacketObserver::OnData(which, data, length);
}

void ProxyClientUdp::OnPacket(INetworkTransport* which, commons::unpacker& in, uint16_t server_type,
                              uint16_t uri) {
  const commons::ip::sockaddr_t from = which != nullptr ? which->RemoteAddress() : relay;
  dispatcher.dispatch(&from, in, server_type, uri, true);
}

void ProxyClientUdp::NotifyDisconnected() {
  keepAliveTimer.reset();
  loginTimer.reset();
  if (transport != nullptr) {
    INetworkTransport* old = transport;
    transport = nullptr;
    // Detached before Destroy, so that the old transport reports nothing more to this client while
    // it goes down.
    old->SetNetworkTransportObserver(nullptr);
    old->Destroy();
  }
  loggedIn = false;
  lastActiveTs = 0;
  rtt = 0;
  loginAttempts = 0;
  // Comes after the reset, so the manager may call Initialize from inside this callback and the
  // new session's state is not wiped afterwards.
  if (visitor != nullptr) visitor->OnDisconnected();
}

}  // namespace quaro::transport
