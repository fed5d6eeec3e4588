/*
 * Runs the kvt protocol over UDP sockets behind the general transport interface. A connect call
 * builds a KvtNetwork and a session builder; once the sockets are connected the network calls
 * back, the handshake starts, and the accepted session is reported to the observer. Outgoing bytes
 * go to session streams, while incoming stream data passes through one reassembler per stream
 * before it reaches the observer. The observer may destroy or reset the transport from inside a
 * callback, so the callbacks that reach it hold a DestroyGuard and look up their state again if
 * they go on.
 */
#include "kvt/transport/kvt_transport.h"

#include <utility>

#include <algorithm>
#include <limits>

#include "kvt/base/kvt_config.h"
#include "kvt/crypto/cert_holder.h"
#include "transport/base/clock.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"
#include "transport/network/socket_address.h"
#include "transport/transport/network_transport_factory.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::transport {

// ---- KvtClock ----

time::Time KvtClock::Now() const {
  // The value is in microseconds but moves in millisecond steps: tick 1234 gives 1,234,000.
  return time::Time::FromMicroseconds(static_cast<int64_t>(commons::TickInMilliSeconds()) * 1000);
}

// ---- KvtAlarm ----

KvtAlarm::KvtAlarm(std::shared_ptr<TransportDelegateInterface> delegate, base::Alarm::Visitor* visitor)
    : base::Alarm(visitor), delegate_(std::move(delegate)) {}

KvtAlarm::~KvtAlarm() = default;

void KvtAlarm::SetImpl() {
  // The platform timer takes a relative delay, so the absolute deadline is compared with the same
  // tick KvtClock reads; a deadline already past gives a delay of 0.
  const int64_t deadline_ms = deadline().ToMicroseconds() / 1000;
  const int64_t now_ms = static_cast<int64_t>(commons::TickInMilliSeconds());
  const int64_t ahead = deadline_ms > now_ms ? deadline_ms - now_ms : 0;
  // The platform timer counts 32 bits of milliseconds (about 49.7 days): a deadline further out
  // waits the longest it can and is armed again from there.
  constexpr int64_t kLongestDelay = std::numeric_limits<uint32_t>::max();
  // A deadline 60 days out is 5,184,000,000 ms ahead: the timer waits 4,294,967,295 ms, and
  // onTimer then arms it for the remaining 889,032,705 ms.
  cut_short_ = ahead > kLongestDelay;
  const uint32_t delay = static_cast<uint32_t>(std::min(ahead, kLongestDelay));
  // Cancelling only stops the timer, so the same object serves each later arming.
  if (timer_) {
    timer_->UpdateInterval(delay);
    return;
  }
  timer_ = delegate_->CreateTimer([this] { onTimer(); }, delay, true);
}

void KvtAlarm::CancelImpl() {
  if (timer_) timer_->Stop();
}

void KvtAlarm::onTimer() {
  // This wake-up came before the real deadline: SetImpl measures what is left and clears the flag
  // once the rest fits.
  if (cut_short_ && IsSet()) {
    SetImpl();
    return;
  }
  // Stopped before firing, because the callback may set this alarm again and a later stop would
  // undo that.
  if (timer_) timer_->Stop();
  // Last: the callback may destroy this alarm's owner, and the alarm with it.
  Fire();
}

// ---- KvtTimer ----

void KvtTimer::UpdateInternal(uint32_t period_ms, std::function<void()> callback) {
  // The new handle replaces the old one, so this object holds one timer at a time.
  timer_ = delegate_->CreateTimer(std::move(callback), period_ms, true);
}

// ---- KvtPlatform ----

KvtPlatform::KvtPlatform(std::shared_ptr<TransportDelegateInterface> delegate)
    : delegate_(std::move(delegate)), random_(kvt::Random::Create()) {}

std::unique_ptr<base::Alarm> KvtPlatform::CreateAlarm(base::Alarm::Visitor* visitor) {
  return std::make_unique<KvtAlarm>(delegate_, visitor);
}

std::unique_ptr<base::Timer> KvtPlatform::CreateTimer() { return std::make_unique<KvtTimer>(delegate_); }

// A missing delegate counts as crypto not being ready.
bool KvtPlatform::IsCryptoReady() const { return delegate_ && delegate_->IsCryptoEnabled(); }

// ---- KvtNetwork ----

