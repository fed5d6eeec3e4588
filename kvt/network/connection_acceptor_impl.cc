/*
 * Routes datagrams from a NetworkInterface to the SingleConnectionBuilder stored under their
 * connection ID or peer address, and starts a new builder when a client hello matches none. The
 * builders_ map shares ownership of the builders, and one builder can sit under several keys, so
 * RemoveConnection takes a whole builder out while AddRoutingItem and RemoveRoutingItem touch a
 * single key. Builders report back through the On... callbacks, which often lead to their own
 * removal from the map while they are still running. dangling_count_ rises when an attempt is
 * stored and must fall again when the attempt is removed or completes, because the backlog limit
 * is checked against it.
 */
#include "kvt/network/connection_acceptor_impl.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"
#include "kvt/protocol/data_packet.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

// Flag values from here up are refused in an initial packet: 63 passes, while 64 or any larger
// value has a bit set at position 6 or above.
constexpr uint16_t kUnsupportedFlags = 64;

// Copies with memcpy because the data may not be aligned for a uint32_t read. A slice shorter than
// 4 bytes gives 0, so every flag test on it fails and it is handled as a packet that is not a data
// packet.
uint32_t HeaderOf(const memory::MemSlice& datagram) {
  uint32_t header = 0;
  if (datagram.Length() >= 4) std::memcpy(&header, datagram.Data(), 4);
  return header;
}

}  // namespace

#define ACCEPTOR_LOG(severity, peer) KVT_LOG(severity) << "[remote:" << (peer) << "] "

ConnectionAcceptorImpl::ConnectionAcceptorImpl(std::shared_ptr<PlatformInterface> platform,
                                               std::shared_ptr<NetworkInterface> network, const KvtConfig* config,
                                               Tracer* tracer, CertHolder* cert_holder,
                                               ZeroRttHandshakeHelper* zero_rtt_helper,
                                               KeyExchangePrivateKeySource* private_key_source,
                                               ConnectionBuilderEvent* event_visitor)
    : event_visitor_(event_visitor),
      helper_(std::move(platform), std::move(network), config, tracer, cert_holder, zero_rtt_helper,
              private_key_source) {
  // Goes through helper_ because the network argument has already been moved from and is null by
  // now.
  if (helper_.network() != nullptr) helper_.network()->RegisterEventCallback(this);
  stats_timer_ = helper_.platform()->CreateTimer();
  last_stats_time_ = helper_.platform()->GetClock()->Now();
  stats_timer_->Update(kStatsIntervalMs, &ConnectionAcceptorImpl::OnStatsTimer, this);
  if (config != nullptr && config->builder_config.has_value()) SetFromConfig(*config->builder_config);
}

ConnectionAcceptorImpl::~ConnectionAcceptorImpl() {
  // Logs the counts gathered since the last run. It has to come first, while the timer, the map
  // and the helper are still in place.
  OnStatsTimer();
  // Dropping the timer and then the network callback cuts off the two sources that were given this
  // pointer before the builders are taken apart.
  stats_timer_.reset();
  if (helper_.network() != nullptr) helper_.network()->RegisterEventCallback(nullptr);
  // The map is emptied before any Detach, so a builder that calls back into the acceptor finds no
  // entries and cannot change the container being iterated. A builder stored under two keys gets
  // Detach twice here.
  BuilderMap builders = std::move(builders_);
  for (auto& [key, builder] : builders) builder->Detach();
  builders.clear();
}

// Returns null when no builder config is set, which callers treat as having no limits. The pointer
// refers into the helper's config, so it should be read and dropped rather than kept.
const KvtConfig::BuilderConfig* ConnectionAcceptorImpl::builder_config() const {
  const Optional<KvtConfig::BuilderConfig>& config = helper_.config().builder_config;
  return config.has_value() ? &*config : nullptr;
}

