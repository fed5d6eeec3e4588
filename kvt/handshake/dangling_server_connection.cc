/*
 * Answers one client's hello and carries the attempt to an established connection or a reported
 * failure. A first hello may start two independent requests, for a shared key and for a
 * certificate proof; the server hello goes out once neither is outstanding. It is then cached,
 * perhaps in pieces, for retransmission and for checking acknowledgements. The connection is
 * established from the client's response, from early data traffic, or at once for a zero-RTT
 * hello. A failed request clears valid_, which stops the other one from carrying on. Reports to
 * the delegate may destroy the object, so entry points hold a DestructorGuard.
 */
#include "kvt/handshake/dangling_server_connection.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/handshake/crypto_handshake_utils.h"
#include "kvt/handshake/dangling_connection_common.h"
#include "kvt/handshake/handshake_tags.h"
#include "kvt/network/packet_writer_impl.h"

// Every line of a server attempt names its remote.
#define SERVER_LOG(severity) KVT_LOG(severity) << "[remote:" << remote_ << "] "

namespace quaro::kvt {

namespace {

using dangling::HasAck;
using dangling::HasRst;
using dangling::HasSyn;
using dangling::HasTag;
using dangling::kDisabledBackoffPeriod;
using dangling::kMaxCopies;
using dangling::kPacketNumberMask;
using dangling::Serialized;
using dangling::ShiftedPeriod;
using time::Time;
using Delta = time::Time::Delta;

// The wire bytes of |map|, or an empty string when it does not serialise. It overloads the packet
// version brought in above, so the proof request can turn both the server config and the client
// hello into bytes with the same call.
std::string Serialized(const KvtTagValueMap& map) {
  memory::MemSlice slice;
  if (!map.SerializeTo(&slice)) return std::string();
  return std::string(reinterpret_cast<const char*>(slice.Data()), slice.Length());
}

}  // namespace

// Callbacks ------------------------------------------------------------------------------------

DanglingServerConnection::SharedKeyCallback::SharedKeyCallback(std::weak_ptr<DanglingServerConnection> connection,
                                                                NetworkAddress local, NetworkAddress remote,
                                                                uint32_t client_hello_number)
    : connection_(std::move(connection)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      client_hello_number_(client_hello_number) {}

void DanglingServerConnection::SharedKeyCallback::OnSharedKeyCalculated(
    bool ok, std::unique_ptr<const SharedKeyInterface> shared_key) {
  // self_ is built with a deleter that does nothing, so locking the weak pointer tells whether the
  // connection still exists but does not keep it alive. The guard below is what covers the call,
  // because a report made inside it may destroy the connection.
  std::shared_ptr<DanglingServerConnection> connection = connection_.lock();
  if (!connection) {
    KVT_LOG(1) << "[remote:" << remote_ << "] "
               << "the shared key is calculated but now that connection does not exist, drop it";
    return;
  }
  DestructorGuard guard(connection.get());
  connection->OnSharedKeyCalculated(ok, std::move(shared_key), local_, remote_, client_hello_number_);
}

DanglingServerConnection::ProofCallback::ProofCallback(std::weak_ptr<DanglingServerConnection> connection,
                                                        NetworkAddress local, std::string hostname,
                                                        std::string server_config, std::string client_hello,
                                                        NetworkAddress remote, uint32_t client_hello_number)
    : connection_(std::move(connection)),
      local_(std::move(local)),
      hostname_(std::move(hostname)),
      server_config_(std::move(server_config)),
      client_hello_(std::move(client_hello)),
      remote_(std::move(remote)),
      client_hello_number_(client_hello_number) {}

void DanglingServerConnection::ProofCallback::OnProofGot(bool ok, std::shared_ptr<const CertChain> chain,
                                                         const std::string& signature) {
  std::shared_ptr<DanglingServerConnection> connection = connection_.lock();
  if (!connection) {
    KVT_LOG(1) << "[remote:" << remote_ << "] " << "the proof is got but now that connection does not exist, drop it";
    return;
  }
  DestructorGuard guard(connection.get());
  // The addresses and the hello's number were captured when the proof was requested. The number
  // lets the connection check that the result belongs to the hello it now holds.
  connection->OnProofGot(ok, std::move(chain), signature, local_, remote_, client_hello_number_);
}

// DanglingServerConnection ----------------------------------------------------------------------

DanglingServerConnection::DanglingServerConnection(
    Delegate* delegate, CertChainDelegate* cert_chain_delegate, std::unique_ptr<base::Alarm> timeout_alarm,
    time::Time start, time::Time::Delta handshake_timeout, const NetworkAddress& remote,
    std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network, bool enforce_crypto,
    KeyExchangeManager* key_exchange_manager, std::shared_ptr<ProofSource> proof_source,
    ServerConfigCache* server_config_cache, const NetworkAddress& local, bool enable_multipath,
    bool enable_active_rexfer)
    : delegate_(delegate),
      cert_chain_delegate_(cert_chain_delegate),
      handshake_timeout_alarm_(std::move(timeout_alarm)),
      self_(this, [](DanglingServerConnection*) {}),
      remote_(remote),
      local_(local),
      platform_(std::move(platform)),
      random_(platform_->GetRandom()),
      clock_(platform_->GetClock()),
      network_(std::move(network)),
      key_exchange_manager_(key_exchange_manager),
      proof_source_(std::move(proof_source)),
      server_config_cache_(server_config_cache),
      enforce_crypto_(enforce_crypto),
      enable_multipath_(enable_multipath) {
  if (handshake_timeout_alarm_) {
    handshake_timeout_alarm_->SetCallback([this] {
      DestructorGuard guard(this);
      OnHandshakeTimeout();
    });
    // The deadline counts from |start|, not from now, so time spent before this object was made
    // uses up part of the handshake timeout.
    handshake_timeout_alarm_->Update(start + handshake_timeout, Delta::FromMilliseconds(1));
  }
  // The presence of this alarm is the switch for active retransmission. Without it
  // MaybeUpdateServerHelloAlarm does nothing and MaybeCacheServerHello keeps just the last packet
  // sent.
  if (enable_active_rexfer) {
    server_hello_alarm_ = platform_->CreateAlarm(nullptr);
    server_hello_alarm_->SetCallback([this] {
      DestructorGuard guard(this);
      OnServerHelloTimeout();
    });
  }
  SERVER_LOG(1) << "create dangling server connection ";
}

DanglingServerConnection::~DanglingServerConnection() = default;

void DanglingServerConnection::SetFromConfig(const KvtConfig& config) {
  if (config.handshake_protection_rate.has_value()) {
    const uint64_t rate = *config.handshake_protection_rate;
    // A rate of 0 still sends one copy, 2 sends two, and 10 is held to three. The minimum is taken
    // in 64 bits before the cast, so a huge rate cannot wrap to a small or zero count. Without a
    // rate copies_ keeps its value.
    copies_ = rate == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(rate, kMaxCopies));
  }
  disabled_config_sets_ = config.GetDefaultDisableConfigSets();
}

void DanglingServerConnection::OnHandshakeTimeout() {
  // Nothing came of the offer: the client may still be sending its hello, which is then served.
  if (recorded_offer_ && server_config_cache_ != nullptr) {
    server_config_cache_->ForgetClientOffer(recorded_offer_->key_exchange, recorded_offer_->aead,
                                            recorded_offer_->public_value, recorded_offer_->nonce);
  }
  // Cleared before the report, after which this object may be gone. The reference to the offer
  // must not be used past this point.
  recorded_offer_.reset();
  if (delegate_ != nullptr) delegate_->OnHandshakeError(this, remote_, ErrorEventType::kHandshakeTimedOut);
}

bool DanglingServerConnection::IsFromAnotherHost(const NetworkAddress& remote) const {
  // The attempt answers the host whose hello started it. Anyone who read the connection id from
  // that hello could otherwise restart the attempt for himself, end it, or stand in for the
  // client's response and be given the connection.
  if (remote == remote_) return false;
  KVT_LOG_LIMITED(logging::kWarning) << "[remote:" << remote << "] handshake datagram for the attempt of " << remote_
                                     << " from another host, dropped";
  return true;
}

// Sorts a handshake packet by how far the attempt has come. The order of the tests matters: a
// reset counts at any stage, and a repeated hello must be recognised before the test for a new
// syn, or each extra copy of the same hello would be taken for a reconnection. The result is true
// just when a first hello was accepted; a packet that completes the handshake also gives false.
bool DanglingServerConnection::ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& local,
                                                    const NetworkAddress& remote, const InitialPacket& packet) {
  DestructorGuard guard(this);
  if (IsFromAnotherHost(remote)) return false;
  if (HasRst(packet)) {
    OnPeerReset(packet);
    return false;
  }
  if (!client_hello_.IsInitialized()) return ProcessClientHello(network, local, remote, packet);
  // Clients may send their hello in several copies, so an identical packet is normal and needs no
  // answer. Lost server hellos are covered by the retransmission alarm, where there is one.
  if (packet == client_hello_) {
    SERVER_LOG(0) << "duplicate client hello, ignore " << packet;
    return false;
  }
  if (HasSyn(packet) && !HasAck(packet)) {
    SERVER_LOG(1) << "new syn " << packet << " found in client response, start reconnection";
    if (delegate_ != nullptr) delegate_->OnClientReconnect(network, local, remote, packet);
    return false;
  }
  // A cached server hello means the offer was sent, so the packet can be the client's response.
  // Before that there is nothing it could acknowledge, and it ends the attempt.
  if (!cached_server_hellos_.empty()) {
    OnClientResponse(network, local, remote, packet);
  } else {
    SERVER_LOG(1) << "initial packet received when calculating the shared key and it is not a client hello, reply rst";
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
  }
  return false;
}

