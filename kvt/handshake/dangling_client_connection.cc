/*
 * Runs the client's side of a handshake until a connection can be handed to the delegate. Connect
 * gathers the options and sends a hello; incoming packets then move state_ from unconnected
 * through syn-sent to syn-received, and MaybeEstablishConnection derives keys, checks the proof
 * and reports the result. Two clients calling each other are settled as a simultaneous open, and a
 * zero-RTT attempt reports a connection before the server has answered. Alarms drive resending,
 * reconnecting and timeouts. crypto_config_ and proof_verifier_ double as switches: when they are
 * set, encryption or a proof is required.
 */
#include "kvt/handshake/dangling_client_connection.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/rs_fec.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/crypto_utils.h"
#include "kvt/handshake/crypto_handshake_utils.h"
#include "kvt/handshake/dangling_connection_common.h"
#include "kvt/handshake/handshake_tags.h"
#include "kvt/network/packet_writer_impl.h"
#include "transport/base/string_utils.h"

// Every line of a client attempt names its remote.
#define CLIENT_LOG(severity) KVT_LOG(severity) << "[remote:" << remote_ << "] "

namespace quaro::kvt {

namespace {

using dangling::FirstPieceNumber;
using dangling::HasAck;
using dangling::HasRst;
using dangling::HasSyn;
using dangling::HasTag;
using dangling::kDisabledBackoffPeriod;
using dangling::kMaxCopies;
using dangling::kPacketNumberMask;
using dangling::kRttEstimatesUs;
using dangling::Serialized;
using dangling::ShiftedPeriod;
using time::Time;
using Delta = time::Time::Delta;

// Used by ProcessDataPacket: the wait before a reconnect is the base plus a backoff held to the
// cap, so at most 5 seconds.
constexpr Delta kReconnectBase = Delta::FromSeconds(2);
constexpr Delta kReconnectStep = Delta::FromMilliseconds(200);
constexpr Delta kReconnectCap = Delta::FromSeconds(3);

// The argument comes off the wire, so it can hold any number; whatever is not kServer is treated
// as a client and makes this end the server.
Perspective Opposite(uint32_t perspective) {
  return perspective == static_cast<uint32_t>(Perspective::kServer) ? Perspective::kClient : Perspective::kServer;
}

}  // namespace

// CryptoClientConfig --------------------------------------------------------------------------

DanglingClientConnection::CryptoClientConfig::CryptoClientConfig(Random* random, KvtTag key_exchange, KvtTag aead) {
  set_aead(aead);
  set_key_exchange(CreateLocalSynchronousKeyExchange(key_exchange, random));
}

DanglingClientConnection::CryptoClientConfig::CryptoClientConfig(const PrivateKey& private_key, KvtTag key_exchange,
                                                                 KvtTag aead) {
  set_aead(aead);
  set_key_exchange(CreateLocalSynchronousKeyExchange(key_exchange, private_key));
}

void DanglingClientConnection::CryptoClientConfig::set_aead(KvtTag aead) { cipher_config_.set_tag(kAEAD, aead); }

// KEXS and PUBS are kept in step with the exchange. A null exchange removes both, so the parameter
// map cannot offer a public value that no private key stands behind.
void DanglingClientConnection::CryptoClientConfig::set_key_exchange(std::unique_ptr<SynchronousKeyExchange> exchange) {
  key_exchange_ = std::move(exchange);
  if (key_exchange_) {
    cipher_config_.set_tag(kKEXS, key_exchange_->type());
    cipher_config_.set_tag(kPUBS, key_exchange_->public_value());
  } else {
    cipher_config_.remove_tag(kKEXS);
    cipher_config_.remove_tag(kPUBS);
  }
}

void DanglingClientConnection::CryptoClientConfig::set_nonce(std::string_view nonce) {
  cipher_config_.set_tag(kNONC, nonce);
}

KvtTag DanglingClientConnection::CryptoClientConfig::aead() const {
  uint32_t aead = 0;
  cipher_config_.get_tag(kAEAD, &aead);
  return aead;
}

// CachedCertChainPieces -----------------------------------------------------------------------

bool DanglingClientConnection::CachedCertChainPieces::AddPiece(uint8_t index, std::string_view piece) {
  // emplace keeps the piece already stored for |index|; false tells the caller that it was a
  // repeat.
  return pieces_.emplace(index, std::string(piece)).second;
}

// Piece |index| must travel in the packet numbered base plus |index|, wrapped by the number's
// mask. With base 100, piece 3 is valid only in packet 103.
bool DanglingClientConnection::CachedCertChainPieces::IsValidPiece(PacketNumber packet_number, uint8_t index) const {
  return ((base_.value() + index) & packet_number.mask()) == packet_number.value();
}

std::string DanglingClientConnection::CachedCertChainPieces::PieceTogether() const {
  // Half of the pieces carry data and half parity: a count of 6 means 3 and 3, and 3 pieces are
  // enough to attempt decoding. A count of 1 is a single data piece without parity. With too few
  // pieces the result is empty.
  if (pieces_.size() < count_ / 2u) return std::string();
  const int data_pieces = std::max(1, count_ / 2);
  const int parity_pieces = count_ < 2 ? 0 : count_ / 2;
  std::string chain = RsFecDecode(pieces_, data_pieces, parity_pieces);
  // The decoded bytes can run past the real chain, so they are cut to the announced length.
  if (chain.size() > length_) chain.resize(length_);
  return chain;
}

// DanglingClientConnection --------------------------------------------------------------------

const char* DanglingClientConnection::StateToString(ConnectionState state) {
  switch (state) {
    case kUnconnected:
      return "Unconnected";
    case kSynSent:
      return "Syn-sent";
    case kSynReceived:
      return "Syn-received";
  }
  return "Unknown";
}

// clock_ and random_ are read from the member platform_, because the parameter of that name has
// been moved from; platform_ therefore has to be declared before them.
DanglingClientConnection::DanglingClientConnection(std::shared_ptr<PlatformInterface> platform,
                                                   std::shared_ptr<NetworkInterface> network, Delegate* delegate,
                                                   CertChainDelegate* cert_chain_delegate, const KvtConfig* config,
                                                   ZeroRttHandshakeHelper* zero_rtt_helper,
                                                   KeyExchangePrivateKeySource* private_key_source)
    : platform_(std::move(platform)),
      network_(std::move(network)),
      delegate_(delegate),
      cert_chain_delegate_(cert_chain_delegate),
      clock_(platform_->GetClock()),
      random_(platform_->GetRandom()),
      zero_rtt_helper_(zero_rtt_helper),
      private_key_source_(private_key_source) {
  retransmission_alarm_ = platform_->CreateAlarm(nullptr);
  // The callback holds a guard around its work because that work can call the delegate, which may
  // let go of this object while the method is still running. The other alarm callbacks and the
  // public entry points do the same.
  retransmission_alarm_->SetCallback([this] {
    DestructorGuard guard(this);
    OnRetransmissionTimeout();
  });
  reconnect_alarm_ = platform_->CreateAlarm(nullptr);
  reconnect_alarm_->SetCallback([this] {
    DestructorGuard guard(this);
    TimeToReconnect();
  });
  if (config != nullptr) {
    config_ = *config;
    if (config_.handshake_protection_rate.has_value()) {
      const uint64_t rate = *config_.handshake_protection_rate;
      // The rate is the number of times each hello or response is sent. Zero still means one copy,
      // and larger values are held to kMaxCopies.
      copies_ = rate == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(rate, kMaxCopies));
    }
  }
}