// Applies a config on top of the current one: a field that is not set leaves the earlier value
// alone. If the helper reports errors, none of the acceptor's own settings change.
ConfigErrorMap ConnectionAcceptorImpl::SetFromConfig(const KvtConfig::BuilderConfig& config) {
  ConfigErrorMap errors = helper_.SetFromConfig(config);
  if (!errors.empty()) return errors;
  if (config.enable_debug_stats.has_value()) connection_stats_enabled_ = *config.enable_debug_stats;
  if (config.rate_limit.has_value()) {
    // Builds a new limiter in place of the old one, so whatever the old one had counted is
    // forgotten.
    rate_limiter_.emplace(config.rate_limit->allowed_count_within_interval, config.rate_limit->interval, Time());
  }
  if (config.enable_silent_refusal.has_value()) silent_refusal_ = *config.enable_silent_refusal;
  return {};
}

// The pointer is borrowed and adds no reference. A caller that runs code able to remove the entry
// must take its own scoped_refptr first, as DeliverToBuilder does.
SingleConnectionBuilder* ConnectionAcceptorImpl::FindBuilder(const ConnectionKey& key) const {
  const auto it = builders_.find(key);
  return it != builders_.end() ? it->second.get() : nullptr;
}

// The connection ID wins over the address when the builder has one. The result reflects the
// builder's present state, which can differ from the key it was stored under; RemoveBuilder
// handles that case.
ConnectionKey ConnectionAcceptorImpl::KeyOf(const SingleConnectionBuilder* builder, const NetworkAddress& remote) {
  const Optional<uint64_t> id = builder->connection_id();
  return id.has_value() ? ConnectionKey(*id) : ConnectionKey(remote);
}

// ---- Receiving ----

void ConnectionAcceptorImpl::OnPacketReceived(NetworkInterface* network, const NetworkAddress& local,
                                              const NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  // Only the first slice of the span is parsed and passed on, though the byte count covers the
  // total.
  if (datagram.Empty()) return;
  const memory::MemSlice& slice = datagram[0];
  // Counted before parsing, so the error percentages in OnStatsTimer are relative to every
  // non-empty datagram, including those rejected below.
  ++received_packets_;
  received_bytes_ += datagram.Total();
  const ConnectionKey key = ParseConnectionKey(slice, peer);
  if (!key.IsValid()) {
    CountError(ErrorEventType::kFailToParseNetworkPacket);
    ACCEPTOR_LOG(logging::kWarning, peer) << "buffer size not enough: " << slice.Length();
    return;
  }
  // The routing bit is a data packet's: a handshake packet goes to the builder under its key
  // whatever it says, so that builder's own rules decide what it may end or replace.
  const uint32_t header = HeaderOf(slice);
  // A data packet with the routing bit skips this lookup, because OnPacketReceivedInternal has to
  // try the peer address before the parsed key. The others, when no builder has their key, fall
  // through and end up in OnPacketWithoutBuilder.
  if ((header & DataPacket::kRoutingTypeBit) == 0 || (header & DataPacket::kDataPacketBit) == 0) {
    if (SingleConnectionBuilder* builder = FindBuilder(key); builder != nullptr) {
      DeliverToBuilder(builder, network, local, peer, slice);
      return;
    }
  }
  OnPacketReceivedInternal(network, local, peer, slice, key);
}

void ConnectionAcceptorImpl::OnPacketReceivedInternal(NetworkInterface* network, const NetworkAddress& local,
                                                      const NetworkAddress& peer, const memory::MemSlice& datagram,
                                                      const ConnectionKey& key) {
  const uint32_t header = HeaderOf(datagram);
  // Both bits must be set. With just one of them, the lookup by key in OnPacketReceived has
  // already failed and is not repeated.
  const uint32_t routed_data = DataPacket::kDataPacketBit | DataPacket::kRoutingTypeBit;
  if ((header & routed_data) == routed_data) {
    // The address is tried first. The parsed key is a fallback only when the packet says it
    // carries a connection ID; otherwise a routed packet from an unknown address stays without a
    // builder.
    SingleConnectionBuilder* builder = FindBuilder(ConnectionKey(peer));
    if (builder == nullptr && (header & DataPacket::kConnectionIdBit) != 0) builder = FindBuilder(key);
    if (builder != nullptr) {
      DeliverToBuilder(builder, network, local, peer, datagram);
      return;
    }
  }
  OnPacketWithoutBuilder(network, local, peer, datagram, key);
}