bool DanglingServerConnection::ProcessClientHello(NetworkInterface* network, const NetworkAddress& local,
                                                  const NetworkAddress& remote, const InitialPacket& packet) {
  // A hello that opens an attempt carries syn without ack. The test comes before client_hello_ is
  // stored, so a refused packet leaves the attempt without a hello.
  if (!HasSyn(packet) || HasAck(packet)) {
    SERVER_LOG(1) << "invalid ack from new client hello, response rst";
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return false;
  }
  config_.SerializeFrom(packet.opt());
  SetFromConfig(config_);
  // Stored before either request is made, because both read the hello and their results are
  // matched against its packet number. From here on, further packets are no longer treated as a
  // first hello.
  client_hello_ = packet;
  if (packet.has_connection_id()) connection_id_ = packet.connection_id();
  // The shared key step comes first because it fills server_config_, whose bytes the proof request
  // includes. Each step returns false once it has reset the attempt. The last call sends right
  // away when nothing is outstanding; otherwise the callback that arrives last sends the server
  // hello.
  if (!MaybeRequestSharedKeyCalc(network, local, remote)) return false;
  if (!MaybeRequestProofSource(network, local, remote)) return false;
  MaybePrepareServerHelloAndSend(network, local, remote);
  return valid_;
}

// Reads the client's crypto offer and asks for the shared key. True means the hello may be
// processed further, either because no crypto was offered and none is demanded, or because the
// calculation was requested and has not failed.
bool DanglingServerConnection::MaybeRequestSharedKeyCalc(NetworkInterface* network, const NetworkAddress& local,
                                                         const NetworkAddress& remote) {
  std::string_view crypto_bytes;
  waiting_for_shared_key_ = client_hello_.get_tag(kCPTO, &crypto_bytes);
  if (!waiting_for_shared_key_) {
    if (!enforce_crypto_) return true;
    SERVER_LOG(1) << "receive non-crypto handshake while crypto is mandatory, reply rst. ";
    SendResetPacket(network, local, remote, &client_hello_, ErrorEventType::kInvalidHandshake);
    return false;
  }
  if (key_exchange_manager_ == nullptr || server_config_cache_ == nullptr) {
    SERVER_LOG(1) << "client demand crypto while it is not supported, reply rst. ";
    SendResetPacket(network, local, remote, &client_hello_, ErrorEventType::kInvalidHandshake);
    return false;
  }
  KvtTagValueMap client_info;
  std::string_view public_value;
  std::string_view nonce;
  uint32_t key_exchange = 0;
  uint32_t aead = 0;
  const KvtTagValueMap* server_config = nullptr;
  // The public value, key exchange and cipher are all required. A malformed offer, a missing tag
  // and a pair for which the cache has no config all leave server_config null and end in the same
  // reset.
  if (client_info.SerializeFrom(crypto_bytes) && client_info.get_tag(kPUBS, &public_value) &&
      client_info.get_tag(kKEXS, &key_exchange) && client_info.get_tag(kAEAD, &aead)) {
    server_config = server_config_cache_->GetServerConfig(key_exchange, aead);
  }
  if (server_config == nullptr) {
    SERVER_LOG(1) << "not enough info in client hello: " << client_hello_;
    SendResetPacket(network, local, remote, &client_hello_, ErrorEventType::kInvalidCryptoHandshake);
    return false;
  }
  // The nonce is optional here: when the tag is absent the view stays empty and the offer is
  // recorded with an empty nonce.
  client_info.get_tag(kNONC, &nonce);
  // An identical hello under the same server keys would feed the same inputs into the key
  // derivation and so give the same crypters again. Recording the offer before any calculation
  // refuses such a repeat early and spares the work.
  if (!server_config_cache_->RecordClientOffer(key_exchange, aead, public_value, nonce)) {
    SERVER_LOG(1) << "crypto offer seen before under the current server keys, reply rst. " << client_hello_;
    SendResetPacket(network, local, remote, &client_hello_, ErrorEventType::kInvalidCryptoHandshake);
    return false;
  }
  // Owned strings, because the views were read through client_info, which ends with this call,
  // while the timeout handler needs the values much later to withdraw the offer.
  recorded_offer_ = RecordedOffer{key_exchange, aead, std::string(public_value), std::string(nonce)};
  // A copy, so that the proof request, the server hello, the SCID comparison and the key
  // derivation all use the same config, whatever the cache holds by then.
  server_config_ = *server_config;
  key_exchange_manager_->CalculateSharedKeyPreferAsync(
      key_exchange, public_value,
      std::make_unique<SharedKeyCallback>(self_, local, remote, client_hello_.packet_number()));
  // Should the callback have run inside the call above and failed, the reset has already been sent
  // and valid_ is false. Returning it stops the caller from going on to ask for a proof.
  return valid_;
}

