/*
 * Takes one peer from its first handshake packet, or from Connect, to an established connection
 * and reports the outcome to the delegate. An attempt sits in |dangling_connection_|;
 * OnHandshakeFinished turns it into |connection_|, gives the delegate its own hold on that, and
 * replays the datagrams the attempt had cached. After zero RTT the attempt moves to
 * |initial_packet_processor_| until the one-RTT handshake finishes; from then on a
 * PostOneRttInitialPacketProcessor there judges late handshake packets. Delegate calls may drop
 * the builder, so methods that go on after one hold a DestructorGuard and check their state again.
 */
#include "kvt/network/single_connection_builder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/handshake/dangling_client_connection.h"
#include "kvt/handshake/dangling_connection_common.h"
#include "kvt/handshake/dangling_server_connection.h"
#include "kvt/handshake/handshake_tags.h"
#include "kvt/protocol/data_packet.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

constexpr Delta kDefaultServerHandshakeTimeout = Delta::FromSeconds(3);
constexpr Delta kMinServerHandshakeTimeout = Delta::FromSeconds(2);
constexpr Delta kMaxServerHandshakeTimeout = Delta::FromSeconds(10);
// The low six bits: a handshake packet whose flags come to 0x40 or more is dropped without an
// answer.
constexpr uint16_t kMaxInitialPacketFlags = 0x3F;

uint32_t HeaderOf(const memory::MemSlice& datagram) {
  uint32_t header = 0;
  // A datagram under four bytes gives 0, which has no data bit, so it is taken for a handshake
  // packet and left to the parser to refuse.
  if (datagram.Length() >= 4) std::memcpy(&header, datagram.Data(), 4);
  return header;
}

// The certificate piece a handshake packet carries (byte 1 of PEID), 0 without one.
uint32_t PieceIdOf(const InitialPacket& packet) {
  std::string_view peid;
  if (!packet.get_tag(kPEID, &peid) || peid.size() < 2) return 0;
  // The cast goes through uint8_t because char may be signed: byte 0x80 must give 128, not a huge
  // number from sign extension.
  return static_cast<uint8_t>(peid[1]);
}

// Whether |timeout| keeps the silent-peer check on (0 and infinite switch it off).
bool ChecksSilence(Delta timeout) { return timeout > Delta::Zero() && !timeout.IsInfinite(); }

template <typename T>
bool Same(const T& a, const T& b) {
  return a == b;
}

using ProbeRates = KvtConfig::ProbeConfig::ProbeBandwidthConfig;

// Being no template, this overload is preferred for ProbeRates. It has to stand before HeldTo,
// whose call to Same would otherwise settle on the generic one and need an operator== for the
// type.
bool Same(const ProbeRates& a, const ProbeRates& b) {
  return a.min_probe_bandwidth == b.min_probe_bandwidth && a.max_probe_bandwidth == b.max_probe_bandwidth &&
         a.start_probe_bandwidth == b.start_probe_bandwidth;
}

// |peer|'s value held to |own|'s by |hold| (which returns the one of the two that spends less);
// none when this side sets none: a peer may ask this side to spend less than it would on its own,
// never more nor on what it does not do at all.
template <typename T, typename Hold>
bool HeldTo(Optional<T>* peer, const Optional<T>& own, Hold hold) {
  // The result says whether the peer's value was altered, which decides the callers' warnings.
  // With Lower, a peer's 5 against an own 3 becomes 3 and gives true; a peer's 2 against 3 stays 2
  // and gives false. A peer that asked for nothing still asks for nothing, whatever this side has.
  if (!peer->has_value()) return false;
  if (!own.has_value()) {
    peer->reset();
    return true;
  }
  const T held = hold(**peer, *own);
  const bool changed = !Same(held, **peer);
  **peer = held;
  return changed;
}

Bandwidth Lower(Bandwidth a, Bandwidth b) { return std::min(a, b); }