DanglingClientConnection::~DanglingClientConnection() = default;

std::string DanglingClientConnection::NewNonce() {
  std::string nonce;
  CryptoUtils::GenerateNonce(clock_->Now(), random_, "", &nonce);
  return nonce;
}

// Checks the configuration first and sends last: a false return means that a requirement could not
// be met and no hello went out for this call. The hello is built from the members set here, so
// each of them has to be in place before SendClientHello at the end.
bool DanglingClientConnection::Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params) {
  DestructorGuard guard(this);
  ResetState();
  remote_ = remote;
  const bool crypto_ready = platform_->IsCryptoReady();

  // Naming a host is what demands a proof. The verifier created here stays, and its presence makes
  // the hello ask for certificates and makes the later steps insist on them.
  if (!params.hostname.empty()) {
    if (!crypto_ready) {
      CLIENT_LOG(2) << "[Config] crypto is not ready for " << "proof demand config's hostname: " << params.hostname;
      return false;
    }
    hostname_ = params.hostname;
    verify_names_ = params.verify_names;
    if (!proof_verifier_) proof_verifier_.reset(ProofVerifier::Create());
  }

  if (config_.crypto_config.has_value()) {
    const KvtConfig::CryptoConfig& crypto = *config_.crypto_config;
    // Algorithms left open follow the platform: AESG and P256 when its crypto is ready, TAES and
    // TIDH otherwise. AESG or P256 asked for explicitly on a platform that is not ready fails
    // instead of being replaced.
    const KvtTag aead = crypto.authenticated_encryption_algorithm.value_or(crypto_ready ? kAESG : kTAES);
    const KvtTag key_exchange = crypto.key_exchange_algorithm.value_or(crypto_ready ? kP256 : kTIDH);
    if (!crypto_ready && (aead == kAESG || key_exchange == kP256)) {
      CLIENT_LOG(2) << "[Config] crypto is not ready for crypto_config," << " aead: " << KvtTagToString(aead)
                    << ", key exchange: " << KvtTagToString(key_exchange);
      return false;
    }
    // An existing key pair is kept if both algorithms still match; otherwise a new configuration
    // is made.
    if (!crypto_config_ || crypto_config_->key_exchange() == nullptr ||
        crypto_config_->key_exchange()->type() != key_exchange || crypto_config_->aead() != aead) {
      if (private_key_source_ != nullptr) {
        const PrivateKey* key = nullptr;
        auto keys = private_key_source_->GetPrivateKeys();
        if (keys) {
          for (const auto& entry : keys->keys()) {
            if (entry.first == key_exchange) {
              key = &entry.second;
              break;
            }
          }
        }
        // When a key source is given, the key must come from it. A missing key fails the attempt
        // and does not fall back to a random one.
        if (key == nullptr || key->empty()) {
          CLIENT_LOG(2) << "[Config] not found key exchange: " << KvtTagToString(key_exchange)
                        << " in private key source";
          return false;
        }
        crypto_config_ = std::make_unique<CryptoClientConfig>(*key, key_exchange, aead);
      } else {
        crypto_config_ = std::make_unique<CryptoClientConfig>(random_, key_exchange, aead);
      }
      if (!crypto_config_ || crypto_config_->key_exchange() == nullptr) {
        CLIENT_LOG(2) << "[Config] not found key exchange: " << KvtTagToString(key_exchange);
        // crypto_config_ is dropped because other methods take its mere presence to mean that
        // encryption is on and that a key exchange exists.
        crypto_config_.reset();
        return false;
      }
      // A fresh nonce for every offer, also over a host's long-lived private key: the nonce is
      // what keeps two connections of one key pair apart.
      crypto_config_->set_nonce(NewNonce());
    }
  }

  early_data_ = std::move(params.early_data);
  option_block_.clear();
  params.config.SerializeTo(&option_block_);
  if (option_block_.size() > InitialPacket::kMaxOptionBlockSize) {
    // A hello with a longer block could not be written at all; connect without the options.
    CLIENT_LOG(2) << "[Config] options need " << option_block_.size() << " bytes, more than a hello carries ("
                  << InitialPacket::kMaxOptionBlockSize << "); connecting without them";
    option_block_.clear();
  }
  retransmission_count_ = 0;

  if (!params.handshake_timeout.IsInfinite()) {
    if (!handshake_timeout_alarm_) handshake_timeout_alarm_ = platform_->CreateAlarm(nullptr);
    handshake_timeout_alarm_->SetCallback([this] {
      DestructorGuard guard(this);
      OnHandshakeTimeout();
    });
    // The alarm object is reused, and updating it replaces the deadline of an earlier attempt. An
    // infinite timeout cancels such a deadline in the branch below.
    handshake_timeout_alarm_->Update(clock_->Now() + params.handshake_timeout, Delta::FromMilliseconds(1));
  } else if (handshake_timeout_alarm_ && handshake_timeout_alarm_->IsSet()) {
    handshake_timeout_alarm_->Cancel();
  }

  context_ = params.context;
  local_ = params.local_address;
  forged_protocol_type_ = params.forged_protocol_type;
  // Multipath and a connection id are set up just for attempts without a forged protocol type.
  // Zero is drawn again, so a chosen id is nonzero.
  if (forged_protocol_type_ == 0) {
    request_multipath_ = params.request_multipath;
    if (request_multipath_ || config_.enable_connection_migration.value_or(false)) {
      uint64_t id = 0;
      while (id == 0) id = random_->RandUint64();
      connection_id_ = id;
    }
  }

  if (params.enable_zero_rtt) {
    if (zero_rtt_helper_ != nullptr) {
      // The helper decides which side this end takes, and fixing it stops a later simultaneous
      // open from choosing by packet number. enable_zero_rtt_ is set only with a helper present,
      // which lets MaybeEstablishedConnectionInZeroRtt use the pointer without a test.
      perspective_ = zero_rtt_helper_->GetPerspective(remote);
      perspective_fixed_ = true;
      enable_zero_rtt_ = true;
    } else {
      CLIENT_LOG(2) << "Fail to enable zero rtt because " << "no ZeroRttHandshakeHelper is provided";
    }
  }
  // The hint is an index into the estimate table; one beyond its end is ignored and the estimate
  // stays as it was.
  if (params.rtt_hint.has_value() && *params.rtt_hint < std::size(kRttEstimatesUs)) {
    rtt_estimate_us_ = kRttEstimatesUs[*params.rtt_hint];
  }

  SendClientHello(network_.get(), remote, false);
  return true;
}