void DanglingServerConnection::OnSharedKeyCalculated(bool ok, std::unique_ptr<const SharedKeyInterface> shared_key,
                                                     const NetworkAddress& local, const NetworkAddress& remote,
                                                     uint32_t number) {
  if (number != client_hello_.packet_number()) {
    valid_ = false;
    SERVER_LOG(1) << "the shared key is calculated but the connection from " << remote << " is not the original one, drop it";
    return;
  }
  // Success without a key object counts as failure. valid_ is cleared before the reset, so a proof
  // that arrives later cannot send a server hello for an attempt that has failed.
  if (!ok || !shared_key) {
    valid_ = false;
    SERVER_LOG(1) << "fail to caculate premaster key";
    SendResetPacket(network_.get(), local, remote, &client_hello_, ErrorEventType::kInvalidCryptoComputeSharedKey);
    return;
  }
  shared_key_ = std::move(shared_key);
  waiting_for_shared_key_ = false;
  if (!key_exchange_manager_->AsyncSupport()) platform_->CalibrateTimeAccuracy();
  // Sends only if the proof is not outstanding; otherwise OnProofGot makes the same call when it
  // is done. The callback carries no network, so the answer goes through network_.
  MaybePrepareServerHelloAndSend(network_.get(), local, remote);
}

