/*
 * Joins the kvt engine to the event loop and to UDP transports. Alarms and timers are built on
 * delegate timers, and datagrams travel over a map of transports keyed by address pair. Create
 * connects one transport per pair and chooses a primary; failed ones leave the map, and the
 * visitor hears when those remaining are connected, or when none is left. Received datagrams go to
 * the registered engine callback, while sends pick a transport by pair or start with the primary.
 */
#include "transport/transport/kvt_transport.h"

#include <utility>

#include "transport/base/clock.h"
#include "transport/network/socket_address.h"

namespace quaro::transport {

// ---- KvtClock ----

time::Time KvtClock::Now() const {
  return time::Time::FromMicroseconds(static_cast<int64_t>(base::TickInMilliSeconds()) * 1000);
}

// ---- KvtAlarm ----

KvtAlarm::KvtAlarm(std::shared_ptr<TransportDelegateInterface> delegate, base::Alarm::Visitor* visitor)
    : base::Alarm(visitor), delegate_(std::move(delegate)) {}

KvtAlarm::~KvtAlarm() = default;

// The deadline in microseconds becomes a delay in whole milliseconds: 5,000,000 at tick 4,990
// gives 10. A deadline already reached gives 0, since a negative difference cast to uint32_t would
// become a huge delay.
void KvtAlarm::SetImpl() {
  const int64_t deadline_ms = deadline().ToMicroseconds() / 1000;
  const int64_t now_ms = static_cast<int64_t>(base::TickInMilliSeconds());
  const uint32_t delay = deadline_ms > now_ms ? static_cast<uint32_t>(deadline_ms - now_ms) : 0;
  if (timer_) {
    timer_->UpdateInterval(delay);
    return;
  }
  timer_ = delegate_->CreateTimer([this] { OnTimer(); }, delay, true);
}

void KvtAlarm::CancelImpl() {
  if (timer_) timer_->Stop();
}

void KvtAlarm::OnTimer() {
  // Stopped before Fire, so that a visitor that arms the alarm again from its callback does not
  // have the new arming cancelled on return.
  if (timer_) timer_->Stop();
  // Last: the callback may destroy this alarm's owner, and the alarm with it.
  Fire();
}

// ---- KvtTimer ----

void KvtTimer::UpdateInternal(uint32_t period_ms, std::function<void()> callback) {
  timer_ = delegate_->CreateTimer(std::move(callback), period_ms, true);
}

// ---- KvtPlatform ----

KvtPlatform::KvtPlatform(std::shared_ptr<TransportDelegateInterface> delegate)
    : delegate_(std::move(delegate)), random_(kvt::Random::Create()) {}

std::unique_ptr<base::Alarm> KvtPlatform::CreateAlarm(base::Alarm::Visitor* visitor) {
  return std::make_unique<KvtAlarm>(delegate_, visitor);
}

std::unique_ptr<base::Timer> KvtPlatform::CreateTimer() { return std::make_unique<KvtTimer>(delegate_); }

bool KvtPlatform::IsCryptoReady() const { return delegate_ && delegate_->IsCryptoEnabled(); }

// ---- KvtNetwork ----

std::string KvtNetwork::KeyOf(const commons::ip::sockaddr_t& local, const commons::ip::sockaddr_t& remote) {
  return commons::ip::to_string(local) + "+" + commons::ip::to_string(remote);
}

std::unique_ptr<KvtNetwork> KvtNetwork::Create(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor,
                                               std::vector<AddressTriple> triples, bool direct, bool share_link) {
  std::unique_ptr<KvtNetwork> network(new KvtNetwork(helper, visitor, std::move(triples)));
  if (!network->CreateNetwork(direct, share_link)) return nullptr;
  return network;
}

KvtNetwork::KvtNetwork(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor, std::vector<AddressTriple> triples)
    : helper_(helper), visitor_(visitor), triples_(std::move(triples)) {}

KvtNetwork::~KvtNetwork() {
  // The timer callback and the transports both point back to this object, so they go first, while
  // the other members are still alive.
  deferred_error_timer_.reset();
  transports_.clear();
}

bool KvtNetwork::CreateNetwork(bool direct, bool share_link) {
  if (helper_ == nullptr || visitor_ == nullptr) return false;
  primary_key_.clear();
  for (const auto& [local, remote, type] : triples_) {
    const std::string key = KeyOf(local, remote);
    NetworkTransportPtr transport(helper_->CreateUdpTransport(this, direct, nullptr, share_link));
    if (!transport) {
      transports_.erase(key);
      continue;
    }
    INetworkTransport* raw = transport.get();
    // Stored before Connect, so that a callback raised while connecting finds the transport in the
    // map. A repeated address pair replaces the transport made earlier under its key.
    transports_[key] = std::move(transport);
    if (primary_key_.empty()) primary_key_ = key;
    if (!raw->Connect(remote, local)) {
      transports_.erase(key);
      // A primary that could not connect is no primary.
      if (primary_key_ == key) primary_key_ = transports_.empty() ? std::string() : transports_.begin()->first;
      continue;
    }
    if (type > 2) raw->MarkAsCellular();
  }
  connected_ = false;
  return !transports_.empty();
}

void KvtNetwork::OnConnect(INetworkTransport* /*transport*/, bool /*ok*/) {
  if (connected_) return;
  // The arguments are ignored in favour of asking each transport: with three pairs, the first two
  // to connect return here and the third gets through.
  for (const auto& [key, transport] : transports_) {
    if (!transport->IsConnected()) return;
  }
  // An empty map passes the loop above without a check, so it is ruled out before reporting.
  if (transports_.empty()) return;
  connected_ = true;
  visitor_->OnConnect(true);
}

void KvtNetwork::OnError(INetworkTransport* transport, TransportErrorType /*error*/) {
  const std::string key = KeyOf(transport->LocalAddress(), transport->RemoteAddress());
  const auto found = transports_.find(key);
  // The pointer is compared as well, since the key may by now belong to a different transport.
  if (found == transports_.end() || found->second.get() != transport) return;
  // Erasing calls Destroy, which puts off the deletion until the failing transport's callback
  // returns.
  transports_.erase(found);
  if (key == primary_key_) primary_key_ = transports_.empty() ? std::string() : transports_.begin()->first;
  if (transports_.empty() && !deferred_error_timer_) {
    // Reported from a zero-delay timer so that the owner's reaction stays out of the failing
    // transport's own callback.
    deferred_error_timer_ = helper_->GetIoDelegate()->CreateTimer([this] { OnDeferredError(); }, 0, true);
  }
}

void KvtNetwork::OnDeferredError() {
  deferred_error_timer_.reset();
  visitor_->OnSocketError();
}

int KvtNetwork::OnData(INetworkTransport* transport, const char* data, size_t length) {
  if (callback_ == nullptr) return static_cast<int>(length);
  const kvt::NetworkAddress local{network::GeneralSocketAddress(transport->LocalAddress())};
  const kvt::NetworkAddress remote{network::GeneralSocketAddress(transport->RemoteAddress())};
  // A memory block cannot borrow the socket's buffer, so the datagram is copied once here.
  const memory::MemSliceSpan span(data, length);
  callback_->OnPacketReceived(this, local, remote, span);
  return static_cast<int>(length);
}

bool KvtNetwork::SendOn(INetworkTransport* transport, const std::vector<uint8_t>& bytes) {
  return transport->SendBuffer(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == 0;
}

bool KvtNetwork::SendBuffer(const kvt::NetworkAddress& from, const kvt::NetworkAddress& to,
                            const memory::MemSliceSpan& datagram) {
  const auto found = transports_.find(KeyOf(from.socket_address().address(), to.socket_address().address()));
  if (found == transports_.end() || !found->second->IsConnected()) return false;
  return SendOn(found->second.get(), datagram.ToRawBuffer());
}

// The destination plays no part in the choice: the primary is tried first, then the other
// connected transports in key order until one accepts, so a datagram goes out at most once. A
// refusal by the primary, such as -14, is what moves the search on.
bool KvtNetwork::SendBuffer(const kvt::NetworkAddress& /*to*/, const memory::MemSliceSpan& datagram) {
  if (transports_.empty()) return false;
  const std::vector<uint8_t> bytes = datagram.ToRawBuffer();
  const auto primary = transports_.find(primary_key_);
  if (primary != transports_.end() && SendOn(primary->second.get(), bytes)) return true;
  for (const auto& [key, transport] : transports_) {
    if (key == primary_key_ || !transport->IsConnected()) continue;
    if (SendOn(transport.get(), bytes)) return true;
  }
  return false;
}

int KvtNetwork::SocketFd() {
  const auto primary = transports_.find(primary_key_);
  return primary == transports_.end() ? -1 : primary->second->SocketFd();
}

}  // namespace quaro::transport