// A peer's request for bandwidth probes, field by field: no higher rates, no more or earlier or
// closer probes than this side's own request, and none of what that leaves unset.
bool HoldProbeToOwn(KvtConfig::ProbeConfig* peer, const KvtConfig::ProbeConfig& own) {
  // Spending less means the larger of two times but the smaller of two counts: a peer's interval
  // of 1 s against an own 5 s becomes 5 s, while 10 probes against 4 become 4. A switch stays on
  // only when both sides have it on.
  const auto later = [](Delta a, Delta b) { return std::max(a, b); };
  const auto fewer = [](uint32_t a, uint32_t b) { return std::min(a, b); };
  const auto both = [](bool a, bool b) { return a && b; };
  bool changed = HeldTo(&peer->probe_bandwidth, own.probe_bandwidth, [](const ProbeRates& a, const ProbeRates& b) {
    return ProbeRates{Lower(a.min_probe_bandwidth, b.min_probe_bandwidth),
                      Lower(a.max_probe_bandwidth, b.max_probe_bandwidth),
                      Lower(a.start_probe_bandwidth, b.start_probe_bandwidth)};
  });
  // The |= form runs HeldTo whatever |changed| already holds; a short-circuiting || would leave
  // the later fields as the peer sent them once one had changed.
  changed |= HeldTo(&peer->inter_probe_interval, own.inter_probe_interval, later);
  changed |= HeldTo(&peer->intra_probe_interval, own.intra_probe_interval, later);
  changed |= HeldTo(&peer->initial_probe_delay, own.initial_probe_delay, later);
  changed |= HeldTo(&peer->max_intra_probe_count, own.max_intra_probe_count, fewer);
  changed |= HeldTo(&peer->max_inter_probe_count, own.max_inter_probe_count, fewer);
  changed |= HeldTo(&peer->enable_probe_in_slow_start, own.enable_probe_in_slow_start, both);
  changed |= HeldTo(&peer->start_probe_from_bandwidth_estimate, own.start_probe_from_bandwidth_estimate, both);
  changed |= HeldTo(&peer->use_probed_bandwidth_in_slow_start, own.use_probed_bandwidth_in_slow_start, both);
  return changed;
}

// The options of the peer's hello are held to what this side configures itself where they would
// have it keep or spend more: the peer may shorten the check that closes a silent connection but
// neither switch it off nor lengthen it, and may have this side pad or probe toward it no faster
// or more often than this side does on its own (not at all when it does not).
KvtConfig HeldToOwnConfig(KvtConfig peer, const KvtConfig& own) {
  // An unset or negative timeout of this side counts as the path's default, so the peer's value is
  // measured against the default and not against a missing limit.
  const Delta own_timeout = own.remote_timeout.has_value() && *own.remote_timeout >= Delta::Zero()
                                ? *own.remote_timeout
                                : Path::kDefaultRemoteTimeout;
  // With an own timeout of 30 s, a peer's 60 s, 0 or infinite becomes 30 s, while its 10 s stays.
  // When this side's own check is off there is nothing to hold to, and the peer's value passes as
  // it is; a negative one is also left alone here.
  if (peer.remote_timeout.has_value() && *peer.remote_timeout >= Delta::Zero() && ChecksSilence(own_timeout) &&
      (!ChecksSilence(*peer.remote_timeout) || *peer.remote_timeout > own_timeout)) {
    KVT_LOG(logging::kWarning) << "remote timeout of the peer " << peer.remote_timeout->ToMicroseconds()
                               << "us held at " << own_timeout.ToMicroseconds() << "us";
    peer.remote_timeout = own_timeout;
  }
  // An infinite padding rate asks for no padding.
  if (peer.padding_bandwidth.has_value() && !peer.padding_bandwidth->IsInfinite()) {
    // An infinite rate of this side means no padding, so it is turned into an unset option. Left
    // as infinite, it would be the higher value in Lower and let any rate of the peer through.
    const Optional<Bandwidth> own_padding =
        own.padding_bandwidth.has_value() && !own.padding_bandwidth->IsInfinite() ? own.padding_bandwidth
                                                                                   : Optional<Bandwidth>();
    // Copied for the log line, since HeldTo overwrites or clears the option.
    const Bandwidth asked = *peer.padding_bandwidth;
    if (HeldTo(&peer.padding_bandwidth, own_padding, Lower)) {
      KVT_LOG(logging::kWarning) << "padding bandwidth of the peer " << asked << " held at "
                                 << peer.padding_bandwidth.value_or(Bandwidth::Zero());
    }
  }
  if (peer.max_probe_bandwidth_in_slow_start.has_value()) {
    const Bandwidth asked = *peer.max_probe_bandwidth_in_slow_start;
    if (HeldTo(&peer.max_probe_bandwidth_in_slow_start, own.max_probe_bandwidth_in_slow_start, Lower)) {
      KVT_LOG(logging::kWarning) << "slow start probe bandwidth of the peer " << asked << " held at "
                                 << peer.max_probe_bandwidth_in_slow_start.value_or(Bandwidth::Zero());
    }
  }
  if (peer.probe_config.has_value()) {
    // Without probes of its own this side drops the whole request, rather than leaving a probe
    // config with every field unset.
    if (!own.probe_config.has_value()) {
      KVT_LOG(logging::kWarning) << "bandwidth probes asked by the peer dropped: this side probes none";
      peer.probe_config.reset();
    } else if (HoldProbeToOwn(&*peer.probe_config, *own.probe_config)) {
      KVT_LOG(logging::kWarning) << "bandwidth probes asked by the peer held to this side's own";
    }
  }
  return peer;
}

}  // namespace