// Asks for a certificate chain and signature when the client demands a proof. The client must also
// name the host, since that selects what is to be proven; a demand without a host name, or with no
// proof source configured, resets the attempt.
bool DanglingServerConnection::MaybeRequestProofSource(NetworkInterface* network, const NetworkAddress& local,
                                                       const NetworkAddress& remote) {
  waiting_for_proof_ = HasTag(client_hello_, kPDMD);
  if (!waiting_for_proof_) return true;
  if (!proof_source_) {
    SERVER_LOG(1) << "not found proof source for client proof demand";
    SendResetPacket(network, local, remote, &client_hello_, ErrorEventType::kInvalidProofDemand);
    return false;
  }
  std::string_view hostname;
  if (!client_hello_.get_tag(kSNI, &hostname)) {
    SERVER_LOG(1) << "fail to get hostname from client hello: " << client_hello_;
    SendResetPacket(network, local, remote, &client_hello_, ErrorEventType::kInvalidProofDemand);
    return false;
  }
  hostname_ = std::string(hostname);
  // Empty when the client offered no crypto, as server_config_ has then not been filled for this
  // hello.
  std::string server_config = HasTag(client_hello_, kCPTO) ? Serialized(server_config_) : std::string();
  proof_source_->GetProof(local, hostname_, server_config, Serialized(client_hello_),
                          std::make_unique<ProofCallback>(self_, local, hostname_, server_config,
                                                          Serialized(client_hello_), remote,
                                                          client_hello_.packet_number()));
  return valid_;
}

void DanglingServerConnection::OnProofGot(bool ok, std::shared_ptr<const CertChain> chain,
                                          const std::string& signature, const NetworkAddress& local,
                                          const NetworkAddress& remote, uint32_t number) {
  if (number != client_hello_.packet_number()) {
    valid_ = false;
    SERVER_LOG(1) << "the proof is got but the connection from " << remote << " is not the original one, drop it";
    return;
  }
  // The chain is needed to build the server hello, so a result that claims success but brings no
  // chain is handled as a failure.
  if (!ok || !chain) {
    valid_ = false;
    SERVER_LOG(1) << "fail to get proof";
    SendResetPacket(network_.get(), local, remote, &client_hello_, ErrorEventType::kInvalidProofDemand);
    return;
  }
  cert_chain_ = std::move(chain);
  proof_ = signature;
  waiting_for_proof_ = false;
  MaybePrepareServerHelloAndSend(network_.get(), local, remote);
}

void DanglingServerConnection::MaybePrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& local,
                                                              const NetworkAddress& remote) {
  // The gate both callbacks and ProcessClientHello pass through. If the key fails and the proof
  // then arrives, valid_ is false and nothing is sent. The test for an empty cache keeps the hello
  // from being built twice, which would give it a second random number and a new send time.
  if (valid_ && !waiting_for_shared_key_ && !waiting_for_proof_ && cached_server_hellos_.empty()) {
    PrepareServerHelloAndSend(network, local, remote);
  }
}

