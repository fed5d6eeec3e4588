/*
 * Proves that a new address pair works in both directions, then replaces itself with a full Path.
 * Validations are repeated on a back-off alarm until an event acknowledging own_syn_, or a data
 * packet numbered just after the peer's syn, marks the peer as validated. Once peer_syn_ is known
 * too, Accept builds the Path and gives it to the visitor. A deadline, an abandon from the peer or
 * ClosePath leads to Close instead, and later validations then get resets until the linger time
 * ends. Accept and Close may both end in this object's destruction, so no member may be touched
 * after them.
 */
#include "kvt/network/dangling_path.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

using time::Time;
using Delta = DanglingPath::Delta;

namespace {

constexpr Delta kValidationTimeout = Delta::FromSeconds(2);
constexpr Delta kLingerTime = Delta::FromSeconds(2);
// Each send doubles the wait: with no event arriving in between, validations leave at 0, 100, 300,
// 700 and 1500 ms, and the next, due at 3100 ms, falls behind the 2 s deadline.
constexpr Delta kFirstRetransmission = Delta::FromMilliseconds(100);
constexpr Delta kAlarmGranularity = Delta::FromMilliseconds(1);
constexpr uint8_t kMaxResets = 5;
// The back-off exponent stops growing here (the validation deadline comes long before).
constexpr uint8_t kMaxBackoffExponent = 16;
// Data packets numbered this far after the peer's syn show that the peer sends on the path.
constexpr uint32_t kMaxDataDistance = 9;
constexpr uint8_t kNoPathId = Path::kNoPathId;

// Whether |a| and |b| are the same number in |a|'s space.
bool SameNumber(PacketNumber a, PacketNumber b) { return ((a.word() ^ b.word()) & a.mask()) == 0; }

}  // namespace

// |platform| is copied rather than moved into platform_, because later initialisers still use the
// parameter for the alarms, the clock and the random syn.
DanglingPath::DanglingPath(EventVisitor* visitor, const NetworkAddress& local, const NetworkAddress& remote,
                           uint64_t connection_id, Optional<uint8_t> path_id, Source source,
                           const PacketWriterInterface& writer, std::shared_ptr<PlatformInterface> platform,
                           std::shared_ptr<CrypterPair> crypters, Tracer* tracer, const KvtConfig* config,
                           std::string trace_text)
    : visitor_(visitor),
      local_(local),
      remote_(remote),
      connection_id_(connection_id),
      writer_(writer.Clone(local, remote)),
      platform_(platform),
      crypters_(std::move(crypters)),
      tracer_(tracer),
      trace_text_(std::move(trace_text)),
      retransmission_alarm_(platform->CreateAlarm(nullptr)),
      validation_alarm_(platform->CreateAlarm(nullptr)),
      creation_time_(platform->GetClock()->Now()),
      path_id_(path_id),
      source_(source),
      own_syn_(PacketNumber(platform->GetRandom()->RandUint32() & PacketNumber::kMask)) {
  if (config != nullptr) SetFromConfig(*config);
  retransmission_alarm_->SetCallback(&DanglingPath::OnRetransmissionAlarm, this);
  validation_alarm_->SetCallback(&DanglingPath::OnValidationAlarm, this);
  validation_alarm_->Update(creation_time_ + kValidationTimeout, kAlarmGranularity);
  // A path opened by the peer stays silent here; HandleEvent sends its first validation once there
  // is a peer syn to acknowledge.
  if (source == Source::kSelf) SendValidation();
}

DanglingPath::~DanglingPath() {
  cached_.clear();
  path_handler_.reset();
  retransmission_alarm_.reset();
  validation_alarm_.reset();
  config_.reset();
  writer_.reset();
}

std::string DanglingPath::Descriptor() const {
  std::ostringstream text;
  text << "[" << connection_id_ << "|" << local_ << "->" << remote_ << "] ";
  return text.str();
}

// Never destroyed: a connection thread may still read it while the process exits.
const ConnectionStats& DanglingPath::GetStats() const {
  static const ConnectionStats& kEmptyStats = *new const ConnectionStats{};
  return kEmptyStats;
}