// A processor that is a DelayedDestructor, as a zero-RTT attempt moved into this slot may be, can
// be in the middle of a call when it is replaced, so it has to go through Destroy and not a plain
// delete.
void SingleConnectionBuilder::ProcessorDeleter::operator()(InitialPacketProcessor* processor) const {
  if (auto* delayed = dynamic_cast<DelayedDestructor*>(processor); delayed != nullptr) {
    delayed->Destroy();
  } else {
    delete processor;
  }
}

// Ends the builder's hold only, from the lower side and with the close code the connection already
// has. The upper layer's hold is separate and is given back through DestroyFromUpper.
void SingleConnectionBuilder::ConnectionDeleter::operator()(Connection* connection) const {
  connection->DestroyFromLower(connection->close_code(), "");
}

SingleConnectionBuilder::SingleConnectionBuilder(HandshakeHelper* helper, Delegate* delegate)
    : helper_(helper), delegate_(delegate) {}

SingleConnectionBuilder::~SingleConnectionBuilder() {
  // The connection's events must not reach a builder that is gone.
  if (connection_ != nullptr) connection_->RegisterEventVisitor(nullptr);
  if (dangling_connection_ != nullptr) dangling_connection_->RegisterDelegate(nullptr);
  // After zero RTT the attempt lives in the processor slot, so it is looked for there as well. The
  // cast gives null for an empty slot or for the processor used after one RTT, neither of which
  // has a delegate to clear.
  if (auto* attempt = dynamic_cast<DanglingConnectionInterface*>(initial_packet_processor_.get())) {
    attempt->RegisterDelegate(nullptr);
  }
}

void SingleConnectionBuilder::Release() {
  if (--ref_count_ > 0) return;
  // Cleared before Destroy, so that nothing the teardown sets off reaches a delegate that has let
  // go of its last reference. With a guard still on the stack the object may outlive this call,
  // which is why later code tests |delegate_| each time.
  delegate_ = nullptr;
  Destroy();
}

// Points into the helper's config, so callers read it on the spot and do not keep it. Null means
// that no builder options were set, and callers then use their defaults.
const KvtConfig::BuilderConfig* SingleConnectionBuilder::builder_config() const {
  const Optional<KvtConfig::BuilderConfig>& config = helper_->config().builder_config;
  return config.has_value() ? &*config : nullptr;
}

Optional<uint64_t> SingleConnectionBuilder::connection_id() const {
  if (connection_ != nullptr) {
    // The connection's id is that of path 0. When that path is gone the search goes on to the
    // attempt, and with neither there is no id.
    const auto zero = connection_->paths().find(0);
    if (zero != connection_->paths().end()) return zero->second->connection_id();
  }
  if (dangling_connection_ != nullptr) return dangling_connection_->connection_id();
  return std::nullopt;
}

std::vector<NetworkAddress> SingleConnectionBuilder::GetRemoteAddresses() const {
  if (connection_ != nullptr) return connection_->GetAllRemoteAddresses();
  if (dangling_connection_ != nullptr) return {dangling_connection_->remote()};
  return {};
}

bool SingleConnectionBuilder::IsForeignAddress(const NetworkAddress& address) const {
  const std::vector<NetworkAddress> remotes = GetRemoteAddresses();
  // With no known peer address nothing is foreign, so the answer is false. With several paths, the
  // remote address of any of them counts as the peer's.
  return !remotes.empty() && std::find(remotes.begin(), remotes.end(), address) == remotes.end();
}