// Forgets the peer's hello and the measured response timeout, and stops resending. A fixed
// perspective survives, and -1 marks the timeout as not measured. The configuration and the key
// pair are kept for the next hello.
void DanglingClientConnection::ResetState() {
  retransmission_alarm_->Cancel();
  state_ = kUnconnected;
  peer_hello_ = InitialPacket();
  if (!perspective_fixed_) perspective_ = Perspective::kClient;
  client_response_send_time_ = Time::Zero();
  client_response_timeout_ = Delta::FromMicroseconds(-1);
}

// Assembles a hello from the current settings. The order counts: the nonce must be final before
// the crypto map is written, and the zero-RTT step must come before the early data, because it may
// derive the keys that seal it.
void DanglingClientConnection::BuildClientHello() {
  state_ = kSynSent;
  cert_pieces_.reset();
  // This applies to rebuilds. The first hello still uses the nonce that Connect set along with the
  // key pair.
  if (client_hello_.IsInitialized() && crypto_config_) {
    // A new hello starts a new key schedule: a pair derived for the previous one no longer
    // applies, and a fresh nonce keeps the new keys apart from the old.
    crypters_.reset();
    crypto_config_->set_nonce(NewNonce());
  }
  // The number identifies this hello: the server's answer must acknowledge it, and it decides the
  // roles when two clients call each other.
  client_hello_ = InitialPacket(random_->RandUint32() & kPacketNumberMask, 0, 0);
  if (connection_id_.has_value()) client_hello_.set_connection_id(*connection_id_);
  client_hello_.set_syn();
  if (crypto_config_) CryptoHandshakeUtils::FillCryptoInfo(crypto_config_->cipher_config(), &client_hello_);
  if (proof_verifier_) {
    client_hello_.set_tag(kPDMD, std::string_view());
    client_hello_.set_tag(kSNI, hostname_);
    // The hashes name certificates already held here; the tag is left out when there are none.
    const std::string hashes = cert_chain_delegate_ != nullptr ? cert_chain_delegate_->GetCachedCertHashes() : "";
    if (!hashes.empty()) client_hello_.set_tag(kCCRT, hashes);
  }
  // On success crypters_ is normally ready when encryption is on, and the hello carries the id of
  // the server config that it was derived from.
  if (MaybeEstablishedConnectionInZeroRtt(remote_)) {
    client_hello_.set_tag(k0RTT, std::string_view());
    if (rtt_estimate_us_ >= 0) client_hello_.set_tag(kERTT, static_cast<uint32_t>(rtt_estimate_us_ / 1000));
  }
  if (!early_data_.empty()) {
    if (crypto_config_) {
      // Without a pair, as in a plain one-RTT attempt, EncryptEarlyData returns nothing, so the
      // early data is not sent in the clear here. BuildClientResponse carries it once keys exist.
      client_hello_.set_early_data(CryptoHandshakeUtils::EncryptEarlyData(
          crypters_.get(), PacketNumber(client_hello_.packet_number()), early_data_));
    } else {
      client_hello_.set_early_data(early_data_);
    }
  } else if (crypto_config_) {
    // Says that an encrypted attempt has no early data. ProcessDataPacket reads the same tag in
    // the peer's hello to decide whether a data packet may complete the handshake.
    client_hello_.set_tag(kNELD, std::string_view());
  }
  if (!option_block_.empty()) client_hello_.set_opt(option_block_);
  if (perspective_fixed_) client_hello_.set_tag(kP2PP, static_cast<uint32_t>(perspective_));
  if (request_multipath_) client_hello_.set_tag(kMLTP, std::string_view());
  if (forged_protocol_type_ != 0) client_hello_.set_tag(kFGPT, static_cast<uint32_t>(forged_protocol_type_));
}

// Sends the stored hello again unless |rebuild| is set or none exists yet. Resending the same
// bytes matters, because the server's signature covers them and its answer names their packet
// number.
bool DanglingClientConnection::SendClientHello(NetworkInterface* network, const NetworkAddress& remote, bool rebuild) {
  if (!client_hello_.IsInitialized() || rebuild) BuildClientHello();
  // Set once and not moved by resends, so the handshake time reported later counts from the first
  // hello, lost ones included.
  if (first_hello_time_ == Time::Zero()) first_hello_time_ = clock_->Now();
  const bool sent = SendDatagram(network, remote, client_hello_, copies_);
  UpdateRetransmissionAlarm();
  CLIENT_LOG(1) << "start " << retransmission_count_ << "th connect, send client hello " << client_hello_;
  return sent;
}

// Serialises once and sends the same bytes |copies| times. One failed copy makes the result false,
// but the remaining copies are still tried.
bool DanglingClientConnection::SendDatagram(NetworkInterface* network, const NetworkAddress& remote,
                                            const InitialPacket& packet, uint32_t copies) {
  memory::MemSlice slice;
  if (network == nullptr || !packet.SerializeTo(&slice)) return false;
  const memory::MemSliceSpan span(slice);
  bool all_sent = true;
  for (uint32_t i = 0; i < copies; ++i) {
    const bool sent = local_.has_value() ? network->SendBuffer(*local_, remote, span) : network->SendBuffer(remote, span);
    all_sent = all_sent && sent;
  }
  return all_sent;
}

void DanglingClientConnection::UpdateRetransmissionAlarm() {
  const Time now = clock_->Now();
  // With bit 0 set the period is fixed and resending stops early. The first send and the first
  // resend arm the alarm; the second resend finds the count at 2 and cancels it, so the packet
  // goes out three times.
  if ((config_.GetDefaultDisableConfigSets() & 1) != 0) {
    if (retransmission_count_ >= 2) {
      retransmission_alarm_->Cancel();
    } else {
      retransmission_alarm_->Update(now + kDisabledBackoffPeriod, Delta::FromMilliseconds(1));
    }
    return;
  }
  // A response timeout measured by ProcessDataPacket replaces the default once it is zero or more.
  // Up to 99 ms of jitter is added before ShiftedPeriod applies the retransmission count.
  const Delta base = client_response_timeout_ >= Delta::Zero() ? client_response_timeout_ : kClientHelloTimeout;
  const Delta jitter = Delta::FromMilliseconds(random_->RandUint32() % 100);
  const Delta period = ShiftedPeriod(base + jitter, retransmission_count_);
  retransmission_alarm_->Update(now + period, Delta::FromMilliseconds(1));
}