void DanglingServerConnection::PrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& local,
                                                         const NetworkAddress& remote) {
  SERVER_LOG(1) << "Got all the data we need, reply syn|ack";
  // The base for the one-RTT handshake sample and for the timeout set when the client response is
  // lost. Retransmissions do not move it: a hello sent at 0 ms, repeated, and answered at 400 ms
  // gives a sample of 400 ms.
  server_hello_send_time_ = clock_->Now();
  // The random 24-bit number works as a challenge: IsValidAck accepts a response that names it,
  // which shows the peer received this hello. The client's own value and packet number are echoed
  // so that it can match the answer to its attempt.
  InitialPacket hello(random_->RandUint32() & kPacketNumberMask, client_hello_.client_value(),
                      client_hello_.packet_number());
  hello.set_ack();
  hello.set_syn();
  if (client_hello_.has_connection_id()) hello.set_connection_id(client_hello_.connection_id());
  if (HasTag(client_hello_, kCPTO)) CryptoHandshakeUtils::FillCryptoInfo(server_config_, &hello);
  // Multipath needs the client's tag, a connection id and this side's consent. When all hold, the
  // tag returns the client's address as seen from here.
  if (!HasTag(client_hello_, kMLTP) || !client_hello_.has_connection_id()) {
    enable_multipath_ = false;
  } else if (enable_multipath_) {
    hello.set_tag(kMLTP, remote.ToPackedString());
  }

  if (HasTag(client_hello_, kPDMD)) {
    std::string_view common_sets;
    std::string_view cached_certs;
    if (client_hello_.get_tag(kCCS, &common_sets)) {
      SERVER_LOG(0) << "Client has common chain set";
    }
    if (client_hello_.get_tag(kCCRT, &cached_certs)) {
      SERVER_LOG(0) << "Client has cached certificates";
    }
    size_t length = 0;
    const std::vector<std::string> pieces =
        cert_chain_delegate_ != nullptr
            ? cert_chain_delegate_->GetCompressedChain(cert_chain_, common_sets, cached_certs, &length)
            : std::vector<std::string>();
    // PEID packs the chain length into the upper 16 bits, the piece index into the next 8 and the
    // piece count into the lowest 8. Hence the limits of 255 pieces and 65535 bytes. For a
    // 3000-byte chain in 4 pieces, piece 1 carries 0x0BB80104.
    if (pieces.empty() || pieces.size() > 0xFF || length > 0xFFFF) {
      // The chain cannot be described by piece ids: the proof cannot be delivered.
      valid_ = false;
      SERVER_LOG(1) << "fail to get proof";
      SendResetPacket(network, local, remote, &client_hello_, ErrorEventType::kInvalidProofDemand);
      return;
    }
    hello.set_tag(kPROF, proof_);
    const auto count = static_cast<uint32_t>(pieces.size());
    const auto length_field = static_cast<uint32_t>(length) << 16;
    if (count < 2) {
      hello.set_tag(kPEID, length_field | count);
      hello.set_tag(kCRT, pieces[0]);
      SendServerHello(network, local, remote, hello, 0);
      MaybeCacheServerHello(hello);
    } else {
      // The client can rebuild the chain from half the pieces, so more distinct pieces take the
      // place of repeated copies. With 4 pieces, half is 2: one copy sends 2 pieces, two copies
      // send 2 + 1 = 3, and three copies send 2 + 2 = 4.
      const uint32_t half = count / 2;
      const uint32_t to_send = std::min(count, half + (half * (copies_ - 1)) / 2);
      for (uint32_t j = 0; j < to_send; ++j) {
        hello.set_tag(kPEID, length_field | (j << 8) | count);
        hello.set_tag(kCRT, pieces[j]);
        SendServerHello(network, local, remote, hello, 1);
        MaybeCacheServerHello(hello);
        // Pieces must carry consecutive numbers: the receiver subtracts the index from the number
        // to find the first piece, and the acknowledgement check counts back from the last one.
        // The increment comes after caching, so the cache ends with the number last sent.
        hello.IncrementPktNo();
      }
    }
  } else {
    SendServerHello(network, local, remote, hello, 0);
    MaybeCacheServerHello(hello);
  }
  MaybeUpdateServerHelloAlarm();

  // Must follow the sending above, since establishing reads the last cached hello. With crypto,
  // the client's SCID has to equal that of the config used here, because the keys are derived from
  // that config. On a mismatch the attempt is not reset; it waits for the client's response and
  // finishes in one round trip.
  if (HasTag(client_hello_, k0RTT)) {
    std::string_view client_id;
    std::string_view server_id;
    const bool crypto = HasTag(client_hello_, kCPTO);
    if (!crypto || (client_hello_.get_tag(kSCID, &client_id) && server_config_.get_tag(kSCID, &server_id) &&
                    client_id == server_id)) {
      const InitialPacket client_hello = client_hello_;
      MaybeEstablishConnection(network, local, remote, HandshakeType::kZeroRtt, client_hello);
    } else {
      SERVER_LOG(1) << "ignore zero rtt because scid not match";
    }
  }
}