void SingleConnectionBuilder::ResetDanglingConnection(DanglingConnectionInterface* connection) {
  dangling_connection_.reset(connection);
}

void SingleConnectionBuilder::SetRoutingTypeFromAttempt() {
  // A zero-RTT attempt has already made the connection and handed its dangling connection on to
  // the processor slot: the id is the connection's then.
  routing_type_ = connection_id().has_value() ? kByConnectionId : kByAddress;
}

bool SingleConnectionBuilder::Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params) {
  DestructorGuard guard(this);
  // The attempt is stored before it is started, because it may call back into this builder from
  // within Connect and expects to be found in the slot.
  auto* client = new DanglingClientConnection(helper_->platform(), helper_->network(), this, helper_,
                                              &helper_->config(), helper_->zero_rtt_helper(),
                                              helper_->private_key_source());
  ResetDanglingConnection(client);
  if (!client->Connect(remote, std::move(params))) {
    // The failed start may already have dropped or replaced the attempt through a callback; only
    // one that is still in the slot is cleared, so a successor is not destroyed by mistake.
    if (dangling_connection_.get() == client) ResetDanglingConnection(nullptr);
    return false;
  }
  SetRoutingTypeFromAttempt();
  return true;
}

// Returns true even for a hello that is refused; the refusal shows only in the emptied attempt
// slot. The routing type is set only when the attempt took the hello.
bool SingleConnectionBuilder::ProcessClientHello(const NetworkAddress& local, const NetworkAddress& remote,
                                                 const InitialPacket& hello) {
  DestructorGuard guard(this);
  const KvtConfig::BuilderConfig* builder = builder_config();
  Delta timeout = kDefaultServerHandshakeTimeout;
  bool multipath = true;
  bool active_rexfer = true;
  if (builder != nullptr) {
    if (builder->server_handshake_timeout.has_value()) {
      // A configured 1 s becomes 2 s and 30 s becomes 10 s; 5 s is kept. Only without a configured
      // value does the default of 3 s apply.
      timeout = std::clamp(*builder->server_handshake_timeout, kMinServerHandshakeTimeout, kMaxServerHandshakeTimeout);
    }
    multipath = builder->enable_multipath.value_or(true);
    active_rexfer = builder->enable_active_rexfer_for_server_hello.value_or(true);
  }
  const Optional<KvtConfig::CryptoConfig>& crypto = helper_->config().crypto_config;
  const bool enforce_crypto = crypto.has_value() && crypto->enforce_crypto.value_or(false);
  // Must come before the constructor call below, which reads the key exchange manager from the
  // helper.
  helper_->LazyInitKeyExchangeManager();
  auto* server = new DanglingServerConnection(
      this, helper_, helper_->platform()->CreateAlarm(nullptr), helper_->platform()->GetClock()->Now(), timeout,
      remote, helper_->platform(), helper_->network(), enforce_crypto, helper_->key_exchange_manager(),
      helper_->proof_source(), helper_->server_config_cache(), local, multipath, active_rexfer);
  ResetDanglingConnection(server);
  if (server->ProcessInitialPacket(helper_->network().get(), local, remote, hello)) {
    SetRoutingTypeFromAttempt();
  } else if (dangling_connection_.get() == server) {
    ResetDanglingConnection(nullptr);
  }
  return true;
}

void SingleConnectionBuilder::OnPacketReceivedInternal(NetworkInterface* network, const NetworkAddress& local,
                                                       const NetworkAddress& remote, const memory::MemSlice& datagram) {
  DestructorGuard guard(this);
  const uint32_t header = HeaderOf(datagram);
  // Data without an established connection goes to the running attempt, which may cache it until
  // the handshake is done. With no attempt it is answered by a reset, unless the packet is marked
  // as sent before the handshake, in which case it is dropped. The reset also reports an
  // established error to the delegate.
  if ((header & DataPacket::kDataPacketBit) != 0) {
    if (dangling_connection_ != nullptr) {
      dangling_connection_->ProcessDataPacket(network, local, remote, datagram);
    } else if ((header & DataPacket::kBeforeHandshakeBit) == 0) {
      SendResetPacket(network, local, remote, ParseConnectionKey(datagram, remote), nullptr);
    }
    return;
  }
  InitialPacket packet;
  if (!packet.SerializeFrom(datagram) || packet.client_value() != 0 || packet.flags() > kMaxInitialPacketFlags) return;
  // The order matters: a running attempt comes first, then whatever the processor slot holds,
  // either a zero-RTT attempt still at work or the processor used after one RTT. Only with both
  // empty may a packet start a new attempt.
  if (dangling_connection_ != nullptr) {
    dangling_connection_->ProcessInitialPacket(network, local, remote, packet);
  } else if (initial_packet_processor_ != nullptr) {
    initial_packet_processor_->ProcessInitialPacket(network, local, remote, packet);
  } else if ((packet.flags() & InitialPacket::kRst) != 0) {
    // A reset with no attempt to end: it must not start one that would report the reset as its
    // own failure.
    KVT_LOG_LIMITED(logging::kInfo) << "[remote:" << remote << "] reset without an attempt, ignore";
  } else {
    ProcessClientHello(local, remote, packet);
  }
}