void DanglingClientConnection::OnRetransmissionTimeout() {
  // Counted before sending, because the send arms the next alarm from this value.
  ++retransmission_count_;
  switch (state_) {
    case kSynSent:
      SendClientHello(network_.get(), remote_, false);
      break;
    case kSynReceived:
      // While certificate pieces are still arriving the state is already syn-received but no
      // response exists, so there is nothing to resend and the alarm is not armed again here.
      if (client_response_.IsInitialized()) {
        client_response_.set_tag(kREXF, std::string_view());
        SendClientResponse(network_.get(), local_.value_or(NetworkAddress()), remote_);
      }
      break;
    case kUnconnected:
      break;
  }
}

// Starts over with a rebuilt hello, and so with a new packet number and nonce. The role goes back
// to client because the earlier one may have been settled with a peer that is no longer answering.
void DanglingClientConnection::TimeToReconnect() {
  reconnect_alarm_->Cancel();
  perspective_ = Perspective::kClient;
  retransmission_count_ = 0;
  SendClientHello(network_.get(), remote_, true);
}

// Only reports: state_ and the other alarms stay as they are, and what happens to the attempt is
// the delegate's decision.
void DanglingClientConnection::OnHandshakeTimeout() {
  if (delegate_ != nullptr) delegate_->OnHandshakeError(this, remote_, ErrorEventType::kHandshakeTimedOut);
}

bool DanglingClientConnection::IsFromAnotherHost(const NetworkAddress& remote) const {
  // The attempt talks to the host it was started towards. Anyone who read the connection id from
  // the hello could otherwise end the attempt, or slip datagrams in for the connection it makes.
  if (remote == remote_) return false;
  KVT_LOG_LIMITED(logging::kWarning) << "[remote:" << remote << "] handshake datagram for the attempt towards "
                                     << remote_ << " from another host, dropped";
  return true;
}

// Returns false for a datagram from another host and for a reset, and true for everything else,
// including packets that were ignored or answered with a reset.
bool DanglingClientConnection::ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& local,
                                                    const NetworkAddress& remote, const InitialPacket& packet) {
  DestructorGuard guard(this);
  if (IsFromAnotherHost(remote)) return false;
  // The address the packet arrived on becomes the source for later sends. It is taken over after
  // the host check, so a stray datagram cannot change it.
  local_ = local;
  if (HasRst(packet)) {
    OnPeerReset(packet);
    return false;
  }
  switch (state_) {
    case kUnconnected:
      DoHandshakeWhenUnconnected(network, local, remote, packet);
      break;
    case kSynSent:
      // A false result means that the packet is a server hello. state_ has moved on by then, and
      // the same packet goes straight to the next step.
      if (!DoHandshakeWhenSynSent(network, local, remote, packet)) {
        DoHandshakeWhenSynReceived(network, local, remote, packet);
      }
      break;
    case kSynReceived:
      DoHandshakeWhenSynReceived(network, local, remote, packet);
      break;
  }
  return true;
}

void DanglingClientConnection::DoHandshakeWhenUnconnected(NetworkInterface* network, const NetworkAddress& local,
                                                          const NetworkAddress& remote, const InitialPacket& packet) {
  CLIENT_LOG(1) << "unknown initail pkt " << packet << ", state: " << StateToString(state_) << ", send rst";
  SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
}

// Handles the first answer to our hello. True means that the packet has been dealt with here, by a
// reset or as a simultaneous open; false passes a syn with ack on to DoHandshakeWhenSynReceived.
bool DanglingClientConnection::DoHandshakeWhenSynSent(NetworkInterface* network, const NetworkAddress& local,
                                                      const NetworkAddress& remote, const InitialPacket& packet) {
  if (IgnoresPeerAttempt(packet)) return true;
  if (!HasSyn(packet)) {
    if (HasAck(packet)) {
      CLIENT_LOG(1) << "not in " << StateToString(kSynReceived) << " and recv ack " << packet;
    } else {
      CLIENT_LOG(1) << "invalid initial pkt: " << packet << ", send rst";
    }
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return true;
  }
  state_ = kSynReceived;
  // Encryption has to be wanted by both ends or by neither. An offer on one side alone ends in a
  // reset, so there is no silent change to an unencrypted connection.
  if (HasTag(packet, kCPTO) != (crypto_config_ != nullptr)) {
    CLIENT_LOG(1) << "the demand for crypto at the remote end is different from ours. " << packet;
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return true;
  }
  if (HasTag(packet, kPDMD)) {
    CLIENT_LOG(1) << "remote demand proof but it is not supported, reply rst. " << packet;
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidProofDemand);
    return true;
  }
  if (HasAck(packet)) return false;

  // A syn without ack: the peer is a client too.
  if (packet.packet_number() == client_hello_.packet_number()) {
    CLIENT_LOG(1) << "same syn from remote " << packet << ", fail to determine perspective for both side"
                  << ", reconnect";
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return true;
  }
  uint32_t peer_perspective = 0;
  if (packet.get_tag(kP2PP, &peer_perspective)) {
    // The peer states its own role, so this end takes the other one. That is refused if our role
    // was fixed beforehand and differs.
    const Perspective wanted = Opposite(peer_perspective);
    if (perspective_fixed_ && perspective_ != wanted) {
      CLIENT_LOG(1) << "perspective conflict, local " << static_cast<int>(perspective_) << ", remote "
                    << peer_perspective;
      SendResetPacket(network, local, remote, &packet, ErrorEventType::kPerspectiveConflict);
      return true;
    }
    if (!perspective_fixed_) {
      perspective_ = wanted;
      CLIENT_LOG(1) << "explicit notified perspective by peer, set local " << "perspective to: "
                    << static_cast<int>(perspective_);
    }
  } else if (!perspective_fixed_) {
    perspective_fixed_ = true;
    // The end with the smaller number becomes the client. If the peer sent 100 and we sent 200, we
    // become the server, while the peer sees 200 against its own 100 and stays the client. Equal
    // numbers give no answer, which is why they were reset above.
    perspective_ =
        packet.packet_number() < client_hello_.packet_number() ? Perspective::kServer : Perspective::kClient;
  }
  peer_hello_ = packet;
  CLIENT_LOG(1) << "new syn from remote " << packet << ", start simultaneous open";
  // Runs after the role is settled, because DerivePair orders the nonces by perspective_. Doing it
  // earlier could give the two ends different keys.
  if (crypto_config_ && !crypters_) {
    std::string_view crypto_bytes;
    KvtTagValueMap peer_info;
    if (packet.get_tag(kCPTO, &crypto_bytes) && peer_info.SerializeFrom(crypto_bytes)) {
      crypters_ = DerivePair(peer_info);
    }
    if (!crypters_) {
      SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidCryptoComputeSharedKey);
      return true;
    }
    if (zero_rtt_helper_ != nullptr) zero_rtt_helper_->CacheServerConfig(clock_->Now(), remote, peer_info);
  }
  // ProcessDataPacket measures the response timeout from this moment.
  client_response_send_time_ = clock_->Now();
  BuildClientResponse(packet);
  SendClientResponse(network, local, remote);
  if (delegate_ != nullptr) delegate_->OnSimultaneousOpen(PacketNumber(packet.packet_number()));
  return true;
}