void DanglingPath::set_path_handler(std::unique_ptr<PathHandler> handler) {
  path_handler_ = std::move(handler);
  if (path_handler_ != nullptr) path_handler_->set_target(this);
}

void DanglingPath::ClosePath(ErrorCode code, const std::string& detail) {
  // The handler goes before Close, so it no longer exists when the visitor hears of the closing.
  // It is dropped even when Close does nothing because validation is already over.
  path_handler_.reset();
  Close(Source::kSelf, code, detail);
}

void DanglingPath::SetFromConfig(const KvtConfig& config) {
  // The first configuration is copied and later ones are merged into it. With none at all config_
  // stays null, and Accept passes that null on.
  if (config_ == nullptr) {
    config_ = std::make_unique<KvtConfig>(config);
  } else {
    config_->Merge(config);
  }
}

// The ratio is only stored here; Accept applies it to the new path if it differs from the default
// of 1.0.
void DanglingPath::SetPreferenceRatioWithSpecifiedEndPoint(double ratio, Source source) {
  if (source == Source::kSelf) {
    self_preference_ratio_ = ratio;
  } else {
    peer_preference_ratio_ = ratio;
  }
}

bool DanglingPath::SendEvent(PacketNumber number, PathEventFrame frame) {
  if (writer_ == nullptr) return false;
  // The text is taken now because the frame is moved into the packet before the log line needs it.
  const std::string text = frame.ToDebugString();
  DataPacket packet(number, kDefaultMaxPacketSize(), crypters_.get());
  packet.set_path_id(path_id_.value_or(kNoPathId));
  packet.set_connection_id(connection_id_);
  packet.AddFrame(std::move(frame));
  memory::MemSliceSpan datagram;
  if (!packet.SerializeTo(&datagram, 0) || !writer_->Write(std::move(datagram), 0)) return false;
  KVT_LOG(logging::kInfo) << *this << "Send " << text;
  return true;
}

// With 100 and 101 sealed, a search from 100 returns 102. Without an encrypter nothing counts as
// sealed and |first| comes back unchanged. The unset result means |first| and the next
// kMaxPassedOverNumbers numbers are all sealed, so callers must test it before sending.
PacketNumber DanglingPath::FirstUnsealedNumberFrom(PacketNumber first) const {
  const EncrypterInterface* encrypter = crypters_ != nullptr ? crypters_->encrypter.get() : nullptr;
  PacketNumber number = first;
  if (encrypter == nullptr) return number;
  for (uint32_t passed = 0; encrypter->HasSealed(number.value()); ++passed, ++number) {
    if (passed == SentPacketManager::kMaxPassedOverNumbers) return PacketNumber();
  }
  return number;
}

void DanglingPath::SendValidation() {
  const Optional<PacketNumber> ack = peer_syn_;
  // Every validation names the own syn, but a repeat under encryption cannot reuse the number
  // the first one was sealed with: it takes the next number the key has not sealed. The peer
  // reads the syn from the event, not from the packet number.
  const PacketNumber number = FirstUnsealedNumberFrom(own_syn_);
  if (number.IsInitialized()) {
    SendEvent(number, PathEventFrame::ValidateRequest(path_id_, own_syn_, ack, remote_.ToPackedString()));
  }
  // The alarm is set even when no number was free or the write failed, so the next firing tries
  // again.
  const Time now = platform_->GetClock()->Now();
  const uint8_t exponent = std::min(validation_sends_, kMaxBackoffExponent);
  retransmission_alarm_->Update(now + kFirstRetransmission * (int64_t{1} << exponent), kAlarmGranularity);
  // The count stops at its maximum; wrapping to 0 would restart the back-off at 100 ms.
  if (validation_sends_ < UINT8_MAX) ++validation_sends_;
}

void DanglingPath::SendReset() {
  // Like a repeated validation, a repeated reset moves on past numbers sealed already.
  const PacketNumber number = FirstUnsealedNumberFrom(own_syn_ + 1u);
  if (!number.IsInitialized()) return;
  SendEvent(number, PathEventFrame::Abandon(path_id_, own_syn_, ErrorCode::kReset, "dangling path closed"));
}