void SingleConnectionBuilder::OnPacketSent(NetworkInterface* /*network*/, const NetworkAddress& /*local*/,
                                           const NetworkAddress& /*remote*/, const memory::MemSliceSpan& /*datagram*/) {
  if (connection_ != nullptr) connection_->OnPacketSent();
}

void SingleConnectionBuilder::UpdateRoutingTypeOnPacketReceived(uint32_t header) {
  // Routing by address is left as it is, whatever the header says. From kByConnectionId, a header
  // with the routing bit moves to kByConnectionIdAndAddress and tells the delegate once; the next
  // such header changes nothing and makes no call.
  if (routing_type_ == kByAddress) return;
  const RoutingType wanted =
      (header & DataPacket::kRoutingTypeBit) != 0 ? kByConnectionIdAndAddress : kByConnectionId;
  if (wanted == routing_type_) return;
  const RoutingType old_type = routing_type_;
  // Set before the delegate is told, so a call back into the builder sees the new type.
  routing_type_ = wanted;
  if (delegate_ != nullptr) delegate_->OnRoutingTypeChanged(this, old_type, wanted);
}

bool SingleConnectionBuilder::ProcessEstablishedPacket(const NetworkAddress& local, const NetworkAddress& remote,
                                                       const memory::MemSlice& datagram, bool update_routing) {
  if (connection_ == nullptr) return false;
  DestructorGuard guard(this);
  // The routing bit is taken from a datagram only once the connection accepted it: anyone who read
  // the connection id could otherwise change how the acceptor finds the peer's datagrams.
  const uint32_t header = HeaderOf(datagram);
  const bool accepted = connection_->OnPacketReceived(local, remote, datagram);
  // Handling the datagram may have closed the connection and ended this builder; the guard keeps
  // the memory valid, but the delegate must not hear of a routing change any more.
  if (accepted && update_routing && !destroy_pending()) UpdateRoutingTypeOnPacketReceived(header);
  return accepted;
}

void SingleConnectionBuilder::SendResetPacket(NetworkInterface* network, const NetworkAddress& local,
                                              const NetworkAddress& remote, const ConnectionKey& key,
                                              const InitialPacket* packet) {
  DestructorGuard guard(this);
  // The reset repeats the client value and packet number of the packet it answers and carries the
  // ack flag, which is what lets the peer tell that it answers its own packet. Without a packet
  // both numbers are 0 and there is no ack flag.
  InitialPacket reset(0, packet != nullptr ? packet->client_value() : 0,
                      packet != nullptr ? packet->packet_number() : 0);
  reset.set_rst();
  if (packet != nullptr) reset.set_ack();
  if (!key.is_address()) reset.set_connection_id(key.connection_id());
  memory::MemSlice bytes;
  if (network != nullptr && reset.SerializeTo(&bytes)) {
    network->SendBuffer(local, remote, memory::MemSliceSpan(bytes));
  }
  // Reported even when nothing could be sent. The delegate may drop the builder in reply, so
  // callers treat the connection as ended and return soon after.
  if (delegate_ != nullptr) delegate_->OnEstablishedError(this, remote, ErrorEventType::kInvalidHandshake);
}

void SingleConnectionBuilder::MaybeGenerateTraceId(const NetworkAddress& remote) {
  if (helper_->tracer() == nullptr) return;
  // The random suffix tells apart connections to the same address.
  trace_id_ = remote.ToDebugString() + "_" + std::to_string(helper_->platform()->GetRandom()->RandUint32());
}