bool DanglingClientConnection::IgnoresPeerAttempt(const InitialPacket& packet) const {
  // A client that demands a proof talks only to a server that answers its own hello: a peer
  // starting its own attempt (a hello without ack) could take the server's place in a
  // simultaneous open, receive the early data under a key it shares, or replace this attempt.
  if (!proof_verifier_ || !HasSyn(packet) || HasAck(packet)) return false;
  CLIENT_LOG(1) << "ignore the peer's own hello while a proof is demanded: " << packet;
  return true;
}

// Needs crypto_config_ with a key exchange and a final perspective_. Null means that the peer's
// parameters were incomplete, did not match ours or could not be used.
std::shared_ptr<CrypterPair> DanglingClientConnection::DerivePair(const KvtTagValueMap& peer_info) {
  auto crypters = CryptoHandshakeUtils::DeriveCryptoPairForClient(*crypto_config_->key_exchange(),
                                                                  crypto_config_->cipher_config(), peer_info,
                                                                  perspective_);
  platform_->CalibrateTimeAccuracy();
  return crypters;
}

// Handles the server's hello, or the closing ack of a simultaneous open. Repeats and answers to
// other hellos are filtered out first; with a proof demanded, certificate pieces are then
// collected over several packets, and the connection is attempted once they are complete.
void DanglingClientConnection::DoHandshakeWhenSynReceived(NetworkInterface* network, const NetworkAddress& local,
                                                          const NetworkAddress& remote, const InitialPacket& packet) {
  if (IgnoresPeerAttempt(packet)) return;
  const bool has_peer_hello = peer_hello_.IsInitialized();
  // A packet without syn is acceptable only as an ack that follows a stored peer hello, since the
  // peer's parameters must come from somewhere.
  if (!HasSyn(packet) && !(HasAck(packet) && has_peer_hello)) {
    CLIENT_LOG(1) << "invalid initial pkt: " << packet << ", send rst";
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return;
  }
  // Hellos may be sent in several copies, so an identical one is expected and needs no answer.
  if (has_peer_hello && packet == peer_hello_) {
    CLIENT_LOG(0) << "duplicate server hello, ignore";
    return;
  }
  // The peer has begun a new attempt. What becomes of this one is left to the delegate.
  if (HasSyn(packet) && !HasAck(packet)) {
    CLIENT_LOG(1) << "new syn " << packet << " found in client response, start reconnection";
    if (delegate_ != nullptr) delegate_->OnClientReconnect(network, local, remote, packet);
    return;
  }
  // An answer to a hello that has since been rebuilt names the old number. It is dropped quietly,
  // and a reset is sent only under the strict check.
  if (packet.ack_packet_number() != client_hello_.packet_number()) {
    const bool strict = config_.builder_config.has_value() &&
                        config_.builder_config->enable_strictly_handshake_check.value_or(false);
    CLIENT_LOG(1) << "acked_pkt_no: " << packet.ack_packet_number()
                  << ",  not match syn pkt_no: " << client_hello_.packet_number() << ", strict check: " << strict;
    if (strict) SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return;
  }
  if (proof_verifier_) {
    uint32_t piece_id = 0;
    std::string_view piece;
    if (!packet.get_tag(kPEID, &piece_id) || !packet.get_tag(kCRT, &piece)) {
      CLIENT_LOG(1) << "cert chain not found for proof verification in: " << packet;
      SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidProofDemand);
      return;
    }
    // The id packs three values: the count in the low byte, the index in the next and the chain
    // length in the upper 16 bits. For example, 0x0BB80206 is piece 2 of 6 in a chain of 3000
    // bytes.
    const auto index = static_cast<uint8_t>(piece_id >> 8);
    if (HasSyn(packet) && has_peer_hello) {
      uint32_t stored_id = 0;
      peer_hello_.get_tag(kPEID, &stored_id);
      const auto stored_index = static_cast<uint8_t>(stored_id >> 8);
      // Pieces of one server hello have consecutive packet numbers, so their plain numbers differ.
      // Taking each back to its first piece makes them comparable: packet 103 with index 3 and
      // packet 101 with index 1 both lead to 100.
      if (FirstPieceNumber(packet.packet_number(), index) !=
          FirstPieceNumber(peer_hello_.packet_number(), stored_index)) {
        CLIENT_LOG(1) << "server hello pkt no not same from remote client " << packet
                      << ", first syn: " << peer_hello_ << ", send rst";
        SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
        return;
      }
    }
    const PacketNumber number(packet.packet_number());
    if (cert_pieces_) {
      if (!cert_pieces_->IsValidPiece(number, index)) {
        CLIENT_LOG(1) << "invalid piece for cert chain: " << packet;
        SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidProofDemand);
        return;
      }
    } else {
      // The first piece to arrive, whatever its index, sets the count, the length and the base
      // number that later pieces are checked against.
      cert_pieces_ = std::make_unique<CachedCertChainPieces>(static_cast<uint8_t>(piece_id),
                                                             static_cast<uint16_t>(piece_id >> 16),
                                                             PacketNumber(FirstPieceNumber(packet.packet_number(), index)));
    }
    const bool added = cert_pieces_->AddPiece(index, piece);
    // A repeated piece or an incomplete set ends here without a response. The packet is stored, so
    // the next piece can be compared with it.
    if (!added || !cert_pieces_->IsComplete()) {
      peer_hello_ = packet;
      CLIENT_LOG(0) << "receive server hello piece id: " << static_cast<int>(index) << ", " << cert_pieces_->size()
                    << "/" << static_cast<int>(cert_pieces_->count()) << ", not complete";
      return;
    }
    CLIENT_LOG(0) << "receive server hello piece id: " << static_cast<int>(index) << ", " << cert_pieces_->size() << "/"
                  << static_cast<int>(cert_pieces_->count()) << ", complete";
  } else if (HasSyn(packet) && has_peer_hello && packet.packet_number() != peer_hello_.packet_number()) {
    CLIENT_LOG(1) << "server hello pkt no not same from remote client " << packet << ", first syn: " << peer_hello_;
    SendResetPacket(network, local, remote, &packet, ErrorEventType::kInvalidHandshake);
    return;
  }
  // An ack without syn carries no parameters, so the stored hello supplies them and the packet
  // itself is passed on as the last one. Only a syn still needs a response from us.
  const InitialPacket hello = HasSyn(packet) ? packet : peer_hello_;
  const Optional<ErrorEventType> error =
      MaybeEstablishConnection(network, local, remote, hello, packet, HasSyn(packet));
  if (error.has_value()) SendResetPacket(network, local, remote, &packet, *error);
}