void DanglingPath::OnRetransmissionAlarm() {
  if (state_ == kValidating && !peer_validated_) SendValidation();
}

// One alarm serves two deadlines: the validation timeout set by the constructor, and the linger
// time that Close sets in its place. The state tells which one has fired, and an accepted path
// ignores it.
void DanglingPath::OnValidationAlarm() {
  if (state_ == kValidating) {
    Close(Source::kPeer, ErrorCode::kTimedOut, "validation timeout");
    return;
  }
  if (state_ != kClosing) return;
  // The linger time is over; the visitor destroys this path.
  state_ = kClosed;
  if (visitor_ != nullptr) visitor_->OnPathClosed(this);
}

// A path id or syn counts only when both the frame and this path have it, so a frame with neither
// matches.
bool DanglingPath::Match(const PathEventFrame& frame) const {
  if ((frame.flags() & PathEventFrame::kPathIdFlag) && path_id_ && frame.path_id() != *path_id_) return false;
  if ((frame.flags() & PathEventFrame::kSynFlag) && peer_syn_ && !SameNumber(frame.syn(), *peer_syn_)) return false;
  return true;
}

void DanglingPath::HandleSyn(const PathEventFrame& frame) {
  if (peer_syn_ && !SameNumber(frame.syn(), *peer_syn_)) {
    // A restarted peer has to acknowledge our syn again.
    peer_validated_ = (frame.flags() & PathEventFrame::kAckFlag) != 0;
  }
  // Stored only after the comparison above, which needs the previous syn to notice a restart.
  peer_syn_ = frame.syn();
  // The path id is only ever raised: with 3 known, a frame naming 2 changes nothing and one naming
  // 5 makes it 5. Staying below kNoPathId also keeps the cast from losing bits.
  if ((frame.flags() & PathEventFrame::kPathIdFlag) != 0 && frame.path_id() < kNoPathId &&
      (!path_id_ || *path_id_ < frame.path_id())) {
    path_id_ = static_cast<uint8_t>(frame.path_id());
  }
}

bool DanglingPath::HandleEvent(const PathEventFrame& frame) {
  switch (frame.type()) {
    case PathEventFrame::kAbandon:
      if (Match(frame) && state_ == kValidating) Close(Source::kPeer, ErrorCode::kReset, "peer refused to accept");
      return true;
    case PathEventFrame::kValidate:
      break;
    default:
      KVT_LOG(logging::kWarning) << *this << "Get unknown event " << remote_ << "->" << local_ << " type "
                                 << int{frame.type()};
      return false;
  }
  if (state_ == kClosing) {
    // At most five late events draw a reset; further ones are still reported as handled but get no
    // answer.
    if (resets_sent_ < kMaxResets) {
      SendReset();
      ++resets_sent_;
    }
    return true;
  }
  const bool has_syn = (frame.flags() & PathEventFrame::kSynFlag) != 0;
  if ((frame.flags() & PathEventFrame::kAckFlag) != 0) {
    // An acknowledgement of another syn is refused before anything changes, so the syn it may
    // carry is not learnt either.
    if (!SameNumber(own_syn_, frame.ack())) return false;
    peer_validated_ = true;
    if (has_syn) HandleSyn(frame);
  } else if (has_syn) {
    HandleSyn(frame);
  } else {
    return false;
  }
  if (state_ == kValidating && peer_validated_ && peer_syn_) {
    NetworkAddress public_address;
    DataReader reader(frame.detail().data(), frame.detail().size());
    if (public_address.FromPackedString(&reader)) {
      KVT_LOG(logging::kInfo) << *this << "Parse local public address: " << public_address;
    } else {
      public_address = NetworkAddress();
      KVT_LOG(logging::kWarning) << *this << "Fail to parse local public address";
    }
    // This object is gone once Accept returns.
    Accept(has_syn, public_address);
    return true;
  }
  // Answers the peer at once with its syn acknowledged, if known, and moves the repeat alarm one
  // back-off step on.
  SendValidation();
  return true;
}