void SingleConnectionBuilder::OnHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, HandshakeType type,
                                                  const Connection::InitialInfo& info,
                                                  std::vector<memory::MemSlice> cached_datagrams,
                                                  const KvtConfig& received_config,
                                                  std::vector<uint8_t> /*sent_early_data*/,
                                                  std::vector<uint8_t> received_early_data,
                                                  const InitialPacket& own_packet, const InitialPacket& peer_packet,
                                                  std::shared_ptr<CrypterPair> crypters, uint64_t context) {
  DestructorGuard guard(this);
  // The peer's options are limited before either branch applies them, since SetFromConfig comes on
  // top of the config this side has given the connection.
  const KvtConfig peer_config = HeldToOwnConfig(received_config, helper_->config());
  if (connection_ != nullptr && handshake_type_ == HandshakeType::kZeroRtt) {
    // The one-RTT handshake completes the connection made at zero RTT.
    handshake_type_ = type;
    connection_->SetFromConfig(peer_config);
    if (delegate_ != nullptr) delegate_->OnOneRttHandshakeFinished(this);
    // The delegate call may have dropped the connection, so it is tested again before use.
    if (connection_ == nullptr) return;
    if (connection_->OnOneRttHandshakeFinished(info, std::move(writer), std::move(crypters))) {
      // The old processor is the zero-RTT attempt, most likely the caller of this method, and
      // |peer_packet| may belong to it. It is held in |finished| until the cached datagrams have
      // been replayed, and released only then.
      ProcessorPtr finished = std::move(initial_packet_processor_);
      initial_packet_processor_.reset(new PostOneRttInitialPacketProcessor(own_packet, peer_packet, this, delegate_));
      ProcessCachedDataPackets(connection_.get(), cached_datagrams, peer_packet);
      finished.reset();
    } else if (delegate_ != nullptr) {
      delegate_->OnEstablishedError(this, connection_->remote(), ErrorEventType::kErrorInZeroRttHandshake);
    }
    return;
  }
  Connection::InitialInfo connection_info = info;
  const KvtConfig::BuilderConfig* builder = builder_config();
  connection_info.enable_connection_stats =
      builder == nullptr || builder->enable_connection_stats.value_or(true);
  // Reads the remote address from |writer|, so it has to run before the writer is moved into
  // Create.
  MaybeGenerateTraceId(writer->remote());
  connection_info.trace_id = trace_id_;
  Connection* connection = Connection::Create(helper_->platform(), connection_info, std::move(writer),
                                              std::move(crypters), nullptr, nullptr, helper_->tracer(),
                                              &helper_->config());
  connection->SetFromConfig(peer_config);
  connection->SetContext(context);
  connection_.reset(connection);
  if (type == HandshakeType::kOneRtt) {
    // From here late handshake packets are judged against the two final packets of this handshake,
    // which is why both are passed on.
    initial_packet_processor_.reset(new PostOneRttInitialPacketProcessor(own_packet, peer_packet, this, delegate_));
    connection->RegisterEventVisitor(this);
    handshake_type_ = HandshakeType::kOneRtt;
    if (delegate_ != nullptr) delegate_->OnOneRttHandshakeFinished(this);
  } else {
    handshake_type_ = HandshakeType::kZeroRtt;
    // The attempt still has its one-RTT half to do. Moving it to the processor slot lets
    // OnPacketReceivedInternal keep handing it handshake packets, and OnHandshakeFinished then
    // comes a second time and takes the first branch.
    if (dangling_connection_ != nullptr) {
      dangling_connection_->RegisterDelegate(this);
      initial_packet_processor_.reset(dangling_connection_.release());
    }
    connection->RegisterEventVisitor(this);
  }
  // The delegate may have dropped or replaced the connection during the call above; |connection|
  // may then no longer be valid, so it is only compared, not used.
  if (connection_.get() != connection) return;
  // The upper layer's hold; the builder keeps its own.
  connection->AddRef();
  if (delegate_ != nullptr) {
    delegate_->OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter>(connection),
                                    received_early_data);
  } else {
    // With nobody to take it, the hold just added is given back at once, or the connection would
    // never be released.
    connection->DestroyFromUpper();
  }
  // Replayed only after the delegate has the connection, so that the receiver is in place when the
  // data arrives. Taking it may also have closed it, hence the comparison.
  if (connection_.get() == connection) ProcessCachedDataPackets(connection, cached_datagrams, peer_packet);
  // Comes last because the two packets used above may belong to the attempt. After zero RTT the
  // slot is already empty.
  if (dangling_connection_ != nullptr) ResetDanglingConnection(nullptr);
}

