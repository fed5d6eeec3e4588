/*
 * Keeps a set of transports for one observer, each owned by the map under its raw pointer, with
 * its last use and a queue of caller contexts. A UDP connect reuses a member with the same remote
 * address, while TCP and kvt connects make a new one. Contexts are popped in the order they were
 * queued. A sweep timer, started with the first member, removes idle ones until CloseAll.
 */
#include "transport/transport/network_transport_group.h"

#include "transport/transport/network_transport_factory.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/utils/qmo_util.h"

namespace quaro::transport {

NetworkTransportGroup::NetworkTransportGroup(INetworkTransportHelper* registry,
                                             std::shared_ptr<TransportDelegateInterface> delegate,
                                             INetworkTransportObserver* observer)
    : registry_(registry), delegate_(std::move(delegate)), observer_(observer) {}

NetworkTransportGroup::~NetworkTransportGroup() { CloseAll(); }

bool NetworkTransportGroup::AddMember(INetworkTransport* transport, std::unique_ptr<CustomizedContext> context) {
  TransportItem& item = members_[transport];
  item.last_use = qmo_current_time();
  item.transport.reset(transport);
  if (context) item.contexts.push_back(std::move(context));
  EnsureTimerStart();
  return true;
}

bool NetworkTransportGroup::ConnectUdpTransport(const commons::ip::sockaddr_t& remote,
                                                std::unique_ptr<CustomizedContext> context) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    INetworkTransport* member = it->first;
    const TransportType type = member->Type();
    if (!TransportTypeIsUdp(type) || !(member->RemoteAddress() == remote)) continue;
    if (member->Connect(remote, commons::ip::sockaddr_t{})) {
      // The context is moved only after Connect succeeds, so a failed try leaves it for the new
      // transport below.
      if (context) it->second.contexts.push_back(std::move(context));
      it->second.last_use = qmo_current_time();
      return true;
    }
    // Erasing invalidates the iterator, so the loop must end here; a fresh transport then replaces
    // the member that refused.
    members_.erase(it);
    break;
  }
  INetworkTransport* transport = registry_->CreateUdpTransport(observer_, direct_, nullptr, true);
  if (transport == nullptr) return false;
  // Added before Connect, so that a callback raised while connecting already finds the member and
  // its context.
  AddMember(transport, std::move(context));
  return transport->Connect(remote, commons::ip::sockaddr_t{});
}

bool NetworkTransportGroup::ConnectTcpTransport(const commons::ip::sockaddr_t& remote,
                                                std::unique_ptr<CustomizedContext> context) {
  CryptoConfig crypto;
  crypto.enable_crypto = tls_;
  INetworkTransport* transport = registry_->CreateTcpTransport(observer_, direct_, std::move(crypto));
  if (transport == nullptr) return false;
  AddMember(transport, std::move(context));
  return transport->Connect(remote, commons::ip::sockaddr_t{});
}

bool NetworkTransportGroup::ConnectKvtTransport(const commons::ip::sockaddr_t& remote,
                                                const std::vector<uint8_t>& early_data) {
  // Works on a copy, so the stored settings serve later connections too; crypto is switched on
  // whatever SetKvtCrypto was given.
  CryptoConfig crypto = kvt_crypto_;
  crypto.enable_crypto = true;
  INetworkTransport* transport = registry_->CreateKvtTransport(observer_, false, true, std::move(crypto), nullptr);
  if (transport == nullptr) return false;
  AddMember(transport, nullptr);
  return transport->Connect(remote, early_data);
}

void NetworkTransportGroup::SetKvtCrypto(CryptoConfig crypto) { kvt_crypto_ = std::move(crypto); }

bool NetworkTransportGroup::ConnectKvtTransportWithPacket(const commons::ip::sockaddr_t& remote,
                                                          const commons::packet& packet) {
  commons::packer packer;
  packet.pack(packer);
  return ConnectKvtTransport(remote, std::vector<uint8_t>(packer.data(), packer.data() + packer.length()));
}

std::unique_ptr<NetworkTransportGroup::CustomizedContext> NetworkTransportGroup::PopCustomizedContext(
    INetworkTransport* transport) {
  auto it = members_.find(transport);
  if (it == members_.end() || it->second.contexts.empty()) return nullptr;
  // Oldest first: with two contexts queued, the first call returns the earlier, the second the
  // later and the third null.
  std::unique_ptr<CustomizedContext> context = std::move(it->second.contexts.front());
  it->second.contexts.pop_front();
  return context;
}

bool NetworkTransportGroup::HasTcpTransport() {
  for (auto& [transport, item] : members_) {
    if (TransportTypeIsTcp(transport->Type())) return true;
  }
  return false;
}

void NetworkTransportGroup::CloseTransport(INetworkTransport* transport) { members_.erase(transport); }

void NetworkTransportGroup::CloseAll() {
  // The timer goes first because its callback captures this group.
  sweep_timer_.reset();
  members_.clear();
}

void NetworkTransportGroup::SetDirectTransport(bool direct, bool tls) {
  // Later UDP and TCP connects read this; existing members keep their kind, and kvt connects
  // ignore both settings.
  direct_ = direct;
  tls_ = tls;
}

void NetworkTransportGroup::EnsureTimerStart() {
  if (!sweep_timer_) sweep_timer_ = delegate_->CreateTimer([this] { OnSweepTimer(); }, kSweepIntervalMs, true);
}

void NetworkTransportGroup::OnSweepTimer() {
  const int64_t now = qmo_current_time();
  for (auto it = members_.begin(); it != members_.end();) {
    // Strictly past the limit: a member idle for exactly kIdleLimitMs stays. The time is set when
    // a member is added and when a UDP member is reused.
    if (it->second.last_use + kIdleLimitMs < now) {
      // The iterator returned by erase is the next member, which keeps the loop valid.
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quaro::transport