// Sends |hello| |copies| times, where 0 stands for copies_. Pieces and retransmissions pass 1.
// False when there is no network, when the packet does not serialise, or when a copy was not sent.
bool DanglingServerConnection::SendServerHello(NetworkInterface* network, const NetworkAddress& local,
                                               const NetworkAddress& remote, const InitialPacket& hello,
                                               uint32_t copies) {
  memory::MemSlice slice;
  if (network == nullptr || !hello.SerializeTo(&slice)) return false;
  const memory::MemSliceSpan span(slice);
  const uint32_t times = copies == 0 ? copies_ : copies;
  bool all_sent = true;
  // The send stands before the &&, so a failed copy does not keep the remaining ones from being
  // tried.
  for (uint32_t i = 0; i < times; ++i) all_sent = network->SendBuffer(local, remote, span) && all_sent;
  SERVER_LOG(1) << "current in " << server_hello_count_ << "th connect, send server hello " << hello;
  return all_sent;
}

// With the retransmission alarm every piece is kept, in sending order. Without it one slot is
// enough, as the last packet serves to check acknowledgements and to ask for the client response
// again. In both cases back() is the packet last sent, which IsValidAck relies on.
void DanglingServerConnection::MaybeCacheServerHello(const InitialPacket& hello) {
  if (!server_hello_alarm_ && !cached_server_hellos_.empty()) {
    cached_server_hellos_.back() = hello;
  } else {
    cached_server_hellos_.push_back(hello);
  }
}

void DanglingServerConnection::MaybeUpdateServerHelloAlarm() {
  if (!server_hello_alarm_) return;
  const Time now = clock_->Now();
  // With the lowest bit set the back-off is replaced by a fixed period: the alarm is armed while
  // the count is 0 or 1 and cancelled after that, which bounds the number of retransmissions.
  if ((disabled_config_sets_ & 1) != 0) {
    if (server_hello_count_ > 1) {
      server_hello_alarm_->Cancel();
    } else {
      server_hello_alarm_->Update(now + kDisabledBackoffPeriod, Delta::FromMilliseconds(1));
    }
    return;
  }
  // A timeout measured in ProcessDataPacket takes precedence; a negative value means none was
  // measured. The jitter of 0 to 99 ms is added before the shift and so grows with the back-off.
  // With 50 ms measured, 30 ms of jitter and a count of 2, the wait is 80 << 2 = 320 ms.
  const Delta base = server_hello_timeout_ >= Delta::Zero() ? server_hello_timeout_ : kServerHelloTimeout;
  const Delta jitter = Delta::FromMilliseconds(random_->RandUint32() % 100);
  server_hello_alarm_->Update(now + ShiftedPeriod(base + jitter, server_hello_count_), Delta::FromMilliseconds(1));
}

void DanglingServerConnection::OnServerHelloTimeout() {
  if (!cached_server_hellos_.empty()) {
    // No data has hinted that the client holds a server hello, so the pieces themselves are
    // repeated, every second one per timeout. Of four pieces an even count sends 0 and 2, an odd
    // count 1 and 3. A single hello goes out each time, since the start is reduced modulo the
    // size.
    if (server_hello_timeout_ < Delta::Zero()) {
      const size_t size = cached_server_hellos_.size();
      size_t index = 0;
      const size_t start = (server_hello_count_ % 2) % size;
      for (InitialPacket& hello : cached_server_hellos_) {
        if (index >= start && (index - start) % 2 == 0) {
          hello.set_tag(kREXF, std::string_view());
          SendServerHello(network_.get(), local_, remote_, hello, 1);
        }
        ++index;
      }
    } else {
      // Data has already arrived, so the client has the server hello and its response is what was
      // lost. One packet is enough to ask for it again.
      InitialPacket& last = cached_server_hellos_.back();
      last.set_tag(kREXF, std::string_view());
      SendServerHello(network_.get(), local_, remote_, last, 1);
    }
  }
  // Counted before the alarm is set, so the next wait is shifted one bit further and the next
  // timeout picks the other half of the pieces.
  ++server_hello_count_;
  MaybeUpdateServerHelloAlarm();
}

void DanglingServerConnection::OnClientResponse(NetworkInterface* network, const NetworkAddress& local,
                                                const NetworkAddress& remote, const InitialPacket& packet) {
  // The client response carries the same packet number as the hello it completes, so a different
  // number belongs to another attempt. This failure and a bad acknowledgement both end the
  // attempt.
  if (packet.packet_number() != client_hello_.packet_number()) {
    SERVER_LOG(1) << "client response " << packet << " pkt no not same with client hello " << client_hello_
                  << " response rst";
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return;
  }
  if (!IsValidAck(packet)) {
    SERVER_LOG(1) << "ack sequence not valid, response rst";
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return;
  }
  SERVER_LOG(1) << "handshake complete, establish connection";
  MaybeEstablishConnection(network, local, remote, HandshakeType::kOneRtt, packet);
}