// Joins the pieces, has the delegate unpack the chain and verifies the signature. No value means
// success; a failure at any stage becomes kInvalidProofDemand, which the caller turns into a
// reset.
Optional<ErrorEventType> DanglingClientConnection::VerifyServerProof(const InitialPacket& hello) {
  if (!cert_pieces_ || !cert_pieces_->IsComplete() || cert_pieces_->size() == 0) {
    CLIENT_LOG(1) << "not enough cert chain for proof verification in: " << hello;
    return ErrorEventType::kInvalidProofDemand;
  }
  std::string_view proof;
  if (!hello.get_tag(kPROF, &proof)) {
    CLIENT_LOG(1) << "not enough info for proof verification in: " << hello;
    return ErrorEventType::kInvalidProofDemand;
  }
  const std::string compressed = cert_pieces_->PieceTogether();
  std::vector<std::string> certs;
  if (cert_chain_delegate_ == nullptr || compressed.empty() ||
      !cert_chain_delegate_->GetDecompressedChain(compressed, &certs)) {
    CLIENT_LOG(1) << "Fail to decompress cert chain for buffer: " << base::BinaryToHexString(compressed);
    return ErrorEventType::kInvalidProofDemand;
  }
  std::string_view server_config;
  hello.get_tag(kCPTO, &server_config);
  std::string error_details;
  // The proof covers the server's CPTO bytes and our hello as serialised now, so client_hello_
  // must still be exactly what was sent. Changing a tag on it after sending would make a valid
  // proof fail.
  if (!proof_verifier_->VerifyProof(hostname_, remote_.GetPort(), server_config, Serialized(client_hello_), certs,
                                    proof, &error_details, clock_->Now(), verify_names_)) {
    CLIENT_LOG(1) << "Fail to verify remote identity in " << hello;
    return ErrorEventType::kInvalidProofDemand;
  }
  // Reached only after the proof holds, so the delegate is not told of a chain that failed.
  cert_chain_delegate_->OnChainVerified(certs);
  return std::nullopt;
}

// Finishes the handshake: settles the role, derives keys, checks the proof, answers if asked to,
// then hands everything to the delegate. An error is returned before any response is sent, and the
// caller sends the reset.
Optional<ErrorEventType> DanglingClientConnection::MaybeEstablishConnection(NetworkInterface* network,
                                                                            const NetworkAddress& local,
                                                                            const NetworkAddress& remote,
                                                                            const InitialPacket& hello,
                                                                            const InitialPacket& last,
                                                                            bool send_response) {
  uint32_t peer_perspective = 0;
  if (hello.get_tag(kP2PP, &peer_perspective) && perspective_ != Opposite(peer_perspective)) {
    perspective_ = Opposite(peer_perspective);
    CLIENT_LOG(1) << "explicit notified perspective by peer, set local " << "perspective to: "
                  << static_cast<int>(perspective_);
  }
  KvtTagValueMap peer_info;
  bool derived_here = false;
  // A simultaneous open has already derived the pair. After a zero-RTT start crypters_ was handed
  // away, so a new pair is derived here from the server's actual answer.
  if (crypto_config_ && !crypters_) {
    std::string_view crypto_bytes;
    if (!hello.get_tag(kCPTO, &crypto_bytes) || !peer_info.SerializeFrom(crypto_bytes)) {
      return ErrorEventType::kInvalidCryptoComputeSharedKey;
    }
    std::string_view own_id;
    std::string_view peer_id;
    // Our hello carries an SCID if it was built on a cached server config. The server must name
    // the same one, otherwise the attempt ends here.
    if (client_hello_.get_tag(kSCID, &own_id) && (!peer_info.get_tag(kSCID, &peer_id) || peer_id != own_id)) {
      CLIENT_LOG(1) << "client scid and server scid not match," << " stop zero rtt handshake connection";
      return ErrorEventType::kInvalidCryptoComputeSharedKey;
    }
    crypters_ = DerivePair(peer_info);
    if (!crypters_) return ErrorEventType::kInvalidCryptoComputeSharedKey;
    derived_here = true;
  }
  // Comes before the response is built, because the response can carry our early data, which is
  // meant for a server that has proved itself.
  if (proof_verifier_) {
    if (Optional<ErrorEventType> error = VerifyServerProof(hello)) return error;
  }
  // Only a configuration that passed the proof (when one was demanded) is remembered for later
  // zero-RTT attempts.
  if (derived_here && zero_rtt_helper_ != nullptr) zero_rtt_helper_->CacheServerConfig(clock_->Now(), remote, peer_info);

  // False when a data packet completes the handshake, since a response was sent earlier.
  if (send_response) {
    BuildClientResponse(hello);
    SendClientResponse(network, local, remote);
  }
  retransmission_count_ = 0;
  // Has to follow the response, because SendClientResponse arms the retransmission alarm again.
  retransmission_alarm_->Cancel();
  reconnect_alarm_->Cancel();

  // Multipath stays on only if the peer returns the tag. A non-empty value is read as our own
  // public address; one that does not parse is logged and multipath stays on.
  if (request_multipath_) {
    std::string_view multipath;
    if (hello.get_tag(kMLTP, &multipath)) {
      if (!multipath.empty()) {
        NetworkAddress address;
        if (address.FromPackedString(multipath.data(), multipath.size())) {
          local_public_address_ = address;
          CLIENT_LOG(1) << "Parse local public address: " << local_public_address_;
        } else {
          CLIENT_LOG(1) << "Fail to parse multipath info from remote";
        }
      }
    } else {
      request_multipath_ = false;
    }
  }

  Connection::InitialInfo info;
  // Data packets are numbered on from the hellos: after a hello numbered 41 the first is 42. The
  // mask makes the number wrap within its width.
  info.peer_initial_packet_number = PacketNumber((hello.packet_number() + 1) & kPacketNumberMask);
  info.self_initial_packet_number = PacketNumber((client_hello_.packet_number() + 1) & kPacketNumberMask);
  info.handshake_rtt = clock_->Now() - first_hello_time_;
  info.connection_id = connection_id_;
  info.perspective = perspective_;
  info.enable_multipath = request_multipath_;
  info.local_public_address = local_public_address_;
  info.forged_protocol_type = forged_protocol_type_;

  KvtConfig received_config;
  received_config.SerializeFrom(hello.opt());
  // The hello's early data takes precedence, and the last packet's is used if the hello has none.
  // Without a decrypter it is passed on as received; if decryption fails the delegate gets an
  // empty vector.
  std::vector<uint8_t> received_early_data = !hello.early_data().empty() ? hello.early_data() : last.early_data();
  if (!received_early_data.empty() && crypters_ && crypters_->decrypter) {
    received_early_data = CryptoHandshakeUtils::DecryptEarlyData(crypters_.get(), PacketNumber(hello.packet_number()),
                                                                 received_early_data);
  }
  std::unique_ptr<PacketWriterInterface> writer = std::make_unique<PacketWriterImpl>(network_, local, remote);
  if (delegate_ != nullptr) {
    // The pair is moved to the delegate, which leaves crypters_ null, along with copies of the
    // datagrams that arrived ahead of the handshake's end.
    delegate_->OnHandshakeFinished(std::move(writer), HandshakeType::kOneRtt, info, cached_datagrams_, received_config,
                                   early_data_, std::move(received_early_data), client_response_, last,
                                   std::move(crypters_), context_);
  }
  return std::nullopt;
}