void ConnectionAcceptorImpl::DeliverToBuilder(SingleConnectionBuilder* builder, NetworkInterface* network,
                                              const NetworkAddress& local, const NetworkAddress& peer,
                                              const memory::MemSlice& datagram) {
  if (datagram.Length() < SingleConnectionBuilder::kMinPacketSize) {
    ACCEPTOR_LOG(logging::kWarning, peer) << "buffer size not enough: " << datagram.Length();
    return;
  }
  // Processing may end the connection and call back into RemoveConnection, which drops the map's
  // reference. This extra one keeps the builder alive until the call returns.
  scoped_refptr<SingleConnectionBuilder> hold(builder);
  // A data packet can arrive before the builder has a connection; it then takes the general path
  // below, along with handshake packets.
  if ((HeaderOf(datagram) & DataPacket::kDataPacketBit) != 0 && builder->connection() != nullptr) {
    builder->ProcessEstablishedPacket(local, peer, datagram, /*update_routing=*/true);
    return;
  }
  builder->OnPacketReceivedInternal(network, local, peer, datagram);
}

void ConnectionAcceptorImpl::OnPacketWithoutBuilder(NetworkInterface* network, const NetworkAddress& local,
                                                    const NetworkAddress& peer, const memory::MemSlice& datagram,
                                                    const ConnectionKey& key) {
  // The length check is repeated here because this path does not pass through DeliverToBuilder.
  if (datagram.Length() < SingleConnectionBuilder::kMinPacketSize) {
    CountError(ErrorEventType::kFailToParseNetworkPacket);
    ACCEPTOR_LOG(logging::kWarning, peer) << "buffer size not enough: " << datagram.Length();
    return;
  }
  const uint32_t header = HeaderOf(datagram);
  if ((header & DataPacket::kDataPacketBit) != 0) {
    // A routed packet without a connection ID is only counted and dropped, since there is no ID to
    // name in a reset.
    const bool routed_without_id =
        (header & DataPacket::kRoutingTypeBit) != 0 && (header & DataPacket::kConnectionIdBit) == 0;
    // A reset goes out only for a packet that is not marked as sent before the handshake and could
    // be a valid plaintext data packet. Anything else gets no answer.
    if (!routed_without_id && (header & DataPacket::kBeforeHandshakeBit) == 0 &&
        DataPacket::IsPossiblyValidPlaintextDataPacket(datagram)) {
      CountError(ErrorEventType::kInvalidDataPacket);
      SendResetPacket(network, local, peer, key, nullptr);
    } else {
      CountError(ErrorEventType::kDropDataPacket);
    }
    return;
  }
  InitialPacket packet;
  if (!packet.SerializeFrom(datagram)) {
    CountError(ErrorEventType::kFailToParseInitialPacket);
    return;
  }
  // A first packet from a client must have a client_value of 0, so a non-zero one is dropped
  // without a reset.
  if (packet.client_value() != 0 || packet.flags() >= kUnsupportedFlags) {
    CountError(ErrorEventType::kUnsupportedInitialPacket);
    return;
  }
  // Handled before ProcessClientHello, which would see no lone SYN and could answer one reset with
  // another.
  if ((packet.flags() & InitialPacket::kRst) != 0) {
    ACCEPTOR_LOG(logging::kInfo, peer) << "Recieve RST";
    RemoveConnection(key);
    return;
  }
  ProcessClientHello(network, local, peer, key, packet);
}