bool DanglingServerConnection::IsValidAck(const InitialPacket& packet) const {
  // Any piece of the last hello may be named, counted back modulo 24 bits. If the last packet is
  // number 1 and PEID gives four pieces, 0xFFFFFE is accepted, being 3 back, while 0xFFFFFD is
  // not.
  return !cached_server_hellos_.empty() && dangling::AcknowledgesLastSent(cached_server_hellos_.back(), packet);
}

bool DanglingServerConnection::MaybeEstablishConnection(NetworkInterface* network, const NetworkAddress& local,
                                                        const NetworkAddress& remote, HandshakeType type,
                                                        const InitialPacket& packet) {
  const InitialPacket& last_hello = cached_server_hellos_.back();
  std::shared_ptr<CrypterPair> crypters;
  if (HasTag(client_hello_, kCPTO) && HasTag(last_hello, kCPTO)) {
    if (shared_key_) {
      crypters = CryptoHandshakeUtils::DeriveCryptoPairForServer(*shared_key_, client_hello_, server_config_);
    }
    if (!crypters) {
      SERVER_LOG(1) << "derive crypto key fail, response reset";
      SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidCryptoHandshake);
      return false;
    }
  }
  Perspective perspective = Perspective::kServer;
  uint32_t peer_perspective = 0;
  // The tag gives the peer's own role and this side takes the opposite one: a peer that calls
  // itself server makes this side the client. Any other value, or no tag, leaves this side as
  // server.
  if (client_hello_.get_tag(kP2PP, &peer_perspective)) {
    perspective = peer_perspective == static_cast<uint32_t>(Perspective::kServer) ? Perspective::kClient
                                                                                   : Perspective::kServer;
    SERVER_LOG(1) << "explicit notified perspective by peer, set local " << "perspective to: "
                  << static_cast<int>(perspective);
  }
  if (!HasTag(client_hello_, kMLTP)) enable_multipath_ = false;

  Connection::InitialInfo info;
  // Data packets continue from the numbers after the handshake packets, wrapping at 24 bits, so
  // 0xFFFFFF is followed by 0. For this side the count starts after the last piece sent, which
  // keeps the numbers of the earlier pieces from being used again.
  info.peer_initial_packet_number = PacketNumber((client_hello_.packet_number() + 1) & kPacketNumberMask);
  info.self_initial_packet_number = PacketNumber((last_hello.packet_number() + 1) & kPacketNumberMask);
  if (type == HandshakeType::kOneRtt) {
    info.handshake_rtt = clock_->Now() - server_hello_send_time_;
  } else {
    // A negative value marks that no round trip was measured: the client has not yet answered
    // anything sent from here. The ERTT estimate goes into a separate field and is not passed off
    // as a sample.
    info.handshake_rtt = Delta::FromMicroseconds(-1);
    uint32_t estimate_ms = 0;
    if (client_hello_.get_tag(kERTT, &estimate_ms)) {
      // The client's word, unproven: it sizes this side's first congestion window and its timers
      // until a sample replaces it, so no estimate above the largest a client names is believed.
      const Delta estimate = Delta::FromMilliseconds(estimate_ms);
      info.initial_rtt = std::min(estimate, dangling::kLargestRttEstimate);
      if (estimate > dangling::kLargestRttEstimate) {
        SERVER_LOG(1) << "client rtt estimate " << estimate_ms << " ms held to "
                      << dangling::kLargestRttEstimate.ToMilliseconds() << " ms";
      }
    }
  }
  info.perspective = perspective;
  if (packet.has_connection_id()) info.connection_id = packet.connection_id();
  info.enable_multipath = enable_multipath_;
  info.local_public_address = local;
  uint32_t forged = 0;
  if (client_hello_.get_tag(kFGPT, &forged)) info.forged_protocol_type = static_cast<uint8_t>(forged);

  std::vector<uint8_t> received_early_data = packet.early_data();
  if (!received_early_data.empty() && crypters && crypters->decrypter) {
    // Decryption uses the number of the packet that brought the data. Without crypto the bytes are
    // passed on as received.
    received_early_data = CryptoHandshakeUtils::DecryptEarlyData(crypters.get(), PacketNumber(packet.packet_number()),
                                                                 received_early_data);
  }
  std::unique_ptr<PacketWriterInterface> writer = std::make_unique<PacketWriterImpl>(network_, local, remote);
  // The offer has now been used, so forgetting the local record leaves it in the cache, and a
  // later repeat of the hello is refused there.
  recorded_offer_.reset();
  if (delegate_ != nullptr) {
    // The report may release this object, so no member is touched afterwards and the result is a
    // constant.
    delegate_->OnHandshakeFinished(std::move(writer), type, info, cached_datagrams_, config_, {},
                                   std::move(received_early_data), last_hello, packet, std::move(crypters), 0);
  }
  return true;
}