void SingleConnectionBuilder::ProcessCachedDataPackets(Connection* connection,
                                                       const std::vector<memory::MemSlice>& datagrams,
                                                       const InitialPacket& peer_packet) {
  if (datagrams.empty()) return;
  // Cached datagrams come without addresses, so they are replayed as if received on path 0, or on
  // the connection's own addresses when that path is missing.
  const auto zero = connection->paths().find(0);
  const NetworkAddress local = zero != connection->paths().end() ? zero->second->local() : connection->local();
  const NetworkAddress remote = zero != connection->paths().end() ? zero->second->remote() : connection->remote();
  for (const memory::MemSlice& datagram : datagrams) {
    // Checked before every datagram, as the one before it may have ended the builder or the
    // connection.
    if (destroy_pending() || connection_.get() != connection) return;
    if (!ProcessEstablishedPacket(local, remote, datagram, /*update_routing=*/false)) {
      KVT_LOG(logging::kWarning) << "parse data packet fail, response reset";
      // The first datagram refused ends the replay: the reset tells the delegate that the
      // connection failed, so the rest have no receiver.
      SendResetPacket(helper_->network().get(), local, remote, ParseConnectionKey(datagram, remote), &peer_packet);
      return;
    }
  }
}

void SingleConnectionBuilder::OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& remote,
                                               ErrorEventType event) {
  DestructorGuard guard(this);
  if (delegate_ == nullptr) return;
  // A zero-RTT attempt can fail after its connection was handed out; that is an error of an
  // established connection. Before that, the attempt itself is passed on, so that the delegate can
  // still read its context.
  if (connection_ != nullptr) {
    delegate_->OnEstablishedError(this, remote, event);
  } else {
    delegate_->OnHandshakeError(connection, remote, event);
  }
}

void SingleConnectionBuilder::OnClientReconnect(NetworkInterface* network, const NetworkAddress& local,
                                                const NetworkAddress& remote, const InitialPacket& packet) {
  DestructorGuard guard(this);
  if (delegate_ != nullptr) delegate_->OnClientReconnect(this, network, local, remote, packet);
}

void SingleConnectionBuilder::OnSimultaneousOpen(PacketNumber peer_syn) {
  if (connection_ != nullptr) connection_->OnSimultaneousOpen(peer_syn);
}

void SingleConnectionBuilder::OnStartTimeWait(Connection* /*connection*/) {
  DestructorGuard guard(this);
  // A connection that finished one RTT keeps its builder until OnConnectionClosed; one still at
  // zero RTT is reported as closed already at this point. OnStartLastAck follows the same rule.
  if (handshake_type_ == HandshakeType::kOneRtt) return;
  if (delegate_ != nullptr) delegate_->OnConnectionClosed(this);
}

void SingleConnectionBuilder::OnStartLastAck(Connection* /*connection*/) {
  DestructorGuard guard(this);
  if (handshake_type_ == HandshakeType::kOneRtt) return;
  if (delegate_ != nullptr) delegate_->OnConnectionClosed(this);
}

void SingleConnectionBuilder::OnConnectionClosed(Connection* /*connection*/) {
  DestructorGuard guard(this);
  if (delegate_ != nullptr) delegate_->OnConnectionClosed(this);
}

void SingleConnectionBuilder::OnPathAccepted(Connection* /*connection*/, const NetworkAddress& remote) {
  if (delegate_ != nullptr) delegate_->OnPathAccepted(this, remote);
}

void SingleConnectionBuilder::OnPathClosed(Connection* /*connection*/, const NetworkAddress& remote) {
  if (delegate_ != nullptr) delegate_->OnPathClosed(this, remote);
}

void SingleConnectionBuilder::OnRemoteAddressChanged(Connection* /*connection*/, const NetworkAddress& old_address,
                                                     const NetworkAddress& new_address) {
  if (delegate_ != nullptr) delegate_->OnRemoteAddressChanged(this, old_address, new_address);
}