void DanglingClientConnection::BuildClientResponse(const InitialPacket& answered) {
  // Reuses our hello's number and acknowledges the peer's, which lets the peer match the response
  // to its own hello.
  client_response_ = InitialPacket(client_hello_.packet_number(), 0, answered.packet_number());
  if (perspective_fixed_) client_response_.set_tag(kP2PP, static_cast<uint32_t>(perspective_));
  if (connection_id_.has_value()) client_response_.set_connection_id(*connection_id_);
  client_response_.set_ack();
  // An answer to a hello without ack is a simultaneous open, so the response must also serve as
  // our hello for the peer.
  if (!HasAck(answered)) client_response_.set_syn();
  if (!early_data_.empty()) {
    if (crypters_ && crypters_->encrypter) {
      // The response keeps the same packet number each time it is built, and an encrypter may
      // refuse to seal a number twice under one key. The sealed bytes are therefore kept and used
      // again for as long as the pair is the same one.
      if (sealed_with_.lock() != crypters_) {
        sealed_response_early_data_ = CryptoHandshakeUtils::EncryptEarlyData(
            crypters_.get(), PacketNumber(client_response_.packet_number()), early_data_);
        sealed_with_ = crypters_;
      }
      client_response_.set_early_data(sealed_response_early_data_);
    } else {
      client_response_.set_early_data(early_data_);
    }
  }
  // The crypto parameters go along only when the response doubles as a hello; a server that
  // acknowledged our hello already has them.
  if (HasSyn(client_response_) && crypto_config_) {
    CryptoHandshakeUtils::FillCryptoInfo(crypto_config_->cipher_config(), &client_response_);
  }
}

bool DanglingClientConnection::SendClientResponse(NetworkInterface* network, const NetworkAddress& /*local*/,
                                                  const NetworkAddress& remote) {
  const bool sent = SendDatagram(network, remote, client_response_, copies_);
  UpdateRetransmissionAlarm();
  CLIENT_LOG(1) << "current in " << retransmission_count_ << "th connect, send client response " << client_response_;
  return sent;
}

void DanglingClientConnection::SendResetPacket(NetworkInterface* network, const NetworkAddress& /*local*/,
                                               const NetworkAddress& remote, const InitialPacket* answered,
                                               Optional<ErrorEventType> event) {
  // A reset has number 0 and acknowledges the packet it answers, so that the peer can tell which
  // one was refused. Without such a packet the ack flag stays off.
  InitialPacket reset(0, 0, answered != nullptr ? answered->packet_number() : 0);
  if (connection_id_.has_value()) reset.set_connection_id(*connection_id_);
  reset.set_rst();
  if (answered != nullptr) reset.set_ack();
  SendDatagram(network, remote, reset, 1);
  // Callers that pass no event send a reset without reporting an error to the delegate.
  if (event.has_value() && delegate_ != nullptr) delegate_->OnHandshakeError(this, remote, *event);
}

void DanglingClientConnection::OnPeerReset(const InitialPacket& packet) {
  // A reset counts only if it acknowledges our current hello, so a late one for an earlier hello
  // does not end this attempt.
  if (!dangling::AcknowledgesLastSent(client_hello_, packet)) {
    CLIENT_LOG(1) << "Recieve invalid RST: " << packet << ", current client hello no: "
                  << client_hello_.packet_number() << ", ignore";
    return;
  }
  CLIENT_LOG(1) << "Recieve valid RST: " << packet << ", reset connection";
  // Done before the delegate is told, so a new attempt started from inside that call is not undone
  // afterwards.
  ResetState();
  if (delegate_ != nullptr) delegate_->OnHandshakeError(this, remote_, ErrorEventType::kResetByPeer);
}