bool DanglingPath::HandleDataPacket(const memory::MemSlice& datagram, const DataPacket& packet) {
  KVT_LOG(logging::kVerbose) << *this << "Get data packet " << packet.pkt_no();
  if (state_ != kValidating || !peer_syn_) return false;
  // The masked difference survives wrapping: after a syn of kMask, packet 0 is at distance 1. With
  // a syn of 1000, packets 1001 to 1009 pass, while 1000 and 1010 are refused.
  const uint32_t distance = (packet.pkt_no().value() - peer_syn_->value()) & PacketNumber::kMask;
  if (distance < 1 || distance > kMaxDataDistance) return false;
  peer_validated_ = true;
  // The datagram is kept in a block of its own, and parsed again into a packet that refers to
  // it; its body is plain by now (decryption happened in place), so the copy parses unsealed.
  CachedDataPacket cached;
  cached.datagram =
      memory::MemSlice(memory::MemBuf::Create(datagram.Data(), datagram.Length()), datagram.Length());
  cached.packet = std::make_unique<DataPacket>(nullptr);
  if (!cached.packet->SerializeFrom(cached.datagram)) return false;
  cached_.push_back(std::move(cached));
  // This object is gone once Accept returns.
  Accept(false, local_);
  return true;
}

// Needs peer_syn_ to be set, as it is dereferenced without a check. The writer and path handler
// move into the new path, while the crypters stay shared.
void DanglingPath::Accept(bool reply, const NetworkAddress& local_public_address) {
  state_ = kAccepted;
  const Time now = platform_->GetClock()->Now();
  Path::InitialInfo info;
  info.peer_initial_packet_number = *peer_syn_;
  info.self_initial_packet_number = own_syn_ + 1u;
  // Measured from construction, so it includes any back-off waits: created at 10 ms and accepted
  // at 60 ms gives 50 ms.
  info.initial_rtt = now - creation_time_;
  info.connection_id = connection_id_;
  info.path_id = path_id_;
  info.local_public_address = local_public_address;
  info.trace_text = trace_text_;
  Path* path = Path::Create(platform_, info, std::move(writer_), crypters_, nullptr, std::move(path_handler_),
                            tracer_, config_.get());
  if (path == nullptr) return;
  if (self_preference_ratio_ != 1.0) path->SetPreferenceRatioWithSpecifiedEndPoint(self_preference_ratio_, Source::kSelf);
  if (peer_preference_ratio_ != 1.0) path->SetPreferenceRatioWithSpecifiedEndPoint(peer_preference_ratio_, Source::kPeer);
  // A peer that sent its syn still waits to hear it acknowledged; a bare acknowledgement or early
  // data needs no answer.
  if (reply) {
    path->SendPathEventFrame(now, PathEventFrame(PathEventFrame::kValidate, path_id_, std::nullopt, *peer_syn_,
                                                 std::nullopt, path->remote().ToPackedString()));
  }
  // Moved to a local first, because the visitor destroys this object during the call.
  std::vector<CachedDataPacket> cached = std::move(cached_);
  if (visitor_ != nullptr) {
    visitor_->OnPathAccepted(path, std::move(cached));
  } else {
    // Without a visitor nobody takes ownership of the path, so it is deleted here.
    Path::Deleter()(path);
  }
}

void DanglingPath::Close(Source source, ErrorCode code, const std::string& detail) {
  // The first close wins: a repeated one, or one made from inside the visitor's callback, finds
  // the state already changed and does nothing.
  if (state_ != kValidating) return;
  state_ = kClosing;
  validation_alarm_->Update(platform_->GetClock()->Now() + kLingerTime, kAlarmGranularity);
  retransmission_alarm_->Cancel();
  // Last: the visitor's reaction may go as far as destroying the acceptor and this path.
  if (visitor_ != nullptr) visitor_->OnPathClosing(this, source, code, detail);
}

}  // namespace quaro::kvt