bool ConnectionAcceptorImpl::ProcessClientHello(NetworkInterface* network, const NetworkAddress& local,
                                                const NetworkAddress& peer, const ConnectionKey& key,
                                                const InitialPacket& packet) {
  if (!accepts_incoming_) {
    // A client's acceptor: a peer's own attempt is neither answered nor reset, so it learns
    // nothing and cannot stand in for the server this side dialled.
    CountError(ErrorEventType::kUnsupportedInitialPacket);
    KVT_LOG_LIMITED(logging::kWarning) << "[remote:" << peer << "] incoming attempt refused (outgoing connections "
                                       << "only): " << packet;
    return false;
  }
  // The limits are read again for each hello, so a later SetFromConfig takes effect without
  // touching existing builders. An unset limit never refuses. With max_syn_backlog at 100, the
  // hello that arrives when 99 attempts are dangling is let in and the next one is refused.
  const KvtConfig::BuilderConfig* config = builder_config();
  const bool backlog_full = config != nullptr && config->max_syn_backlog.has_value() &&
                            dangling_count_ >= *config->max_syn_backlog;
  const bool sessions_full = config != nullptr && config->max_session_count.has_value() &&
                             builders_.size() >= *config->max_session_count;
  if (backlog_full || sessions_full) {
    // Silent refusal covers only the capacity and rate limits; a hello with wrong flags is still
    // answered with a reset.
    if (silent_refusal_) return false;
    ACCEPTOR_LOG(logging::kWarning, peer) << "too much dangling or established connection: " << ", client hello: "
                                          << packet << ", response rst";
    SendResetPacket(network, local, peer, key, &packet);
    return false;
  }
  // Exactly SYN is required out of these two bits: SYN with ACK fails, and so does neither. Other
  // flags are ignored by this test.
  const uint16_t hello_flags = packet.flags() & (InitialPacket::kSyn | InitialPacket::kAck);
  if (hello_flags != InitialPacket::kSyn) {
    ACCEPTOR_LOG(logging::kWarning, peer) << "invalid client hello: " << packet << ", response rst";
    SendResetPacket(network, local, peer, key, &packet);
    return false;
  }
  // Checked last, so a hello already refused for capacity or flags does not use up any of the rate
  // allowance.
  if (rate_limiter_.has_value() && !rate_limiter_->Consume(helper_.platform()->GetClock()->Now(), 1)) {
    if (silent_refusal_) return false;
    ACCEPTOR_LOG(logging::kWarning, peer) << "rate limited, drop client hello: " << packet << ", response rst";
    SendResetPacket(network, local, peer, key, &packet);
    return false;
  }
  ACCEPTOR_LOG(logging::kVerbose, peer) << "new client hello: " << packet;
  scoped_refptr<SingleConnectionBuilder> builder(new SingleConnectionBuilder(&helper_, this));
  // The builder stored under the key before goes as a removal does, giving its count back.
  RemoveConnection(key);
  // Stored and counted before the builder runs, so that callbacks made during ProcessClientHello
  // can find it and remove it by key.
  builders_[key] = builder;
  ++dangling_count_;
  const bool started = builder->ProcessClientHello(local, peer, packet);
  // Takes back the entry and its count: from 3 dangling to 4 and back to 3. If a callback has
  // already removed the key, RemoveConnection returns early and the count is not lowered twice.
  if (!started) RemoveConnection(key);
  return started;
}

// Sends a reset and also removes whatever is stored under the key, even when there is no network
// or serialization fails. With a packet, the reset echoes its client_value and packet number and
// sets ACK; without one, both are 0 and ACK stays clear.
void ConnectionAcceptorImpl::SendResetPacket(NetworkInterface* network, const NetworkAddress& local,
                                             const NetworkAddress& peer, const ConnectionKey& key,
                                             const InitialPacket* packet) {
  InitialPacket reset(0, packet != nullptr ? packet->client_value() : 0,
                      packet != nullptr ? packet->packet_number() : 0);
  reset.set_rst();
  if (packet != nullptr) reset.set_ack();
  // An address key has no ID to put in the packet, so the peer has to match such a reset by other
  // means.
  if (!key.is_address()) reset.set_connection_id(key.connection_id());
  memory::MemSlice bytes;
  if (network != nullptr && reset.SerializeTo(&bytes)) network->SendBuffer(local, peer, memory::MemSliceSpan(bytes));
  RemoveConnection(key);
}

// ---- Builders and their keys ----

void ConnectionAcceptorImpl::AddRoutingItem(const ConnectionKey& key, SingleConnectionBuilder* builder) {
  // The first holder keeps a key. If two builders claim the same address, the later one gets no
  // entry for it and the earlier one is not displaced.
  if (builders_.count(key) == 0) builders_.emplace(key, scoped_refptr<SingleConnectionBuilder>(builder));
}

// Erases one key without detaching the builder or changing dangling_count_. When a builder is
// given, the entry goes only if it belongs to that builder, so cleaning up an old builder cannot
// remove a newer one's entry. A null builder matches any owner.
void ConnectionAcceptorImpl::RemoveRoutingItem(const ConnectionKey& key, const SingleConnectionBuilder* builder) {
  const auto it = builders_.find(key);
  if (it == builders_.end() || (builder != nullptr && it->second.get() != builder)) return;
  builders_.erase(it);
}