// Returns true when the connection goes on and false when it was reported as failed, reset or
// replaced. After a call that leads to false, nothing of this object may be touched, since the
// delegate may have dropped the builder and this processor with it.
bool SingleConnectionBuilder::PostOneRttInitialPacketProcessor::ProcessInitialPacket(NetworkInterface* network,
                                                                                   const NetworkAddress& local,
                                                                                   const NetworkAddress& remote,
                                                                                   const InitialPacket& packet) {
  // A reset, a new syn or a stray handshake packet ends or replaces the connection, and a repeat
  // of the peer's hello is answered: only for its peer. Another host's is dropped unanswered.
  if (builder_->IsForeignAddress(remote)) {
    KVT_LOG_LIMITED(logging::kWarning) << "[remote:" << remote
                                       << "] initial pkt from a host that is not the peer, ignore";
    return true;
  }
  // The peer's source address proves nothing: a reset or a stray packet ends the connection only
  // when it acknowledges this side's last handshake packet, whose number only the peer has seen.
  // A peer that lost its state and answers with a bare reset is left to the check for a silent
  // peer.
  const bool answers_own = dangling::AcknowledgesLastSent(own_packet_, packet);
  if ((packet.flags() & InitialPacket::kRst) != 0) {
    if (!answers_own) {
      KVT_LOG_LIMITED(logging::kWarning) << "[remote:" << remote << "] reset " << packet
                                         << " not answering the last response " << own_packet_ << ", ignore";
      return true;
    }
    if (builder_->delegate_ != nullptr) {
      builder_->delegate_->OnEstablishedError(builder_, remote, ErrorEventType::kResetByPeer);
    }
    return false;
  }
  const uint32_t piece = PieceIdOf(packet);
  const uint32_t peer_piece = PieceIdOf(peer_packet_);
  // A repeat must agree in the ack flag, the acknowledged number and the hello's number. The last
  // is compared through FirstPieceNumber with the piece id, because a hello may come in pieces
  // whose packet numbers differ.
  const bool same_ack = (packet.flags() & InitialPacket::kAck) == (peer_packet_.flags() & InitialPacket::kAck) &&
                        packet.ack_packet_number() == peer_packet_.ack_packet_number();
  const bool same_hello = dangling::FirstPieceNumber(packet.packet_number(), piece) ==
                          dangling::FirstPieceNumber(peer_packet_.packet_number(), peer_piece);
  if (same_hello && same_ack) {
    // Only a repeat that carries this tag gets the last response again, unchanged; a plain
    // duplicate costs no answer.
    if (packet.get_tag(kREXF, static_cast<std::string_view*>(nullptr))) {
      KVT_LOG(logging::kInfo) << "peer request rexfer last response";
      memory::MemSlice bytes;
      if (network != nullptr && own_packet_.SerializeTo(&bytes)) {
        network->SendBuffer(local, remote, memory::MemSliceSpan(bytes));
      }
    } else {
      KVT_LOG(logging::kInfo) << "duplicate last response, ignore";
    }
    return true;
  }
  // A packet with both syn and ack gives both bits under the mask and is no new attempt; only a
  // bare syn is.
  const bool syn_only = (packet.flags() & (InitialPacket::kSyn | InitialPacket::kAck)) == InitialPacket::kSyn;
  if (syn_only) {
    if (packet.packet_number() == peer_packet_.packet_number()) {
      KVT_LOG(logging::kInfo) << "dupliacate syn " << packet << " from established connection, ignore";
      return true;
    }
    KVT_LOG(logging::kInfo) << "new syn " << packet << " from established connection, start reconnection";
    // |packet| is a new hello, so it goes on to the delegate, which can start over with it instead
    // of making the peer send it again.
    builder_->OnClientReconnect(network, local, remote, packet);
    return false;
  }
  if (!answers_own) {
    KVT_LOG_LIMITED(logging::kWarning) << "[remote:" << remote << "] initial pkt " << packet
                                       << " from established connection not answering the last response "
                                       << own_packet_ << ", ignore";
    return true;
  }
  KVT_LOG(logging::kInfo) << "initial pkt from established connection, response rst, " << "remote last response: "
                          << peer_packet_ << ", piece id " << piece << ", remote piece id " << peer_piece;
  // What is left acknowledges this side's last packet but is neither a repeat nor a syn, so the
  // two sides disagree on the handshake. SendResetPacket tells the peer and also reports the error
  // to the delegate.
  builder_->SendResetPacket(network, local, remote, ParseConnectionKey(packet, remote), &packet);
  return false;
}

}  // namespace quaro::kvt
