/*
 * Runs one network path of a connection, from creation through handshake, migration and packet
 * size changes to its close. The constructor wires the parts that send, receive, keep time and
 * count around shared round-trip figures and one history of sent packets, and the later methods
 * pass each event on to the parts it concerns. The state goes from open to closing to closed:
 * ClosePathLocally does the work common to the ways of closing, and the time-wait alarm or a
 * remote timeout reports the end to the visitor. Visitor calls can lead to the path's release, so
 * the closing methods hold a DestructorGuard while they still use members.
 */
#include "kvt/network/path.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/options.h"
#include "kvt/base/utils.h"
#include "kvt/base/kvt_version.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

using time::Time;
using Delta = Path::Delta;

namespace {

constexpr Delta kPacingGranularity = Delta::FromMilliseconds(1);
constexpr uint32_t kInitialBurstPackets = 10;
constexpr Bandwidth kMinPacingRate = Bandwidth::FromBitsPerSecond(50000);
constexpr Delta kReorderingCountingInterval = Delta::FromSeconds(10);
constexpr Delta kPaddingMinInterval = Delta::FromMilliseconds(50);
constexpr Delta kDefaultPingInterval = Delta::FromSeconds(3);
constexpr Delta kProbeClusterExpiry = Delta::FromSeconds(3);
constexpr Delta kDefaultAckDelay = Delta::FromMilliseconds(10);
constexpr Delta kTimeWaitDuration = Delta::FromSeconds(5);
// The half and quarter windows below are fractions of this one (10 s, 5 s, 2.5 s), so the three
// have to change together.
constexpr Delta kRecentMinRttWindow = Delta::FromSeconds(10);
constexpr Delta kRecentMinRttHalfWindow = Delta::FromSeconds(5);
constexpr Delta kRecentMinRttQuarterWindow = Delta::FromMilliseconds(2500);
constexpr Delta kFallbackInitialRtt = Delta::FromMilliseconds(1);
// A ratio of 0 is raised to this value, which is also the smallest step an option event can carry,
// since it sends hundredths.
constexpr double kMinPreferenceRatio = 0.01;
constexpr double kMaxPreferenceRatio = 1.0;
// The option key of the preference ratio (x 100) in an option path event.
constexpr uint64_t kPreferenceRatioOption = 0;

const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Wraps a platform timer so that its callback runs with a DestructorGuard held on the path. The
// inner timer is armed with Fire, while the caller's callback waits in callback_. The path is held
// by plain pointer, so the timer must not fire once the path is gone.
class Path::GuardedTimer : public base::Timer {
 public:
  GuardedTimer(Path* path, std::unique_ptr<base::Timer> timer) : path_(path), timer_(std::move(timer)) {}
  void Clear() override { timer_->Clear(); }
  bool IsIdle() const override { return timer_->IsIdle(); }

 protected:
  void UpdateInternal(uint32_t period_ms, std::function<void()> callback) override {
    callback_ = std::move(callback);
    timer_->Update(period_ms, &GuardedTimer::Fire, this);
  }

 private:
  // Calls a copy because a callback that updates this timer again replaces callback_ while it is
  // still running.
  void Fire() {
    // Declared first so that it outlives the guard: the guard's end may destroy this timer.
    std::function<void()> callback = callback_;
    DestructorGuard guard(path_);
    callback();
  }