void ConnectionAcceptorImpl::RemoveConnection(const ConnectionKey& key) {
  const auto it = builders_.find(key);
  if (it == builders_.end()) return;
  // Erasing the entry may drop the map's last reference, and the builder is still needed below.
  scoped_refptr<SingleConnectionBuilder> builder = it->second;
  // Only a builder that has not reached kOneRtt gives its count back here; the other decrement is
  // in OnOneRttHandshakeFinished.
  if (builder->handshake_type() != HandshakeType::kOneRtt) DecrementDangling();
  builders_.erase(it);
  // The ID and addresses are read before Detach, while the builder can still say which other keys
  // it may hold.
  const Optional<uint64_t> id = builder->connection_id();
  const std::vector<NetworkAddress> remotes = builder->GetRemoteAddresses();
  // Clears the remaining keys according to the routing type. Entries left behind would keep a
  // detached builder referenced and still receiving packets. The key erased above may come up
  // again, which RemoveRoutingItem ignores.
  switch (builder->routing_type()) {
    case SingleConnectionBuilder::kByConnectionId:
      if (id.has_value()) RemoveRoutingItem(ConnectionKey(*id), builder.get());
      break;
    case SingleConnectionBuilder::kByConnectionIdAndAddress:
      if (id.has_value()) RemoveRoutingItem(ConnectionKey(*id), builder.get());
      for (const NetworkAddress& remote : remotes) RemoveRoutingItem(ConnectionKey(remote), builder.get());
      break;
    case SingleConnectionBuilder::kByAddress:
      for (const NetworkAddress& remote : remotes) RemoveRoutingItem(ConnectionKey(remote), builder.get());
      break;
  }
  builder->Detach();
}

bool ConnectionAcceptorImpl::Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params) {
  const bool migration = helper_.config().enable_connection_migration.value_or(false);
  // A second connection to the same address is refused unless the caller allows it or migration is
  // enabled. Only the address key is looked up, so a builder stored solely under a connection ID
  // does not block the call.
  if (!params.allow_duplicate_connection && !migration && FindBuilder(ConnectionKey(remote)) != nullptr) return false;
  scoped_refptr<SingleConnectionBuilder> builder(new SingleConnectionBuilder(&helper_, this));
  if (!builder->Connect(remote, std::move(params))) {
    // The builder was never stored, so RemoveConnection could not find it and it is detached
    // directly.
    builder->Detach();
    return false;
  }
  // Computed after Connect has succeeded, so that an ID the builder has by then is used as the key
  // instead of the address.
  const ConnectionKey key = KeyOf(builder.get(), remote);
  RemoveConnection(key);
  builders_[key] = builder;
  // Outgoing attempts share this count with incoming ones, so they take up room under
  // max_syn_backlog even though Connect does not check that limit.
  ++dangling_count_;
  return true;
}

void ConnectionAcceptorImpl::OnPacketSent(NetworkInterface* network, const NetworkAddress& local,
                                          const NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  if (datagram.Empty()) return;
  // Uses the same key parsing as the receiving side, so a sent packet is reported to the builder
  // stored under that key, or to none.
  SingleConnectionBuilder* builder = FindBuilder(ParseConnectionKey(datagram[0], peer));
  if (builder != nullptr) builder->OnPacketSent(network, local, peer, datagram);
}

// ---- Builder events ----

void ConnectionAcceptorImpl::OnEstablishedError(SingleConnectionBuilder* builder, const NetworkAddress& remote,
                                                ErrorEventType event) {
  // Unlike OnHandshakeError, this neither counts the error nor tells event_visitor_.
  ACCEPTOR_LOG(logging::kWarning, remote) << "error occur when established: " << Utils::ErrorEventTypeToString(event)
                                          << ", removed";
  RemoveBuilder(builder, remote);
}