bool DanglingServerConnection::ProcessDataPacket(NetworkInterface* network, const NetworkAddress& local,
                                                 const NetworkAddress& remote, const memory::MemSlice& datagram) {
  DestructorGuard guard(this);
  if (IsFromAnotherHost(remote)) return false;
  // No server hello has gone out yet, so the peer cannot have reason to send data for this
  // attempt. With no handshake packet to answer, the reset carries no acknowledgement.
  if (cached_server_hellos_.empty()) {
    SendResetPacket(network, local, remote, nullptr, ErrorEventType::kInvalidDataPacket);
    return false;
  }
  // Kept before any attempt to establish, so this datagram is among those handed to the
  // connection. The total is tested before adding and may therefore pass the limit by one
  // datagram.
  if (cached_bytes_ <= kMaxCachedBytes) {
    cached_datagrams_.push_back(datagram);
    cached_bytes_ += datagram.Length();
  }
  // In a crypto handshake without NELD, data does not replace the client response. It shows that
  // the response is lost or late, so it is requested once; a timeout that is already set means the
  // request was made, and further data is just cached.
  if (HasTag(client_hello_, kCPTO) && !HasTag(client_hello_, kNELD)) {
    if (server_hello_timeout_ >= Delta::Zero()) return true;
    // The time since the server hello approximates a round trip and becomes the base of the
    // retransmission wait: data 40 ms after the hello gives 40 ms. The clock's deviation is the
    // lower bound, so that a very short or backward reading does not set the wait.
    server_hello_timeout_ = std::max(clock_->Now() - server_hello_send_time_, clock_->MaxDeviation());
    SERVER_LOG(1) << "lost client response in crypto handshake," << " reqeust rexfer. Reset server hello timeout to "
                  << server_hello_timeout_.ToMilliseconds() << " ms";
    InitialPacket& last = cached_server_hellos_.back();
    last.set_tag(kREXF, std::string_view());
    SendServerHello(network, local, remote, last, 1);
    MaybeUpdateServerHelloAlarm();
    return true;
  }
  // Data may establish the connection here, so the missing response is rebuilt from the client's
  // hello: same number, options and early data, acknowledging the last server hello. Reusing the
  // hello's number also matters for early data, whose decryption depends on it.
  InitialPacket response(client_hello_.packet_number(), client_hello_.client_value(),
                         cached_server_hellos_.back().packet_number());
  if (client_hello_.has_connection_id()) response.set_connection_id(client_hello_.connection_id());
  response.set_ack();
  response.set_opt(client_hello_.opt());
  response.set_early_data(client_hello_.early_data());
  SERVER_LOG(1) << "received data packet from dangling connection," << " try establish connection";
  MaybeEstablishConnection(network, local, remote, HandshakeType::kOneRtt, response);
  return true;
}

void DanglingServerConnection::OnPeerReset(const InitialPacket& packet) {
  // Once a server hello is out, a reset has to acknowledge it, otherwise it is ignored and the
  // attempt goes on. Before that there is no number to name, and a reset from the client's address
  // ends the attempt. No reset is sent in reply.
  if (!cached_server_hellos_.empty() && !IsValidAck(packet)) {
    SERVER_LOG(1) << "Recieve invalid RST: " << packet
                  << ", current server hello no: " << cached_server_hellos_.back().packet_number() << ", ignore";
    return;
  }
  if (!cached_server_hellos_.empty()) {
    SERVER_LOG(1) << "Recieve valid RST: " << packet << ", reset connection";
  }
  if (delegate_ != nullptr) delegate_->OnHandshakeError(this, remote_, ErrorEventType::kResetByPeer);
}

void DanglingServerConnection::SendResetPacket(NetworkInterface* network, const NetworkAddress& local,
                                               const NetworkAddress& remote, const InitialPacket* answered,
                                               ErrorEventType event) {
  // Echoes the value and number of the packet being answered so the client can match the reset to
  // its attempt. Without such a packet both are 0 and the ack flag stays off.
  InitialPacket reset(0, answered != nullptr ? answered->client_value() : 0,
                      answered != nullptr ? answered->packet_number() : 0);
  if (connection_id_.has_value()) reset.set_connection_id(*connection_id_);
  reset.set_rst();
  if (answered != nullptr) reset.set_ack();
  memory::MemSlice slice;
  if (network != nullptr && reset.SerializeTo(&slice)) network->SendBuffer(local, remote, memory::MemSliceSpan(slice));
  // Reported after sending, since the delegate may destroy the connection. Every reset thus also
  // ends the attempt for the owner, even if the packet could not be sent, and callers must return
  // without continuing the handshake.
  if (delegate_ != nullptr) delegate_->OnHandshakeError(this, remote, event);
}

}  // namespace quaro::kvt