  Path* path_;
  std::unique_ptr<base::Timer> timer_;
  std::function<void()> callback_;
};

// A platform that gives no timer yields null rather than a wrapper around nothing, since
// GuardedTimer uses its inner timer unchecked.
std::unique_ptr<base::Timer> Path::CreateTimer() {
  std::unique_ptr<base::Timer> timer = platform_->CreateTimer();
  if (timer == nullptr) return nullptr;
  return std::make_unique<GuardedTimer>(this, std::move(timer));
}

void Path::OnSendAlarm() {
  // The guard spans both calls, so the manager is still there for the write even if the report led
  // to the path's release.
  DestructorGuard guard(this);
  ReportUnsentFrames();
  sent_packet_manager_->WriteIfNotBlocked();
}

void Path::OnAckAlarm() {
  DestructorGuard guard(this);
  ack_collector_->OnDelayAckTimeout();
}

// The visitor is detached first, so nothing the teardown sets off can reach it through this path.
// Destroy then has to respect a DestructorGuard still held further up the stack, which is why the
// path is not simply deleted here.
void Path::Deleter::operator()(Path* path) const {
  if (path == nullptr) return;
  path->set_visitor(nullptr);
  path->Destroy();
}

// Returns null without a platform or a writer. The test has to come before construction, because
// the initialiser list already calls the platform. The visitor, handler and configuration may be
// null; they are tested where they are used.
Path* Path::Create(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
                   std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters,
                   EventVisitor* visitor, std::unique_ptr<PathHandler> handler, Tracer* tracer,
                   const KvtConfig* config) {
  if (platform == nullptr || writer == nullptr) return nullptr;
  return new Path(platform, info, std::move(writer), std::move(crypters), visitor, std::move(handler), tracer, config);
}

// writer_ keeps a plain pointer to the writer that the sent-packet manager takes over, so it must
// be initialised before the move; members initialise in declaration order, whatever the order
// written here. An initial round trip of zero or more means the handshake is already finished, a
// negative one that it is not. Several parts receive pointers to other members, so these members
// must not be moved or replaced.
Path::Path(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
           std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters, EventVisitor* visitor,
           std::unique_ptr<PathHandler> handler, Tracer* tracer, const KvtConfig* config)
    : visitor_(visitor),
      platform_(platform),
      clock_(platform->GetClock()),
      creation_time_(clock_->Now()),
      peer_initial_packet_number_(info.peer_initial_packet_number),
      connection_id_(info.connection_id),
      path_id_(info.path_id),
      crypters_(std::move(crypters)),
      receive_packet_(crypters_.get()),
      pacer_(kPacingGranularity, kInitialBurstPackets, kMinPacingRate),
      mtu_prober_(this, clock_),
      tracer_(tracer),
      trace_text_(info.trace_text),
      incoming_(info.peer_initial_packet_number),
      outgoing_(creation_time_, kDefaultMaxPacketSize()),
      send_alarm_(platform->CreateArenaScopedAlarm(nullptr)),
      ack_alarm_(platform->CreateArenaScopedAlarm(nullptr)),
      reorder_alarm_(platform->CreateArenaScopedAlarm(nullptr)),
      ack_collector_(std::make_unique<AckCollector>(ack_alarm_.get(), clock_, this, &incoming_,
                                                    /*enable_ack_ack=*/false, kDefaultAckDelay)),
      writer_(writer.get()),
      sent_packet_manager_(std::make_unique<SentPacketManager>(
          this, clock_, send_alarm_.get(), ack_collector_.get(), nullptr, &control_frames_,
          info.self_initial_packet_number, std::move(writer), &outgoing_, crypters_.get(),
          /*handshake_finished=*/info.initial_rtt >= Delta::Zero(), info.connection_id, info.path_id, &pacer_)),
      pending_frames_(this),
      reordering_tracker_(kReorderingCountingInterval),
      padding_generator_(this, kDefaultMaxPacketSize(), Bandwidth::Zero(), kPaddingMinInterval),
      alive_keeper_(this, creation_time_, kDefaultRemoteTimeout, kDefaultPingInterval),
      retransmission_manager_(this, clock_, &rtt_stats_, &outgoing_, info.initial_rtt >= Delta::Zero()),
      probe_manager_(this, clock_, platform->GetRandom(), kProbeClusterExpiry),
      incoming_reordering_tracker_(this, &incoming_, reorder_alarm_.get(), clock_),
      local_public_address_(info.local_public_address) {
  // The manager and the collector set these callbacks themselves; they run under the path's
  // guard instead, since what they call may end in the path's destruction.
  send_alarm_->SetCallback(&Path::OnSendAlarm, this);
  ack_alarm_->SetCallback(&Path::OnAckAlarm, this);
  low_resolution_timer_ = platform->CreateTimer();
  probing_timer_ = platform->CreateTimer();
  last_stats_update_time_ = creation_time_;
  set_path_handler(std::move(handler));

  if (info.enable_connection_stats) {
    stats_ = std::make_unique<ConnectionStats>();
    previous_stats_ = std::make_unique<ConnectionStats>();
    stats_->path_id = previous_stats_->path_id = path_id_or_default();
    stats_->reference_time = creation_time_;
  }
  // Without statistics both parts are handed null. The feedback manager below writes into the
  // statistics and so exists only along with them, which is why StartClosingState tests for it.
  probe_manager_.SetConnectionStats(stats_.get());
  retransmission_manager_.set_connection_stats(stats_.get());
  if (stats_ != nullptr) {
    feedback_manager_ = std::make_unique<CongestionFeedbackManager>(clock_, this, stats_.get());
    sent_packet_manager_->set_congestion_feedback_manager(feedback_manager_.get());
  }
  abnormal_network_detector_ = std::make_unique<AbnormalNetworkDetector>();
  loss_differentiation_ = std::make_unique<LossDifferentiationAlgorithm>();
  bandwidth_limit_detector_ = std::make_unique<BandwidthLimitDetector>();
  traffic_policing_detector_ = std::make_unique<TrafficPolicingDetector>(&outgoing_);

  rtt_stats_.set_recent_min_rtt_window(kRecentMinRttWindow);
  rtt_stats_.set_half_window(kRecentMinRttHalfWindow);
  rtt_stats_.set_quarter_window(kRecentMinRttQuarterWindow);
  // Zero counts as a finished handshake above but is no usable estimate here. An initial value of
  // 0 with an estimate of 40 ms gives 40 ms, and with neither above zero the fallback of 1 ms
  // applies.
  const Delta initial_rtt = info.initial_rtt > Delta::Zero()     ? info.initial_rtt
                            : info.estimated_rtt > Delta::Zero() ? info.estimated_rtt
                                                                 : kFallbackInitialRtt;
  rtt_stats_.set_initial_rtt(initial_rtt);
  if (stats_ != nullptr) stats_->smoothed_rtt_ms = static_cast<uint32_t>(rtt_stats_.SmoothedOrInitialRtt().ToMilliseconds());

  // Gives the default size to each part that keeps its own copy. The visitor is told of the frame
  // limit from here, that is, before Create has returned the path to its caller.
  SetMaxPacketSize(kDefaultMaxPacketSize());
  ack_algorithm_ = std::make_unique<AckAlgorithm>(ack_collector_.get(), stats_.get(), &rtt_stats_, creation_time_);
  // The sender has to be chosen before the log line below, which asks it for its type.
  SetCongestionControlType(CongestionControlType::kBbr);
  SetLossDetectionType(LossDetectionType::AdaptiveSequence);
  SetLowResolutionTimerInterval(low_resolution_timer_interval_);

  KVT_LOG(logging::kInfo) << *this << "create path " << Descriptor()
                          << ", self initial seq: " << info.self_initial_packet_number
                          << ", peer initial seq: " << info.peer_initial_packet_number
                          << ", local public address: " << local_public_address_
                          << ", initial rtt: " << info.initial_rtt.ToMilliseconds() << "ms, version: " << KVT_COMMIT_ID
                          << ", forged protocol: " << int{info.forged_protocol} << ", connection_id: "
                          << (connection_id_ ? std::to_string(*connection_id_) : std::string("null"))
                          << ", path_id: " << (path_id_ ? std::to_string(*path_id_) : std::string("null"))
                          << ", cc: " << CongestionControlTypeToString(sender_->GetCongestionControlType())
                          << ", pacing: " << BoolText(pacer_.enabled())
                          << ", estimated rtt: " << info.estimated_rtt.ToMilliseconds() << "ms";
  // Applied on top of the defaults set above; in the reverse order the defaults would overwrite
  // the configuration.
  if (config != nullptr) SetFromConfig(*config);
  MaybeAdjustStrategyInSmallRtt(info.initial_rtt);
  UpdatePredictedTransitTime();
}

Path::~Path() {
  if (replay_alarm_ != nullptr) replay_alarm_->Cancel();
  KVT_LOG(logging::kInfo) << *this << "destroy path " << Descriptor();
  cached_datagrams_.clear();
  normal_power_settings_.reset();
  // The handler was given a pointer to this path as its target, so it is released while the path's
  // other members still exist.
  path_handler_.reset();
}

// Takes ownership and destroys the previous handler; null leaves the path without one.
void Path::set_path_handler(std::unique_ptr<PathHandler> handler) {
  path_handler_ = std::move(handler);
  if (path_handler_ != nullptr) path_handler_->set_target(this);
}

// With connection 7 and path 1 the text is "[7|1|local->remote] ". Without a path id the local
// address is left out as well, giving "[7|remote:remote] ". The trailing space is part of the
// result.
std::string Path::Descriptor() const {
  std::ostringstream text;
  text << "[";
  if (connection_id_) text << *connection_id_ << "|";
  if (path_id_) {
    text << int{*path_id_} << "|" << local() << "->";
  } else {
    text << "remote:";
  }
  text << remote() << "] ";
  return text.str();
}

NetworkAddress Path::remote() const { return writer_ != nullptr ? writer_->remote() : NetworkAddress(); }

NetworkAddress Path::local() const { return writer_ != nullptr ? writer_->local() : NetworkAddress(); }

// Paths without statistics share one static empty object, so the returned reference is valid in
// either case.
const ConnectionStats& Path::GetStats() const {
  static const ConnectionStats kEmptyStats{};
  return stats_ != nullptr ? *stats_ : kEmptyStats;
}

// Rebuilds the packet in its own storage, which clears what the last datagram left and takes up
// the current crypters. The packet is built on a plain pointer, so this must follow any
// replacement of crypters_.
void Path::ResetReceivePacket() {
  std::destroy_at(&receive_packet_);
  std::construct_at(&receive_packet_, crypters_.get());
}

// A frame that carries no path id never matches, even when this path itself falls back to the
// default id.
bool Path::IsOwnPathEvent(const PathEventFrame& frame) const {
  return (frame.flags() & PathEventFrame::kPathIdFlag) != 0 && frame.path_id() == path_id_or_default();
}

// Compares only the bits covered by the stored number's mask, so numbers of different widths can
// match: with a mask of 0xffff, word 0x10005 equals 0x0005. While the peer's number is unknown
// nothing matches.
bool Path::IsPeerInitialPacketNumber(PacketNumber number) const {
  if (!peer_initial_packet_number_.IsInitialized()) return false;
  const uint32_t mask = peer_initial_packet_number_.mask();
  return (number.word() & mask) == (peer_initial_packet_number_.word() & mask);
}

// The request must name the peer's initial packet number, so a path that has not learnt it yet
// answers none.
bool Path::IsValidateToAnswer(const PathEventFrame& frame) const {
  return frame.IsValidateRequest() && IsPeerInitialPacketNumber(frame.syn());
}

// Acts only on an open path, so a second call sends no second abandon frame. The abandon frame
// goes straight to the sent-packet manager after the local close, when the path is already in the
// closing state. The guard is needed because the visitor is called first and the remaining steps
// still use the path.
void Path::ClosePath(ErrorCode code, const std::string& detail) {
  if (state_ != kOpen) return;
  DestructorGuard guard(this);
  ClosePathLocally("api call to close path", Source::kSelf, code, detail);
  StartTimeWait();
  PathEventFrame abandon = PathEventFrame::Abandon(path_id_or_default(), code, detail);
  KVT_LOG(logging::kInfo) << *this << "Send " << abandon.ToDebugString();
  sent_packet_manager_->SendFrame(clock_->Now(), std::move(abandon));
}

// Shared by the local, peer and timeout closes. Only the call that leaves the open state gets past
// the first line, so the visitor hears of closing once, and it hears before the reinjection
// starts.
void Path::ClosePathLocally(const std::string& reason, Source source, ErrorCode code, const std::string& detail) {
  if (!StartClosingState()) return;
  if (visitor_ != nullptr) visitor_->OnPathClosing(this, source, code, detail);
  ReinjectAllQueuedAndInflightPkts(reason);
}

// The false result lets a repeated close request be dropped. Congestion feedback is switched off
// together with the state change.
bool Path::StartClosingState() {
  if (state_ != kOpen) return false;
  state_ = kClosing;
  if (feedback_manager_ != nullptr) feedback_manager_->set_enabled(false);
  return true;
}

void Path::StartTimeWait() {
  KVT_LOG(logging::kInfo) << *this << "Path start time wait";
  // The alarm's existence marks a wait already begun, so a second call does not extend the 5
  // seconds.
  if (time_wait_alarm_ != nullptr) return;
  time_wait_alarm_ = platform_->CreateAlarm(nullptr);
  time_wait_alarm_->SetCallback(&Path::OnTimeWaitAlarm, this);
  time_wait_alarm_->Set(clock_->Now() + kTimeWaitDuration);
}

void Path::OnTimeWaitAlarm() {
  DestructorGuard guard(this);
  KVT_LOG(logging::kInfo) << *this << "Path finish time wait, mark as closed";
  // Set before the visitor is told, so that a visitor asking for the state already finds the path
  // closed.
  state_ = kClosed;
  if (visitor_ != nullptr) visitor_->OnPathClosed(this);
}

// Closes as ClosePath does but sends no abandon frame, because a packet to carry it would need a
// number of its own. The number logged is the last one used, one below the next.
void Path::OnPacketNumbersUsedUp() {
  DestructorGuard guard(this);
  if (state_ != kOpen) return;
  KVT_LOG(logging::kWarning) << *this << "packet numbers of the key used up after packet "
                             << sent_packet_manager_->next_packet_number() - 1 << ", close path";
  ClosePathLocally("packet numbers used up", Source::kSelf, kPacketNumbersExhausted,
                   "packet numbers of the key used up");
  StartTimeWait();
}

// A silent peer gets neither an abandon frame nor a time wait: the path is closed at once. If it
// was already closing, ClosePathLocally does nothing, but the path is still marked closed and
// reported.
void Path::OnRemoteTimeout() {
  DestructorGuard guard(this);
  ClosePathLocally("remote timeout to close path", Source::kPeer, ErrorCode::kTimedOut, "remote timeout");
  state_ = kClosed;
  if (visitor_ != nullptr) visitor_->OnPathClosed(this);
}

void Path::OnPathEventFrameReceived(Time now, const PathEventFrame& frame) {
  switch (frame.type()) {
    case PathEventFrame::kValidate: {
      if (!IsValidateToAnswer(frame)) return;
      // The answer carries the peer's address as this side sees it, along with the peer's own
      // initial number.
      SendPathEventFrame(now, PathEventFrame::ValidateAnswer(path_id_or_default(), peer_initial_packet_number_,
                                                             remote().ToPackedString()));
      return;
    }
    case PathEventFrame::kAbandon: {
      KVT_LOG(logging::kInfo) << *this << "Recv " << frame.ToDebugString();
      // A repeated abandon finds the path no longer open and is only logged. The one that counts
      // closes the path with the peer's error code and detail, and sends no abandon back.
      if (state_ != kOpen) return;
      DestructorGuard guard(this);
      ClosePathLocally("remote close path", Source::kPeer, static_cast<ErrorCode>(frame.error_code()), frame.detail());
      StartTimeWait();
      return;
    }
    case PathEventFrame::kOption: {
      Options options;
      options.SerializeFrom(frame.detail().data(), frame.detail().size());
      const std::optional<uint64_t> ratio = options.GetOption(kPreferenceRatioOption);
      if (!ratio) return;
      KVT_LOG(logging::kInfo) << *this << "set preference ratio from remote " << *ratio;
      // The ratio travels in hundredths, so 25 becomes 0.25. kSelf stores it here; naming the peer
      // instead would send the option back.
      SetPreferenceRatioWithSpecifiedEndPoint(static_cast<double>(*ratio) / 100, Source::kSelf);
      return;
    }
  }
}

// An acknowledged abandon closes the path ahead of the time wait, but the visitor is not told
// here; OnPathClosed still comes from the time-wait alarm.
void Path::OnPathEventFrameAcked(Time, const PathEventFrame& frame) {
  if (frame.type() != PathEventFrame::kAbandon) return;
  KVT_LOG(logging::kInfo) << *this << "Path receive ABANDON ack";
  state_ = kClosed;
}

// With kSelf the ratio changes on this side. Any other source leaves the local ratio alone and
// sends an option event, which the peer's OnPathEventFrameReceived applies as its own. Either way
// the ratio is first held between 0.01 and 1.
void Path::SetPreferenceRatioWithSpecifiedEndPoint(double ratio, Source source) {
  // Written so that a NaN ends at the minimum.
  const double clamped = !(ratio >= kMinPreferenceRatio) ? kMinPreferenceRatio : std::min(ratio, kMaxPreferenceRatio);
  KVT_LOG(logging::kInfo) << *this << "set preference ratio " << clamped << ", endpoint "
                          << Utils::SourceToString(source);
  if (source == Source::kSelf) {
    preference_ratio_ = clamped;
    return;
  }
  Options options;
  // The cast drops the fraction: 0.256 is sent as 25.
  options.SetOption(kPreferenceRatioOption, static_cast<uint64_t>(clamped * 100));
  SendPathEventFrame(clock_->Now(), PathEventFrame::Option(path_id_or_default(), options));
}

// Moves a path created before the handshake finished onto its negotiated keys, path id and writer.
// Replacing crypters_ may free the old pair, while the sent-packet manager holds a plain pointer
// to it until its own handshake call below, so nothing may send between the two steps.
void Path::OnOneRttHandshakeFinished(const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
                                     std::shared_ptr<CrypterPair> crypters) {
  KVT_LOG(logging::kInfo) << *this << "on 1rtt handshake finished  connection " << Descriptor()
                          << ", self initial seq: " << info.self_initial_packet_number
                          << ", peer initial seq: " << info.peer_initial_packet_number
                          << ", initial rtt: " << info.initial_rtt.ToMilliseconds() << "ms";
  rtt_stats_.set_initial_rtt(info.initial_rtt);
  // Receiving restarts at the number given here, while peer_initial_packet_number_ keeps the first
  // value the path learnt.
  if (info.peer_initial_packet_number.IsInitialized()) {
    incoming_.SetStart(info.peer_initial_packet_number);
    if (!peer_initial_packet_number_.IsInitialized()) peer_initial_packet_number_ = info.peer_initial_packet_number;
  }
  crypters_ = std::move(crypters);
  ResetReceivePacket();
  // Without a new writer the path keeps writing where it did.
  if (writer == nullptr && writer_ != nullptr) writer = writer_->Clone(writer_->local(), writer_->remote());
  // Read before the move below, which leaves the local writer empty.
  writer_ = writer.get();
  path_id_ = info.path_id;
  sent_packet_manager_->OnOneRttHandshakeFinished(info.path_id, std::move(writer), crypters_.get());
  if (stats_ != nullptr) {
    // Both copies take the new values, so the previous snapshot does not keep the round trip and
    // path id from before the handshake.
    stats_->smoothed_rtt_ms = previous_stats_->smoothed_rtt_ms =
        static_cast<uint32_t>(rtt_stats_.SmoothedOrInitialRtt().ToMilliseconds());
    stats_->path_id = previous_stats_->path_id = path_id_or_default();
  }
  MaybeAdjustStrategyInSmallRtt(info.initial_rtt);
  retransmission_manager_.OnOneRttHandshakeFinished(clock_->Now());
  UpdatePredictedTransitTime();
}

// Follows the same rule as the finished handshake: receiving starts at the given number, and a
// peer number already known is kept. An uninitialised number changes nothing.
void Path::OnSimultaneousOpen(PacketNumber peer_initial) {
  KVT_LOG(logging::kInfo) << *this << "on simultaneous open, peer initial seq" << peer_initial;
  if (!peer_initial.IsInitialized()) return;
  incoming_.SetStart(peer_initial);
  if (!peer_initial_packet_number_.IsInitialized()) peer_initial_packet_number_ = peer_initial;
}

// Sets an alarm for the present moment instead of replaying here, so the caller can complete its
// handshake work first. Further calls reuse the same alarm.
void Path::ProcessCachedPacketsBeforeHandshakeCompleted() {
  if (replay_alarm_ == nullptr) {
    replay_alarm_ = platform_->CreateAlarm(nullptr);
    replay_alarm_->SetCallback(&Path::OnReplayAlarm, this);
  }
  replay_alarm_->Set(clock_->Now());
}

void Path::OnReplayAlarm() {
  DestructorGuard guard(this);
  // Taken out first: a datagram that still finds no start is cached again, not replayed forever.
  std::vector<memory::MemSlice> cached = std::move(cached_datagrams_);
  cached_datagrams_.clear();
  if (cached.empty()) return;
  KVT_LOG(logging::kInfo) << *this << " Will process cached packets before handshaked, count: " << cached.size();
  // The cached bytes hold no addresses, so each datagram is replayed as if it had arrived between
  // the path's current pair. The copies keep that pair the same for the whole loop, even if
  // handling one datagram changes the remote address.
  const NetworkAddress self = local();
  const NetworkAddress peer = remote();
  for (const memory::MemSlice& datagram : cached) {
    ResetReceivePacket();
    // The kept bytes are plaintext already (see OnPacketReceivedCommonPath): parsed, not decrypted.
    receive_packet_.set_crypters(nullptr);
    // A datagram that does not parse is skipped, and one that fails later is logged; neither stops
    // the rest from being replayed.
    if (!receive_packet_.SerializeFrom(datagram)) continue;
    if (!OnPacketReceivedSlowPath(self, peer, datagram, receive_packet_)) {
      KVT_LOG(logging::kInfo) << *this << " Process cached packet failed, pkt no: " << receive_packet_.pkt_no();
    }
  }
}

void Path::OnConnectionMigration(const NetworkAddress& new_remote) {
  // Copied before the sent-packet manager learns the new address, because remote() reads through
  // the writer and the visitor needs the old value at the end.
  const NetworkAddress old_remote = remote();
  const AddressChangeType type = NetworkAddress::DetermineAddressChangeType(old_remote, new_remote);
  // A changed port, or a move within the same IPv4 subnet, counts as the same network, so the
  // probe backoff is kept.
  if (type != AddressChangeType::PORT_CHANGE && type != AddressChangeType::IPV4_SUBNET_CHANGE) {
    // A new network: probe timeouts start over.
    retransmission_manager_.ResetProbeBackoff();
  }
  KVT_LOG(logging::kInfo) << *this << "connection migration to " << new_remote
                          << ", address change type: " << Utils::AddressChangeTypeToString(type);
  sent_packet_manager_->OnConnectionMigration(new_remote);
  if (visitor_ != nullptr) visitor_->OnRemoteAddressChanged(this, old_remote, new_remote);
}

// Keeps the copies of the packet size in step, so a change must go through here and not to one
// part alone.
void Path::SetMaxPacketSize(uint32_t size) {
  max_packet_size_ = size;
  mtu_prober_.set_max_packet_size(size);
  padding_generator_.set_max_padding_packet_size(size);
  // The capacity has 16 bits: 70000 is held at 65535, where a bare cast would give 4464.
  outgoing_.set_packet_capacity(static_cast<uint16_t>(std::min<uint32_t>(size, UINT16_MAX)));
  // A size within the overhead gives 0, since the unsigned subtraction would otherwise wrap to a
  // huge limit. With an overhead of 40 bytes, a size of 1200 would leave 1160.
  const uint32_t payload_limit = size > kMaxFrameOverhead() ? size - kMaxFrameOverhead() : 0;
  if (stats_ != nullptr) {
    stats_->max_packet_size = size;
    stats_->max_frame_size = payload_limit;
  }
  if (visitor_ != nullptr) visitor_->OnMaxStreamFrameLengthChanged(this, payload_limit);
}

// An unchanged size stops here, so the visitor is not told of the same limit again.
void Path::MaybeMaxPacketSizeChanged(uint32_t size) {
  if (size != max_packet_size_) SetMaxPacketSize(size);
}

void Path::SetMtuDiscoveryTarget(uint32_t size) { mtu_prober_.set_mtu_discovery_target(size); }

void Path::OnPathMtuChanged(uint32_t mtu) {
  // Logged before the update, since the old size is read from max_packet_size_.
  KVT_LOG(logging::kInfo) << *this << "path MTU to remote changed: " << max_packet_size_ << " --> " << mtu;
  MaybeMaxPacketSizeChanged(mtu);
}

// Only logs the outcome; the size in use changes through OnPathMtuChanged.
void Path::OnProbeMtuFinished(uint32_t mtu, uint32_t target) {
  KVT_LOG(logging::kInfo) << *this << "Probe MTU to remote finished. Current MTU: " << mtu << " Target MTU: " << target;
}

}  // namespace quaro::kvt