std::string KvtNetwork::KeyOf(const commons::ip::sockaddr_t& local, const commons::ip::sockaddr_t& remote) {
  // Sockets are stored under this text and looked up with it on errors and directed sends, so both
  // ends must be given in the same order everywhere.
  return commons::ip::to_string(local) + "+" + commons::ip::to_string(remote);
}

std::shared_ptr<KvtNetwork> KvtNetwork::Create(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor,
                                               std::vector<AddressTriple> triples, bool direct, bool share_link) {
  std::shared_ptr<KvtNetwork> network(new KvtNetwork(helper, visitor, std::move(triples)));
  // One address that fails does not fail the network; null is returned only when no transport is
  // left.
  if (!network->CreateNetwork(direct, share_link)) return nullptr;
  return network;
}

KvtNetwork::KvtNetwork(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor, std::vector<AddressTriple> triples)
    : helper_(helper), visitor_(visitor), triples_(std::move(triples)) {}

KvtNetwork::~KvtNetwork() {
  // The timer's callback holds a bare pointer to this object, so the timer goes first.
  deferred_error_timer_.reset();
  transports_.clear();
}

bool KvtNetwork::CreateNetwork(bool direct, bool share_link) {
  if (helper_ == nullptr || visitor_ == nullptr) return false;
  primary_key_.clear();
  for (const auto& [local, remote, type] : triples_) {
    // Two triples with the same address pair share a key, and the later one replaces the earlier
    // transport.
    const std::string key = KeyOf(local, remote);
    NetworkTransportPtr transport(helper_->CreateUdpTransport(this, direct, nullptr, share_link));
    if (!transport) {
      transports_.erase(key);
      continue;
    }
    INetworkTransport* raw = transport.get();
    transports_[key] = std::move(transport);
    // The first transport made becomes the primary; a replacement is taken from the front of the
    // map instead, which is in key order rather than triple order for a sorted map.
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
  // Reported once for the whole network: with two sockets, the first callback stops in the loop
  // below at the unconnected one, and the second gets through. The result is read from the
  // transports themselves, not from the argument.
  if (connected_) return;
  for (const auto& [key, transport] : transports_) {
    if (!transport->IsConnected()) return;
  }
  if (transports_.empty()) return;
  connected_ = true;
  visitor_->OnConnect(true);
}

void KvtNetwork::OnError(INetworkTransport* transport, TransportErrorType /*error*/) {
  const std::string key = KeyOf(transport->LocalAddress(), transport->RemoteAddress());
  const auto found = transports_.find(key);
  // The key alone is not enough, since another transport may have taken it over; only the very
  // object that failed is removed.
  if (found == transports_.end() || found->second.get() != transport) return;
  // The map owns the transport, so the pointer passed in must not be used after this line.
  transports_.erase(found);
  if (key == primary_key_) primary_key_ = transports_.empty() ? std::string() : transports_.begin()->first;
  // The loss of one socket among several stays silent; the owner hears only when the last is gone,
  // and a pending timer is not made twice.
  if (transports_.empty() && !deferred_error_timer_) {
    // Reported from a zero-delay timer so that the owner's reaction stays out of the failing
    // transport's own callback.
    deferred_error_timer_ = helper_->GetIoDelegate()->CreateTimer([this] { OnDeferredError(); }, 0, true);
  }
}

void KvtNetwork::OnDeferredError() {
  // The timer is dropped before the visitor is called, and that call comes last, because the
  // visitor may release this network.
  deferred_error_timer_.reset();
  visitor_->OnSocketError();
}

int KvtNetwork::OnData(INetworkTransport* transport, const char* data, size_t length) {
  // With no receiver the datagram is dropped but still counted as consumed, the same result the
  // socket gets for a delivered one.
  if (callback_ == nullptr) return static_cast<int>(length);
  const kvt::NetworkAddress local{network::GeneralSocketAddress(transport->LocalAddress())};
  const kvt::NetworkAddress remote{network::GeneralSocketAddress(transport->RemoteAddress())};
  // A memory block cannot borrow the socket's buffer, so the datagram is copied once here.
  const memory::MemSliceSpan span(data, length);
  callback_->OnPacketReceived(this, local, remote, span);
  return static_cast<int>(length);
}

bool KvtNetwork::SendOn(INetworkTransport* transport, const std::vector<uint8_t>& bytes) {
  // The transport's 0 means success, which is turned into true here.
  return transport->SendBuffer(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == 0;
}

bool KvtNetwork::SendBuffer(const kvt::NetworkAddress& from, const kvt::NetworkAddress& to,
                            const memory::MemSliceSpan& datagram) {
  // The caller named the exact path, so there is no fallback to another socket when that one is
  // absent or not connected.
  const auto found = transports_.find(KeyOf(from.socket_address().address(), to.socket_address().address()));
  if (found == transports_.end() || !found->second->IsConnected()) return false;
  return SendOn(found->second.get(), datagram.ToRawBuffer());
}

bool KvtNetwork::SendBuffer(const kvt::NetworkAddress& /*to*/, const memory::MemSliceSpan& datagram) {
  if (transports_.empty()) return false;
  // Flattened once, so that each attempt below sends the same bytes.
  const std::vector<uint8_t> bytes = datagram.ToRawBuffer();
  const auto primary = transports_.find(primary_key_);
  // The primary goes first and its own result decides; the connected others are tried in turn
  // until one takes the datagram, so it leaves on one socket at most.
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

namespace quaro::transport {

namespace {

// A kvt transport with a copy of the configuration's kvt options, or the client defaults.
INetworkTransport* MakeKvtClient(INetworkTransportObserver* observer, const NetworkTransportConfiguration& config) {
  kvt::KvtConfig options;
  if (config.kvt_config != nullptr) {
    // A copy, because EstablishConnection later overwrites the crypto part of the options.
    options = *config.kvt_config;
  } else {
    // These values apply only when the caller gave no options at all; they are not merged into
    // given ones.
    options.max_packet_size = 1280;
    options.mtu_discover_target = 1450;
    options.initial_bandwidth_estimation = kvt::Bandwidth::Zero();
    options.enable_connection_migration = true;
  }
  return new KvtTransport(observer, config.delegate, config.registry, config.direct, config.share_link, config.crypto,
                          std::move(options));
}

// Loads the process's kvt certificate holder from the platform's cache and has every change of
// the holder stored there. The holder outlives any delegate: a change after the delegate has gone
// is not stored.
void BindKvtCertCache(const std::shared_ptr<TransportDelegateInterface>& delegate) {
  kvt::CertHolder* holder = kvt::CertHolder::SharedInstance();
  if (holder == nullptr || delegate == nullptr) return;
  const std::string cached = delegate->GetCachedKvtCerts();
  // The cached blob is loaded before the callback below is installed, so loading it does not pass
  // through that callback.
  if (!cached.empty()) holder->LoadCachedCerts(cached);
  holder->SetCallbackFunction([weak = std::weak_ptr<TransportDelegateInterface>(delegate)](std::vector<uint8_t> blob) {
    if (auto alive = weak.lock()) alive->SetCachedKvtCerts(std::string(blob.begin(), blob.end()));
  });
}

}  // namespace

void RegisterKvtTransport() {
  NetworkTransportFactory::RegisterClientTransport(NetworkTransportFactory::kKvtClientType, MakeKvtClient);
  NetworkTransportHelper::RegisterCertCacheBinder(BindKvtCertCache);
}

// ---- KvtSessionBuilderFactory ----

kvt::SessionBuilderInterface* KvtSessionBuilderFactory::Create(std::shared_ptr<TransportDelegateInterface> delegate,
                                                                std::shared_ptr<kvt::NetworkInterface> network,
                                                                kvt::StreamFactoryInterface* factory,
                                                                kvt::SessionBuilderCallback* callback,
                                                                const kvt::KvtConfig* config,
                                                                kvt::ZeroRttHandshakeHelper* zero_rtt_helper) {
  // The certificate holder passed below is the process-wide one, so sessions of different
  // transports share it.
  auto platform = std::make_shared<KvtPlatform>(std::move(delegate));
  return kvt::SessionBuilderInterface::Create(std::move(platform), std::move(network), factory, callback, config,
                                              nullptr, kvt::CertHolder::SharedInstance(), zero_rtt_helper, nullptr,
                                              kvt::SessionBuilderInterface::kOutgoingConnections);
}

// ---- KvtTransport ----

KvtTransport::KvtTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
                           INetworkTransportHelper* helper, bool direct, bool share_link, CryptoConfig crypto,
                           kvt::KvtConfig&& config)
    : observer_(observer),
      delegate_(std::move(delegate)),
      helper_(helper),
      direct_(direct),
      share_link_(share_link),
      crypto_(std::move(crypto)),
      config_(std::move(config)) {}

KvtTransport::~KvtTransport() {
  // The session goes before the builder, and the reassemblers last, so that a stream closing along
  // with its session still finds a live map.
  session_.reset();
  builder_.reset();
  reassemblers_.clear();
}

void KvtTransport::Destroy() {
  // With no guarded callback on the stack the object can go at once. Otherwise the callback still
  // uses members after the observer returns, so the delete is only marked as pending and the
  // observer is cleared so that it hears nothing more.
  if (guard_count_ == 0) {
    delete this;
    return;
  }
  destroy_pending_ = true;
  observer_ = nullptr;
}

bool KvtTransport::Connect(const sockaddr_t& remote, const sockaddr_t& local) {
  remote_ = remote;
  local_ = local;
  use_early_data_ = false;
  return EstablishConnection();
}

bool KvtTransport::Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) {
  remote_ = remote;
  // Kept until OnConnect moves it into the connect parameters, since the handshake starts only
  // after the sockets are up.
  early_data_ = early_data;
  use_early_data_ = true;
  return EstablishConnection();
}

void KvtTransport::ResetConnection() {
  session_.reset();
  builder_.reset();
  reassemblers_.clear();
  // This counter is the sum of the held bytes of the map's entries, so it returns to zero whenever
  // the map is cleared.
  partial_frame_bytes_ = 0;
  socket_fd_ = -1;
  main_stream_ = nullptr;
  main_stream_id_ = 0;
  other_streams_.clear();
}

bool KvtTransport::AuthenticatesServer() const {
  // Both are needed: a name without encryption proves nothing, and encryption without a name
  // leaves nothing to check.
  return crypto_.enable_crypto && !crypto_.ServerName().empty();
}

bool KvtTransport::EstablishConnection() {
  // Comes first, so even an attempt refused further down ends the previous connection.
  ResetConnection();
  if (crypto_.enable_crypto) {
    // Present with every field unset: crypto with its default settings.
    config_.crypto_config = kvt::KvtConfig::CryptoConfig();
  } else {
    config_.crypto_config.reset();
  }
  if (!AuthenticatesServer() && !crypto_.allow_unauthenticated_server) {
    // Without encryption and a name to check, any server (or anyone on the path) could answer.
    if (delegate_) {
      delegate_->GetLogger()->Write(kLogWarning,
                                    "[KVT] refusing a server that cannot be authenticated, crypto: %d, name: %s",
                                    crypto_.enable_crypto ? 1 : 0, crypto_.ServerName().c_str());
    }
    return false;
  }
  // A single path with an empty local address; its type of -1 keeps CreateNetwork from marking it
  // as cellular.
  std::vector<KvtNetwork::AddressTriple> triples{{sockaddr_t{}, remote_, -1}};
  std::shared_ptr<KvtNetwork> network = KvtNetwork::Create(helper_, this, std::move(triples), direct_, share_link_);
  if (!network) return false;
  socket_fd_ = network->SocketFd();
  builder_.reset(KvtSessionBuilderFactory::Create(delegate_, network, &stream_factory_, this, &config_, nullptr));
  if (!builder_) {
    socket_fd_ = -1;
    return false;
  }
  // A borrowed pointer: the local shared pointer ends with this function, and the copy handed to
  // the builder keeps the network alive.
  network_ = network.get();
  return true;
}

void KvtTransport::OnConnect(bool ok) {
  if (!ok || !builder_) return;
  kvt::SessionBuilderInterface::ConnectParams params;
  params.early_data = std::move(early_data_);
  // A moved-from vector has no specified content, so it is emptied explicitly before any later
  // attempt.
  early_data_.clear();
  // The server always proves its name, unless a test allowed an unauthenticated server; the
  // certificate check cannot be ignored here.
  const bool demand_proof = crypto_.allow_unauthenticated_server
                                ? delegate_ && delegate_->IsCryptoEnabled() && crypto_.enable_crypto &&
                                      !crypto_.ignore_certificate
                                : true;
  // When no proof is demanded, the name and the alternative names stay unset in the parameters.
  // That takes allow_unauthenticated_server plus one more condition, such as ignore_certificate;
  // ignore_certificate alone changes nothing.
  if (demand_proof) {
    params.hostname = crypto_.ServerName();
    params.verify_names = crypto_.alt_verify_domains;
  }
  if (!builder_->Connect(kvt::NetworkAddress(network::GeneralSocketAddress(remote_)), std::move(params))) {
    // The attempt could not start (no crypto on this platform, for one): say so rather than wait.
    DestroyGuard guard(this);
    if (observer_ != nullptr) observer_->OnConnect(this, false);
  }
}

void KvtTransport::OnSocketError() {
  DestroyGuard guard(this);
  if (observer_ != nullptr) observer_->OnError(this, kKvtTransportError);
}

void KvtTransport::OnSessionAccepted(kvt::SessionPtr session, const std::vector<uint8_t>& /*early_data*/) {
  if (!session) return;
  DestroyGuard guard(this);
  // The earlier session's streams are unhooked as it goes: their partial frames can never be
  // completed.
  reassemblers_.clear();
  partial_frame_bytes_ = 0;
  // Assigning destroys the earlier session, which is why the reassembly state was cleared above.
  session_ = std::move(session);
  // These pointers belong to the earlier session's streams; clearing them makes the next
  // SendBuffer open a stream on the new one.
  main_stream_ = nullptr;
  main_stream_id_ = 0;
  other_streams_.clear();
  // Registered before the observer is told, since the observer may start using the session from
  // inside its callback.
  session_->RegisterVisitor(this);
  if (observer_ != nullptr) observer_->OnConnect(this, true);
}

void KvtTransport::OnHandshakeError(const kvt::NetworkAddress& /*remote*/, kvt::ErrorEventType event) {
  DestroyGuard guard(this);
  // Set before the observer is called, so that it can already read the reason; other handshake
  // errors leave the code alone.
  if (event == kvt::ErrorEventType::kInvalidProofDemand) cert_verify_code_ = kKvtCertError;
  if (observer_ != nullptr) observer_->OnConnect(this, false);
}

int KvtTransport::WriteTo(kvt::StreamInterface* stream, const char* data, size_t length) {
  // Checked before anything is allocated, so an oversized message costs no memory.
  if (length > kMaxBufferBytes) return static_cast<int>(kvt::WriteResult::kMsgTooBig);
  // One slice views at most 4 MiB of its block: a longer buffer goes as several slices of one
  // message, all queued or none.
  memory::MemSliceSpan span;
  // With 4 MiB views, a 9 MiB message within the limit above becomes slices of 4, 4 and 1 MiB. A
  // zero length skips the loop and passes on an empty span.
  for (size_t offset = 0; offset < length; offset += memory::MemSlice::kMaxWholeBlockView) {
    const auto size = static_cast<uint32_t>(std::min<size_t>(length - offset, memory::MemSlice::kMaxWholeBlockView));
    span.EmplaceBack(memory::MemSlice(memory::MemBuf::Create(data + offset, size), size));
  }
  return static_cast<int>(stream->SendStreamData(std::move(span), 0, kStreamPriority, 0).code());
}

int KvtTransport::SendBuffer(const char* data, size_t length) {
  if (!session_) return kNoSession;
  // The pointer alone could be stale, so the session is asked whether it still knows this very
  // stream under the remembered id; if not, a new one is opened.
  if (main_stream_ == nullptr || session_->GetStream(main_stream_id_) != main_stream_) {
    main_stream_ = session_->CreateOutgoingStream(kStreamType, {}, 0);
    main_stream_id_ = main_stream_ != nullptr ? main_stream_->stream_id() : 0;
  }
  if (main_stream_ == nullptr) return 4;
  return WriteTo(main_stream_, data, length);
}

int KvtTransport::SendMessage(const commons::packet& packet) {
  // The packer is reused from message to message; without the reset the previous packet's bytes
  // would go out again.
  packer_.Reset();
  packet.pack(packer_);
  return SendBuffer(reinterpret_cast<const char*>(packer_.data()), packer_.length());
}

int KvtTransport::SendMessageWithNewStream(const commons::packet& packet) {
  if (!session_) return kNoSession;
  kvt::StreamInterface* stream = session_->CreateOutgoingStream(kStreamType, {}, 0);
  if (stream == nullptr) return 4;
  // Each call opens a stream of its own, remembered here until OnOutgoingStreamClosed removes it,
  // and leaves the main stream as it is.
  other_streams_.insert(stream);
  packer_.Reset();
  packet.pack(packer_);
  return WriteTo(stream, reinterpret_cast<const char*>(packer_.data()), packer_.length());
}

void KvtTransport::OnIncomingStreamCreated(kvt::StreamInterface* stream) {
  // A new stream starts with an empty reassembler, even at the address of one that went away.
  DropReassembler(stream);
  ReassemblerOf(stream);
  kvt::IncomingStreamVisitor visitor;
  // The handler returns true on every path, so no data is left waiting in the stream, even when it
  // is discarded.
  visitor.on_data = [this, stream](const memory::MemSlice& data) { return OnReliableFrameReceived(stream, data); };
  stream->RegisterIncomingStreamVisitor(std::move(visitor), kvt::StreamInterface::TriggerMode::kLevelTriggered);
}

KvtTransport::Reassembly& KvtTransport::ReassemblerOf(kvt::StreamInterface* stream) {
  Reassembly& entry = reassemblers_[stream];
  // A cut entry has no buffer on purpose: making a new one would resume slicing in the middle of a
  // frame, so it stays without until the stream closes.
  if (!entry.buffer && !entry.cut) {
    entry.buffer = std::make_shared<commons::stream_buffer>(
        [this](const char* data, size_t length) -> int {
          // Without an observer the frame counts as consumed, so the slicer can go on.
          if (observer_ == nullptr) return static_cast<int>(length);
          return observer_->OnData(this, data, length);
        },
        kMaxReassemblyBytes);
  }
  return entry;
}

void KvtTransport::DropReassembler(kvt::StreamInterface* stream) {
  const auto found = reassemblers_.find(stream);
  if (found == reassemblers_.end()) return;
  // Gives the stream's share back to the common budget before its record is lost; an unknown
  // stream changes nothing.
  partial_frame_bytes_ -= found->second.held;
  reassemblers_.erase(found);
}

bool KvtTransport::OnReliableFrameReceived(kvt::StreamInterface* stream, const memory::MemSlice& data) {
  DestroyGuard guard(this);
  if (data.Buffer() == nullptr || data.Length() == 0) return true;
  Reassembly& entry = ReassemblerOf(stream);
  if (entry.cut) return true;
  // Held here: the observer may reset the connection while the slicer runs.
  const std::shared_ptr<commons::stream_buffer> buffer = entry.buffer;
  const char* bytes = reinterpret_cast<const char*>(data.Buffer()->Data() + data.BeginOffset());
  // This stream's partial frame may take what the other streams' partial frames leave of the
  // budget.
  buffer->set_max_cache_size(kMaxReassemblyBytes - (partial_frame_bytes_ - entry.held));
  // Whole frames reach the observer from inside this call, so afterwards nothing read before it
  // may be relied on except the buffer held above.
  const bool whole = buffer->receive(bytes, data.Length());
  // Looked up afresh, because the earlier reference dangles if the entry was erased. Comparing
  // buffers also catches a new entry made for the same stream address.
  const auto found = reassemblers_.find(stream);
  // The stream closed, or the connection was reset, while the observer ran.
  if (found == reassemblers_.end() || found->second.buffer != buffer) return true;
  Reassembly& after = found->second;
  // The old share is taken out before the new one is added: with 60 in total and 20 held, ending
  // at 5 gives 45. It also leaves the sum right when the stream is cut below.
  partial_frame_bytes_ -= after.held;
  after.held = 0;
  // A false result is not enough to cut the stream; the cache must also have reached its limit.
  if (!whole && buffer->cached() >= buffer->max_cache_size()) {
    // The partial frame did not fit and the bytes past the budget are gone: the stream is dropped
    // until it closes, and what it held goes back to the budget.
    after.cut = true;
    after.buffer.reset();
    return true;
  }
  after.held = buffer->cached();
  partial_frame_bytes_ += after.held;
  return true;
}

void KvtTransport::OnIncomingStreamClosed(kvt::StreamInterface* stream) {
  // Only this stream's partial frame goes; the other streams keep theirs.
  DropReassembler(stream);
}

void KvtTransport::OnOutgoingStreamClosed(kvt::StreamInterface* stream) {
  // Forgetting the main stream lets the next SendBuffer open another in its place.
  if (stream == main_stream_) {
    main_stream_ = nullptr;
    main_stream_id_ = 0;
    return;
  }
  other_streams_.erase(stream);
}

void KvtTransport::OnSessionClosed(kvt::SessionInterface* /*session*/, kvt::Source /*source*/,
                                   kvt::ErrorCode /*code*/, const std::string& /*detail*/) {
  // The session is kept here, as it is still inside its own callback; a reset, the next accepted
  // session or the destructor releases it.
  DestroyGuard guard(this);
  if (observer_ != nullptr) observer_->OnError(this, kKvtTransportError);
}

}  // namespace quaro::transport