void ConnectionAcceptorImpl::OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& remote,
                                              ErrorEventType event) {
  // The key and context are copied out first, because removing the builder may also end the
  // connection object they come from.
  const ConnectionKey key =
      connection->connection_id().has_value() ? ConnectionKey(*connection->connection_id()) : ConnectionKey(remote);
  const uint64_t context = connection->GetContext();
  ACCEPTOR_LOG(logging::kWarning, remote) << "error occur when handshake: " << Utils::ErrorEventTypeToString(event)
                                          << ", removed, key: " << key.ToDebugString();
  RemoveConnection(key);
  CountError(event);
  // The visitor is told last, once the entry is gone. If it calls Connect for the same address
  // straight away, the failed attempt no longer counts as a duplicate.
  if (event_visitor_ != nullptr) event_visitor_->OnHandshakeError(remote, event, context);
}

// The addresses and the packet are taken by value, so they stay usable after RemoveConnection has
// let go of the builder that reported them. The hello then goes through the same limits as a new
// one, and a refusal leaves the old connection removed.
void ConnectionAcceptorImpl::OnClientReconnect(SingleConnectionBuilder* /*builder*/, NetworkInterface* network,
                                               NetworkAddress local, NetworkAddress remote, InitialPacket packet) {
  const ConnectionKey key = ParseConnectionKey(packet, remote);
  if (!accepts_incoming_) {
    // The peer's new attempt would replace this side's own with one it answers: the own attempt
    // goes on, and the peer's is not answered.
    CountError(ErrorEventType::kUnsupportedInitialPacket);
    return;
  }
  RemoveConnection(key);
  ProcessClientHello(network, local, remote, key, packet);
}

void ConnectionAcceptorImpl::OnConnectionAccepted(
    std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection, const std::vector<uint8_t>& early_data) {
  // Without a visitor nobody takes ownership, and the connection is destroyed through its deleter.
  if (event_visitor_ != nullptr) event_visitor_->OnConnectionAccepted(std::move(connection), early_data);
}

void ConnectionAcceptorImpl::OnConnectionClosed(SingleConnectionBuilder* builder) {
  // The last known address serves as a key only if the builder has no ID. With no addresses left,
  // the empty one will normally match nothing and RemoveBuilder falls back to its search.
  const std::vector<NetworkAddress> remotes = builder->GetRemoteAddresses();
  RemoveBuilder(builder, remotes.empty() ? NetworkAddress() : remotes.back());
}

void ConnectionAcceptorImpl::RemoveBuilder(SingleConnectionBuilder* builder, const NetworkAddress& remote) {
  const ConnectionKey key = KeyOf(builder, remote);
  // The owner is compared because another builder may now be stored under this key and must not be
  // removed in its place.
  if (FindBuilder(key) == builder) {
    RemoveConnection(key);
    return;
  }
  // The builder's addresses moved since it was stored: find it by its entries.
  for (const auto& [stored_key, stored] : builders_) {
    if (stored.get() == builder) {
      // The key is copied because stored_key refers into the entry that RemoveConnection erases.
      // The return is needed too, as the loop's iterator is no longer valid after that.
      const ConnectionKey found = stored_key;
      RemoveConnection(found);
      return;
    }
  }
}

void ConnectionAcceptorImpl::OnOneRttHandshakeStarted(SingleConnectionBuilder* /*builder*/) { ++dangling_count_; }

void ConnectionAcceptorImpl::OnOneRttHandshakeFinished(SingleConnectionBuilder* /*builder*/) { DecrementDangling(); }

void ConnectionAcceptorImpl::OnPathAccepted(SingleConnectionBuilder* builder, const NetworkAddress& remote) {
  // Address entries follow path changes only for builders routed by both ID and address. One
  // routed by ID alone needs no entry for a new path.
  if (builder->routing_type() == SingleConnectionBuilder::kByConnectionIdAndAddress) {
    AddRoutingItem(ConnectionKey(remote), builder);
  }
}

void ConnectionAcceptorImpl::OnPathClosed(SingleConnectionBuilder* builder, const NetworkAddress& remote) {
  if (builder->routing_type() == SingleConnectionBuilder::kByConnectionIdAndAddress) {
    RemoveRoutingItem(ConnectionKey(remote), builder);
  }
}