// Handles data that arrives before the handshake is complete. Depending on state and tags it is
// ignored, cached for the coming connection, or taken as a sign that the peer has finished and
// used to complete the handshake. True means that the datagram was taken up.
bool DanglingClientConnection::ProcessDataPacket(NetworkInterface* network, const NetworkAddress& local,
                                                 const NetworkAddress& remote, const memory::MemSlice& datagram) {
  DestructorGuard guard(this);
  if (IsFromAnotherHost(remote)) return false;
  local_ = local;
  const bool strict =
      config_.builder_config.has_value() && config_.builder_config->enable_strictly_handshake_check.value_or(false);
  if (state_ == kUnconnected || state_ == kSynSent) {
    if (!strict) {
      CLIENT_LOG(0) << "data packet in " << StateToString(state_) << ", ignore.";
      return false;
    }
    CLIENT_LOG(1) << "data packet in " << StateToString(state_) << ", send rst";
    SendResetPacket(network, local, remote, nullptr, std::nullopt);
    ResetState();
    // A reconnect that is already scheduled keeps its time, so a burst of data packets does not
    // push it back. The count is limited to 15 before it is used as a shift.
    if (!reconnect_alarm_->IsSet()) {
      const Delta jitter = Delta::FromMilliseconds(random_->RandUint32() % 100);
      const Delta backoff = std::min(ShiftedPeriod(kReconnectStep + jitter, std::min(retransmission_count_, 15u)),
                                     kReconnectCap);
      reconnect_alarm_->Update(clock_->Now() + kReconnectBase + backoff, Delta::FromMilliseconds(1));
    }
    return false;
  }
  // A peer that started with zero-RTT may send data right behind its hello, so the data waits in
  // the cache until the handshake ends.
  if (HasTag(peer_hello_, k0RTT)) {
    CacheDatagram(datagram);
    return true;
  }
  if (IsValidPktToCache(datagram)) {
    CacheDatagram(datagram);
    // An encrypted peer hello without NELD means that early data may still be on its way, so the
    // response is sent again with kREXF instead of finishing here.
    if (HasTag(peer_hello_, kCPTO) && !HasTag(peer_hello_, kNELD)) {
      // Only a built client response can be sent again: before it exists (certificate pieces still
      // arriving) there is neither a packet to send nor a send time to measure from.
      if (client_response_timeout_ >= Delta::Zero() || !client_response_.IsInitialized()) return false;
      // Done once: from now on the value is no longer negative, which the test above notices. A
      // response sent 80 ms ago with a clock deviation of 20 ms gives 80 ms, which then becomes
      // the base for resending.
      client_response_timeout_ = std::max(clock_->Now() - client_response_send_time_, clock_->MaxDeviation());
      CLIENT_LOG(1) << "lost client response in crypto handshake," << " reqeust rexfer. Reset client response timeout "
                    << client_response_timeout_.ToMilliseconds() << " ms";
      client_response_.set_tag(kREXF, std::string_view());
      SendClientResponse(network, local, remote);
      return false;
    }
    // A copy, because the delegate is called underneath and may start something that resets
    // peer_hello_.
    const InitialPacket hello = peer_hello_;
    const Optional<ErrorEventType> error = MaybeEstablishConnection(network, local, remote, hello, hello, false);
    if (error.has_value()) {
      CLIENT_LOG(1) << "data packet in " << StateToString(state_) << ", fail to establish connection";
      SendResetPacket(network, local, remote, nullptr, *error);
    }
    return true;
  }
  CLIENT_LOG(1) << "data packet in " << StateToString(state_) << ", fail to establish connection";
  SendResetPacket(network, local, remote, nullptr, ErrorEventType::kInvalidDataPacket);
  return false;
}

bool DanglingClientConnection::IsValidPktToCache(const memory::MemSlice& datagram) const {
  if (forged_protocol_type_ != 0) return true;
  DataReader reader(datagram);
  uint32_t header = 0;
  if (!reader.ReadValue(&header)) return false;
  // The packet number sits in the upper 24 bits of the first 32-bit value, so 0x00006501 carries
  // number 101. With a peer hello numbered 100, the numbers 100 to 200 are accepted. Forged
  // protocol types skip this test.
  const uint64_t number = header >> 8;
  const uint64_t first = peer_hello_.packet_number();
  return number >= first && number <= first + 100;
}

void DanglingClientConnection::CacheDatagram(const memory::MemSlice& datagram) {
  // The limit is tested before adding, so the total can pass it by one datagram; later ones are
  // dropped without a log line.
  if (cached_bytes_ > kMaxCachedBytes) return;
  cached_datagrams_.push_back(datagram);
  cached_bytes_ += datagram.Length();
}

bool DanglingClientConnection::MaybeEstablishedConnectionInZeroRtt(const NetworkAddress& remote) {
  // An existing alarm means that zero-RTT has been started once, so a rebuilt hello goes through
  // the ordinary handshake.
  if (!enable_zero_rtt_ || zero_rtt_alarm_) return false;
  if (crypto_config_) {
    // The cached config must fit the peer as well as both algorithms, because the keys are derived
    // from it without waiting for an answer.
    const KvtTagValueMap* cached = zero_rtt_helper_->GetCachedServerConfig(
        remote, crypto_config_->key_exchange()->type(), crypto_config_->aead());
    if (cached == nullptr) {
      CLIENT_LOG(1) << "Fail to enable zero due to server " << "config not found in cache";
      return false;
    }
    std::string_view server_config_id;
    if (!cached->get_tag(kSCID, &server_config_id)) {
      CLIENT_LOG(1) << "Fail to find  kSCID tag in server config";
      return false;
    }
    crypters_ = DerivePair(*cached);
    if (!crypters_) {
      CLIENT_LOG(1) << "Fail to enable zero due to crypter pair derive fail";
      return false;
    }
    client_hello_.set_tag(kSCID, server_config_id);
  }
  zero_rtt_alarm_ = platform_->CreateAlarm(nullptr);
  zero_rtt_alarm_->SetCallback([this] {
    DestructorGuard guard(this);
    OnZeroRttAlarm();
  });
  // Due at once, but run from the alarm and not from here: the hello is still being built, and the
  // delegate should get the connection after it has been sent.
  zero_rtt_alarm_->Update(clock_->Now(), Delta::Zero());
  return true;
}

std::unique_ptr<PacketWriterInterface> DanglingClientConnection::MakeWriter() const {
  if (local_.has_value()) return std::make_unique<PacketWriterImpl>(network_, *local_, remote_);
  return std::make_unique<PacketWriterImpl>(network_, remote_);
}

// Reports a connection that no server has answered yet. The handshake time is -1 because none was
// measured, and the RTT estimate stands in for it. Moving the pair away leaves crypters_ empty, so
// the server's later hello leads to a fresh derivation and a second, one-RTT report.
void DanglingClientConnection::OnZeroRttAlarm() {
  Connection::InitialInfo info;
  info.self_initial_packet_number = PacketNumber((client_hello_.packet_number() + 1) & kPacketNumberMask);
  info.handshake_rtt = Delta::FromMicroseconds(-1);
  info.initial_rtt = Delta::FromMicroseconds(rtt_estimate_us_);
  info.connection_id = connection_id_;
  info.perspective = perspective_;
  info.enable_multipath = request_multipath_;
  info.forged_protocol_type = forged_protocol_type_;
  if (delegate_ != nullptr) {
    delegate_->OnHandshakeFinished(MakeWriter(), HandshakeType::kZeroRtt, info, {}, KvtConfig(), early_data_, {},
                                   InitialPacket(), InitialPacket(), std::move(crypters_), context_);
  }
}

}  // namespace quaro::kvt