void ConnectionAcceptorImpl::OnRemoteAddressChanged(SingleConnectionBuilder* builder, const NetworkAddress& old_remote,
                                                    const NetworkAddress& new_remote) {
  if (builder->routing_type() != SingleConnectionBuilder::kByConnectionIdAndAddress) return;
  // The old address goes only if this builder owns it, and the new one is added only if it is
  // free, so a move cannot take over another builder's entry.
  RemoveRoutingItem(ConnectionKey(old_remote), builder);
  AddRoutingItem(ConnectionKey(new_remote), builder);
}

void ConnectionAcceptorImpl::OnRoutingTypeChanged(SingleConnectionBuilder* builder,
                                                  const SingleConnectionBuilder::RoutingType& old_type,
                                                  const SingleConnectionBuilder::RoutingType& new_type) {
  using R = SingleConnectionBuilder::RoutingType;
  // Switching between these two types adds or removes just the address entries; the connection ID
  // entry stays, so the builder remains reachable throughout. Any other change of type leaves the
  // map as it is.
  if (old_type == R::kByConnectionId && new_type == R::kByConnectionIdAndAddress) {
    for (const NetworkAddress& remote : builder->GetRemoteAddresses()) AddRoutingItem(ConnectionKey(remote), builder);
  } else if (old_type == R::kByConnectionIdAndAddress && new_type == R::kByConnectionId) {
    for (const NetworkAddress& remote : builder->GetRemoteAddresses()) {
      RemoveRoutingItem(ConnectionKey(remote), builder);
    }
  }
}

// ---- Statistics ----

void ConnectionAcceptorImpl::OnStatsTimer() {
  std::ostringstream text;
  bool first = true;
  for (size_t type = 0; type < kErrorEventTypes; ++type) {
    const uint32_t count = error_counters_[type];
    if (count == 0) continue;
    // For example, 5 errors among 200 received packets print as 2.5%. With no packets the share is
    // given as 0 instead of dividing by zero.
    const double percent = received_packets_ > 0 ? static_cast<double>(count) / static_cast<double>(received_packets_) * 100 : 0;
    text << (first ? "" : ", ") << Utils::ErrorEventTypeToString(static_cast<ErrorEventType>(type)) << ": " << count
         << "(" << percent << "%)";
    first = false;
  }
  const Time now = helper_.platform()->GetClock()->Now();
  // Takes the absolute difference, as subtracting a later time would give a negative delta if the
  // clock had been set back.
  const Delta elapsed = now > last_stats_time_ ? now - last_stats_time_ : last_stats_time_ - now;
  if (connection_stats_enabled_ && elapsed >= Delta::FromMilliseconds(1)) {
    const Delta span = now - last_stats_time_;
    last_stats_time_ = now;
    // Guards the unsigned subtraction: 5 entries with 2 dangling give 3, while 2 entries with 3
    // dangling give 0 rather than wrapping to a huge number.
    const uint64_t established = builders_.size() > dangling_count_ ? builders_.size() - dangling_count_ : 0;
    // The lower bound of 1 keeps both divisors positive even when the span is negative.
    const int64_t elapsed_ms = std::max<int64_t>(span.ToMilliseconds(), 1);
    const int64_t elapsed_us = std::max<int64_t>(span.ToMicroseconds(), 1);
    // Bytes times 8 bits times 1000000 microseconds gives bits per second: 125000 bytes in 1000000
    // us make 1000000, printed below as 1000 kbps.
    const int64_t bandwidth = std::max<int64_t>(static_cast<int64_t>(received_bytes_) * 8000000 / elapsed_us, 0);
    // Follows the error entries directly, without a separator.
    text << "established conns: " << established << ", dangling conns: " << dangling_count_
         << ", total rx pkts: " << received_packets_
         << ", total rx pps: " << static_cast<int64_t>(received_packets_) * 1000 / elapsed_ms
         << ", totol rx bw: " << bandwidth / 1000 << " kbps";
  }
  const std::string line = text.str();
  // An empty line means that no error was counted, so the counters are already zero and need no
  // reset.
  if (!line.empty()) {
    KVT_LOG(logging::kInfo) << static_cast<const void*>(this) << " error stats: " << line;
    error_counters_.fill(0);
  }
  // Cleared on every run, logged or not, so that packets and errors are counted over the same
  // interval.
  received_packets_ = 0;
  received_bytes_ = 0;
}

}  // namespace quaro::kvt
