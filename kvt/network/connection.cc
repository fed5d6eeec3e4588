/*
 * Joins a set of network paths to the session visitor above and reports the connection's life to
 * an event visitor. It has two modes, told apart by path_acceptor_: without it frames go straight
 * to the best path, with it the scheduler picks paths and the sent-frame manager books each copy,
 * so that acknowledgements and losses are filtered before they go up. Datagrams are matched to a
 * path by id, and the path calls back here with the frames. A path that closes beside others moves
 * to closing_paths_ until it is done. Methods that call out hold a DestructorGuard, since a
 * callback may release the connection.
 */
#include "kvt/network/connection.h"

#include <cstring>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/kvt_version.h"
#include "kvt/base/utils.h"

namespace quaro::kvt {

using time::Time;

#define CONNECTION_LOG(severity) KVT_LOG(severity) << Descriptor()

namespace {

// Allocated once and not deleted, so the reference GetStats returns stays valid even while the
// process exits.
const ConnectionStats& EmptyStats() {
  static const ConnectionStats* empty = new ConnectionStats();
  return *empty;
}

}  // namespace

Connection* Connection::Create(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
                               std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters,
                               EventVisitor* event_visitor, ConnectionVisitor* visitor, Tracer* tracer,
                               const KvtConfig* config) {
  return new Connection(platform, info, std::move(writer), std::move(crypters), event_visitor, visitor, tracer, config);
}

Connection::Connection(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
                       std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters,
                       EventVisitor* event_visitor, ConnectionVisitor* visitor, Tracer* tracer, const KvtConfig* config)
    : perspective_(info.perspective),
      event_visitor_(event_visitor),
      visitor_(visitor),
      platform_(platform),
      clock_(platform->GetClock()),
      crypters_(std::move(crypters)),
      receive_packet_(crypters_.get()),
      tracer_(tracer),
      trace_id_(info.trace_id),
      close_alarm_(platform->CreateAlarm(nullptr)),
      initial_info_(info),
      path_scheduler_(&paths_, this) {
  close_alarm_->SetCallback(&Connection::OnCloseAlarm, this);
  if (info.forged_protocol_type != 0) {
    forged_protocol_serializer_ = ForgedProtocolSerializer::Create(info.forged_protocol_type, platform->GetRandom());
    // The writer is given a raw pointer before it is cloned for path zero; the connection owns the
    // serializer and must keep it as long as the writers use it.
    if (forged_protocol_serializer_ != nullptr) writer->SetForgedProtocolSerializer(forged_protocol_serializer_.get());
  }
  // Path zero gets a clone because the original is still needed: completing the handshake clones
  // it for the paths and then moves it into the path acceptor.
  std::unique_ptr<PacketWriterInterface> path_writer = writer->Clone(writer->local(), writer->remote());
  Path* path = Path::Create(platform, ToPathInfo(info), std::move(path_writer), crypters_, this,
                            std::make_unique<PathHandler>(), tracer, config);
  paths_[0] = std::unique_ptr<Path, Path::Deleter>(path);
  path_scheduler_.PrioritizePaths(Now());
  CONNECTION_LOG(logging::kInfo) << "create connection " << static_cast<const void*>(this)
                          << ", self initial seq: " << info.self_initial_packet_number
                          << ", peer initial seq: " << info.peer_initial_packet_number
                          << ", initial rtt: " << info.handshake_rtt.ToMilliseconds() << "ms, version: " << KVT_COMMIT_ID
                          << ", connection_id: "
                          << (info.connection_id.has_value() ? std::to_string(*info.connection_id) : "null")
                          << ", perspective: " << Utils::PerspectiveToString(perspective_)
                          << ", multipath: " << (info.enable_multipath ? "true" : "false")
                          << ", reinjection strategy: " << Utils::ReinjectionStrategyToString(reinjection_strategy_)
                          << ", path scheduling: " << Utils::PathSchedulingStrategyToString(path_scheduling_strategy_);
  // A handshake RTT of zero or more means the handshake is already done, so its completion runs
  // here. The member crypters_ is passed because the parameter was moved from above. The
  // configuration follows, so that a path acceptor created by this call receives it too.
  if (info.handshake_rtt >= Delta::Zero()) OnOneRttHandshakeFinishedInternal(info, std::move(writer), crypters_);
  if (config != nullptr) SetFromConfig(*config);
}

Connection::~Connection() {
  // The paths lose their visitor before anything is torn down, so that their destruction cannot
  // call back into a half-destroyed connection. The path acceptor was given pointers to both maps
  // and goes before they are emptied.
  for (auto* map : {&paths_, &closing_paths_}) {
    for (auto& [id, path] : *map) path->set_visitor(nullptr);
  }
  CONNECTION_LOG(logging::kInfo) << "destroy connection " << *this;
  control_frame_manager_.reset();
  path_acceptor_.reset();
  closing_paths_.clear();
  paths_.clear();
}

Path::InitialInfo Connection::ToPathInfo(const InitialInfo& info) const {
  Path::InitialInfo path_info;
  path_info.peer_initial_packet_number = info.peer_initial_packet_number;
  path_info.self_initial_packet_number = info.self_initial_packet_number;
  // Negative while the one-RTT handshake has not finished: the path then marks its packets as sent
  // before the handshake and keeps its retransmission manager off until it finishes.
  path_info.initial_rtt = info.handshake_rtt;
  // The names cross here: the path's initial_rtt comes from the connection's handshake_rtt, and
  // its estimated_rtt from the connection's initial_rtt.
  path_info.estimated_rtt = info.initial_rtt;
  path_info.connection_id = info.connection_id;
  if (info.enable_multipath) path_info.path_id = 0;
  path_info.local_public_address = info.local_public_address;
  path_info.forged_protocol = info.forged_protocol_type;
  path_info.trace_text = info.trace_id;
  path_info.enable_connection_stats = info.enable_connection_stats;
  return path_info;
}

void Connection::Release() {
  if (--ref_count_ <= 0) Destroy();
}

// The scheduler's choice counts only while its id is still in paths_. Otherwise path zero is
// taken, then the first path in the map. The result is null when paths_ is empty, which callers
// must check.
Path* Connection::best_path() const {
  if (path_acceptor_ != nullptr && path_scheduler_.best_path() != nullptr &&
      paths_.count(path_scheduler_.best_path()->path_id_or_default()) != 0) {
    return path_scheduler_.best_path();
  }
  const auto zero = paths_.find(0);
  if (zero != paths_.end()) return zero->second.get();
  return paths_.empty() ? nullptr : paths_.begin()->second.get();
}

std::string Connection::Descriptor() const {
  std::string text = "[";
  const Path* best = best_path();
  if (best != nullptr && best->connection_id().has_value()) text += std::to_string(*best->connection_id()) + "|";
  if (path_acceptor_ != nullptr) {
    text += (best != nullptr ? best->local().ToDebugString() : "") + "->";
  } else {
    text += "remote:";
  }
  text += (best != nullptr ? best->remote().ToDebugString() : "") + "] ";
  return text;
}

// ---- Upper interface ----

ConnectionVisitor* Connection::RegisterVisitor(ConnectionVisitor* visitor) {
  ConnectionVisitor* previous = visitor_;
  visitor_ = visitor;
  const Path* best = best_path();
  // Frame length is otherwise reported on change, so a visitor that arrives later is told the
  // current value at once.
  if (visitor_ != nullptr && best != nullptr) visitor_->OnMaxStreamFrameLengthChanged(best->GetStats().max_frame_size);
  return previous;
}

Connection::EventVisitor* Connection::RegisterEventVisitor(EventVisitor* visitor) {
  EventVisitor* previous = event_visitor_;
  event_visitor_ = visitor;
  return previous;
}

void Connection::MaybeUpdateQueueingBytes(Time now) {
  if (visitor_ == nullptr) return;
  // Asks the session at most once per interval and serves the cached figure in between; OnCanWrite
  // refreshes the same cache. The first call has no time stamp and always asks.
  if (queueing_bytes_time_.IsInitialized() && now - queueing_bytes_time_ <= kQueueingBytesInterval) return;
  queueing_bytes_ = visitor_->QueueingBytes();
  queueing_bytes_time_ = now;
}

uint32_t Connection::QueueingBytesAt(Time now) {
  MaybeUpdateQueueingBytes(now);
  return queueing_bytes_;
}

uint32_t Connection::QueueingBytes(Time now) { return QueueingBytesAt(now); }

PathScheduler::PathList Connection::GetSendingPaths(Time now) {
  MaybeUpdateQueueingBytes(now);
  PathScheduler::PathList paths = path_scheduler_.Schedule(now, path_scheduling_strategy_, queueing_bytes_);
  for (Path* path : paths) {
    // One writable path is enough to return the whole schedule, blocked paths included, because
    // the multipath senders let a blocked path queue. An empty list means that no scheduled path
    // can write now.
    if (path->CanWrite(now, kHasRetransmittableData)) return paths;
  }
  return {};
}

bool Connection::SendStreamData(const StreamFrame& frame) {
  if (!frame_writing_enabled_) return false;
  DestructorGuard guard(this);
  const Time now = Now();
  // With a single path there are no copies to count, so the sent-frame manager is left out and the
  // path's own answer is returned.
  if (path_acceptor_ == nullptr) {
    Path* best = best_path();
    return best != nullptr && best->SendStreamData(now, frame, Path::SendMode::kDirect);
  }
  if ((frame.flags() & StreamFrame::kReinjectedFlag) != 0) {
    // Only reinjected copies carry the mark; a fresh send goes out without it.
    StreamFrame fresh = frame;
    fresh.clear_flags(StreamFrame::kReinjectedFlag);
    // The copy no longer has the mark, so this call goes one level deep.
    return SendStreamData(fresh);
  }
  const PathScheduler::PathList paths = GetSendingPaths(now);
  if (paths.empty()) return false;
  // Booked for the full number of paths before the first send, then corrected. Example: two paths
  // and one refusal book 2 copies, take 1 back and return true; with two refusals the result is
  // false and the caller still has the frame to send.
  sent_frame_manager_.FrameSending(frame, now, static_cast<uint8_t>(paths.size()));
  uint8_t refused = 0;
  for (Path* path : paths) {
    if (!path->SendStreamData(now, frame, Path::SendMode::kQueueWhenBlocked)) ++refused;
  }
  if (refused > 0) sent_frame_manager_.FrameSendingFailed(frame, refused);
  return refused < paths.size();
}

bool Connection::SendStreamDataGroup(const std::list<const StreamFrame*>& frames) {
  if (!frame_writing_enabled_) return false;
  DestructorGuard guard(this);
  const Time now = Now();
  std::vector<const StreamFrame*> group(frames.begin(), frames.end());
  if (path_acceptor_ == nullptr) {
    Path* best = best_path();
    return best != nullptr && best->SendStreamDataGroup(now, group, Path::SendMode::kDirect);
  }
  const PathScheduler::PathList paths = GetSendingPaths(now);
  if (paths.empty()) return false;
  // Only reinjected copies carry the mark; fresh sends go out without it.
  std::list<StreamFrame> fresh;
  // The loop variable is a reference into group, so a marked frame is swapped for its cleaned copy
  // there while the caller's frame stays untouched. A std::list keeps its elements in place as it
  // grows, which keeps the stored pointers valid.
  for (const StreamFrame*& frame : group) {
    if ((frame->flags() & StreamFrame::kReinjectedFlag) == 0) continue;
    fresh.push_back(*frame);
    fresh.back().clear_flags(StreamFrame::kReinjectedFlag);
    frame = &fresh.back();
  }
  for (const StreamFrame* frame : group) {
    sent_frame_manager_.FrameSending(*frame, now, static_cast<uint8_t>(paths.size()));
  }
  uint8_t refused = 0;
  for (Path* path : paths) {
    if (!path->SendStreamDataGroup(now, group, Path::SendMode::kQueueWhenBlocked)) ++refused;
  }
  if (refused > 0) {
    // A path takes or refuses the group as a whole, so each refusal removes one copy from every
    // frame in it.
    for (const StreamFrame* frame : group) sent_frame_manager_.FrameSendingFailed(*frame, refused);
  }
  return refused < paths.size();
}

void Connection::SendControlFrame(const ControlFrame& frame) {
  // Made on first use and handed to the paths existing then. Until that moment OnControlFrameAcked
  // and OnControlFrameLost have nothing to update and return early.
  if (!control_frame_manager_.has_value()) {
    control_frame_manager_.emplace(this);
    for (auto& [id, path] : paths_) path->set_control_frame_manager(&*control_frame_manager_);
  }
  DestructorGuard guard(this);
  control_frame_manager_->WriteOrBufferControlFrame(frame);
}

bool Connection::CanSendControlFrame() { return frame_writing_enabled_ && !GetSendingPaths(Now()).empty(); }

// Called back by the control frame manager to put one frame on the wire. The single path may
// consume the frame by move; with several paths each one is given its own copy, booked beforehand.
void Connection::OnNeedToSendControlFrame(ControlFrame frame) {
  const Time now = Now();
  if (path_acceptor_ == nullptr) {
    Path* best = best_path();
    if (best != nullptr) best->SendControlFrame(std::move(frame), Path::SendMode::kDirect);
    return;
  }
  const PathScheduler::PathList paths = GetSendingPaths(now);
  sent_frame_manager_.FrameSending(frame, now, static_cast<uint8_t>(paths.size()));
  for (Path* path : paths) path->SendControlFrame(frame, Path::SendMode::kQueueWhenBlocked);
}

// Returns a handler owned by its path, not by the caller, or null in single-path mode or when the
// acceptor makes no path. Asking again for an address pair in use yields the existing path's
// handler instead of a second path.
PathInterface* Connection::CreatePath(const NetworkAddress& local, const NetworkAddress& remote) {
  if (path_acceptor_ == nullptr) return nullptr;
  for (auto& [id, path] : paths_) {
    if (path->local() == local && path->remote() == remote) {
      CONNECTION_LOG(logging::kInfo) << "Create Existing Path: " << local << "<->" << remote;
      if (path->path_handler() == nullptr) path->set_path_handler(std::make_unique<PathHandler>());
      return path->path_handler();
    }
  }
  CONNECTION_LOG(logging::kInfo) << "Create Path: " << local << "<->" << remote;
  // The new path starts as a dangling one and is not in paths_, so nothing is scheduled on it
  // until OnPathAccepted adds it.
  DanglingPath* dangling = path_acceptor_->CreatePath(local, remote);
  if (dangling == nullptr) return nullptr;
  if (dangling->path_handler() == nullptr) dangling->set_path_handler(std::make_unique<PathHandler>());
  return dangling->path_handler();
}

void Connection::SetFromConfig(const KvtConfig& config) {
  if (config.reinjection_strategy.has_value()) {
    reinjection_strategy_ = *config.reinjection_strategy;
    CONNECTION_LOG(logging::kInfo) << "set reinjection strategy to "
                                   << Utils::ReinjectionStrategyToString(reinjection_strategy_);
  }
  if (config.path_scheduling_strategy.has_value()) {
    path_scheduling_strategy_ = *config.path_scheduling_strategy;
    if (path_scheduling_strategy_ == PathSchedulingStrategy::kForceDuplicate) {
      // Runs after the reinjection setting above, so it wins when one configuration asks for both:
      // duplicated sending already puts each frame on several paths.
      reinjection_strategy_ = ReinjectionStrategy::kNoReinjection;
    }
    CONNECTION_LOG(logging::kInfo) << "set path scheduling strategy to "
                                   << Utils::PathSchedulingStrategyToString(path_scheduling_strategy_)
                                   << ", set reinjection strategy to "
                                   << Utils::ReinjectionStrategyToString(reinjection_strategy_);
  }
  for (auto& [id, path] : paths_) path->SetFromConfig(config);
  if (path_acceptor_ != nullptr) path_acceptor_->SetFromConfig(&config);
}

void Connection::SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) {
  for (auto& [id, path] : paths_) path->SetApplicationParams(min_rate, max_rate);
}

void Connection::SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate) {
  if (path_acceptor_ != nullptr) {
    path_scheduler_.SetPaddingLimits(min_rate, max_rate);
    return;
  }
  for (auto& [id, path] : paths_) path->SetPaddingLimits(min_rate, max_rate);
}

void Connection::SetCongestionControlType(CongestionControlType type) {
  for (auto& [id, path] : paths_) path->SetCongestionControlType(type);
}

void Connection::SetLossDetectionType(LossDetectionType type) {
  for (auto& [id, path] : paths_) path->SetLossDetectionType(type);
}

void Connection::SetMtuDiscoveryTarget(uint32_t target) {
  for (auto& [id, path] : paths_) path->SetMtuDiscoveryTarget(target);
}

NetworkAddress Connection::remote() const {
  const Path* best = best_path();
  return best != nullptr ? best->remote() : NetworkAddress();
}

NetworkAddress Connection::local() const {
  const Path* best = best_path();
  return best != nullptr ? best->local() : NetworkAddress();
}

Connection::Delta Connection::LinkRtt() const {
  const Path* best = best_path();
  return best != nullptr ? best->rtt_stats().SmoothedOrInitialRtt() : Delta::Zero();
}

Bandwidth Connection::PacingRate() const {
  const Path* best = best_path();
  return best != nullptr ? best->PacingRate() : Bandwidth::Zero();
}

Bandwidth Connection::BandwidthEstimate() const {
  const Path* best = best_path();
  return best != nullptr ? best->BandwidthEstimate() : Bandwidth::Zero();
}

// The reference belongs to whichever path is best at the time of the call. Do not keep it: the
// best path can change, and a closed path is released.
const ConnectionStats& Connection::GetStats() const {
  const Path* best = best_path();
  return best != nullptr ? best->GetStats() : EmptyStats();
}

// ---- Path events: frames ----

void Connection::OnControlFrameAcked(const ControlFrame& frame) {
  if (!control_frame_manager_.has_value()) return;
  // In multipath mode the acknowledgement is of one copy, and the bookkeeping decides whether it
  // goes on to the control frame manager. The loss handler below works the same way.
  if (path_acceptor_ != nullptr && !sent_frame_manager_.OnFrameAcked(frame, Now())) return;
  control_frame_manager_->OnControlFrameAcked(frame);
}

void Connection::OnControlFrameLost(const ControlFrame& frame) {
  if (!control_frame_manager_.has_value()) return;
  if (path_acceptor_ != nullptr && !sent_frame_manager_.OnFrameLost(frame, Now())) return;
  control_frame_manager_->OnControlFrameLost(frame);
}

void Connection::OnControlFrameReceived(Path* /*path*/, const ControlFrame& frame) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnControlFrameReceived(frame);
}

void Connection::OnStreamFrameAckedInBulk(Path* /*path*/, uint16_t stream_id, const Path::StreamFrameList& frames,
                                          Delta /*latest_rtt*/, Time now) {
  DestructorGuard guard(this);
  if (path_acceptor_ == nullptr) {
    if (visitor_ != nullptr) visitor_->OnFrameAckedInBulk(stream_id, frames, now);
    return;
  }
  // The copies are booked even without a session, so the bookkeeping drains.
  ConnectionVisitor::StreamFrameList kept;
  for (const StreamFrame* frame : frames) {
    // Each frame is booked, but only those the manager answers true for go up. If none is left the
    // session is not called.
    if (sent_frame_manager_.OnFrameAcked(*frame, now)) kept.push_back(frame);
  }
  if (!kept.empty() && visitor_ != nullptr) visitor_->OnFrameAckedInBulk(stream_id, kept, now);
}

void Connection::OnStreamFrameLostInBulk(Path* /*path*/, uint16_t stream_id, const Path::StreamFrameList& frames) {
  DestructorGuard guard(this);
  if (path_acceptor_ == nullptr) {
    if (visitor_ != nullptr) visitor_->OnFrameLostInBulk(stream_id, frames);
    return;
  }
  const Time now = Now();
  ConnectionVisitor::StreamFrameList kept;
  for (const StreamFrame* frame : frames) {
    // The same filter for losses: a frame is handed to the session as lost only if the bookkeeping
    // says so, since another copy may still be on its way.
    if (sent_frame_manager_.OnFrameLost(*frame, now)) kept.push_back(frame);
  }
  if (!kept.empty() && visitor_ != nullptr) visitor_->OnFrameLostInBulk(stream_id, kept);
}

void Connection::OnStreamFrameReceived(Path* /*path*/, const StreamFrame& frame) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnStreamFrameReceived(frame);
}

void Connection::OnMaxStreamFrameLengthChanged(Path* /*path*/, uint32_t length) {
  for (const auto& [id, path] : paths_) {
    // Any path may carry a frame, so the session may only use a length that fits them all.
    // Example: with paths at 1400 and 1200 bytes, a change to 1400 on the first is kept back,
    // while a change to 1200 or less on one of them is passed on.
    if (path->GetStats().max_frame_size < length) return;
  }
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnMaxStreamFrameLengthChanged(length);
}

void Connection::OnWriteBlocked(Path* /*path*/) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnWriteBlocked();
}

void Connection::OnNetworkEvent(Path* /*path*/, NetworkEvent event) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnNetworkEvent(event);
}

void Connection::OnRemoteAddressChanged(Path* /*path*/, const NetworkAddress& old_address,
                                        const NetworkAddress& new_address) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnRemoteAddressChanged(old_address, new_address);
  if (event_visitor_ != nullptr) event_visitor_->OnRemoteAddressChanged(this, old_address, new_address);
}

void Connection::OnPaddingPacket(Path* /*path*/, StreamFrame* frame, uint32_t capacity) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnPaddingPacket(frame, capacity);
}

void Connection::OnCanWrite(Path* path, Time now, uint32_t* queueing_bytes) {
  DestructorGuard guard(this);
  // In multipath mode one path's wake-up is not enough: the scheduler must also offer a path that
  // can write, else the data would have nowhere to go.
  if (path_acceptor_ != nullptr && GetSendingPaths(now).empty()) return;
  // Control frames go first, then stream data; whatever room is left after both serves
  // reinjection.
  if (control_frame_manager_.has_value() && control_frame_manager_->WillingToWrite()) {
    control_frame_manager_->OnCanWrite();
  }
  if (visitor_ != nullptr && visitor_->WillingToWrite()) {
    visitor_->OnCanWrite(&queueing_bytes_);
    if (queueing_bytes != nullptr) *queueing_bytes = queueing_bytes_;
    // The session has just reported its queue into queueing_bytes_, so the cache counts as fresh
    // and MaybeUpdateQueueingBytes need not ask again.
    queueing_bytes_time_ = now;
  }
  if (path_acceptor_ == nullptr || reinjection_strategy_ == ReinjectionStrategy::kNoReinjection) return;
  // The writes above may have used up the path's room or removed it from paths_, so both are
  // checked again before reinjecting.
  if (paths_.count(path->path_id_or_default()) == 0 || !path->CanWrite(now, kHasRetransmittableData)) return;
  Path* best = best_path();
  if (path == best) {
    std::vector<Path*> sources;
    for (auto& [id, other] : paths_) {
      if (other.get() == best) continue;
      // Under this strategy a path's packets are copied only after at least two probe timeouts in
      // a row; with one timeout it is passed over.
      if (reinjection_strategy_ == ReinjectionStrategy::kReinjectOnlyInTailLoss && other->consecutive_pto_count() < 2) {
        continue;
      }
      sources.push_back(other.get());
    }
    for (Path* source : sources) {
      // False means the best path takes no more, so the remaining sources would fail too. A source
      // with nothing in flight gives true and the loop goes on.
      if (!ReinjectInflightPackets(now, source, best)) break;
    }
  } else if (path->outgoing_packet_stream().bytes_in_flight() == 0 && best != nullptr) {
    // Reached for a path that is not the best one and has nothing in flight; it is probed with the
    // best path's bandwidth estimate as the guide.
    path->ProbeIdlePath(best->BandwidthEstimate());
  }
}

// Copies the source's unacknowledged packets, oldest first, onto the target. True means the source
// has been gone through, false that the target could not take it all or is the source itself.
bool Connection::ReinjectInflightPackets(Time now, Path* source, Path* target) {
  if (source == target) return false;
  OutgoingPacketStream& outgoing = source->outgoing_packet_stream();
  // Tested before the target's room, so that an idle source does not look like a blocked target to
  // the loop in OnCanWrite.
  if (outgoing.bytes_in_flight() == 0) return true;
  if (!target->CanWrite(now, kHasRetransmittableData)) return false;
  for (PacketNumber number = outgoing.GetLeastUnacked();; ++number) {
    OutgoingPacketStream::PacketTransmissionInfo* info = outgoing.GetMutableTransmissionInfo(number);
    // No transmission info marks the end of the sent packets and is the loop's way out.
    if (info == nullptr) break;
    // Skips packets no longer in flight, those without retransmittable content, and those copied
    // earlier: second_chance lets a packet be fully reinjected just once.
    if (info->state != OutgoingPacketStream::PacketTransmissionInfo::kInFlight || info->packet == nullptr ||
        !info->packet->IsRetransmittable() || info->second_chance) {
      continue;
    }
    for (const StreamFrame& frame : info->packet->stream_frames()) {
      if (frame.is_padding()) continue;
      // Booked before the send, as with first sends, and taken back if the target refuses. The
      // mark goes on the copy, so the packet still in flight on the source is unchanged.
      sent_frame_manager_.FrameReInjecting(frame, now);
      StreamFrame copy = frame;
      copy.add_flags(StreamFrame::kReinjectedFlag);
      if (!target->SendStreamData(now, copy, Path::SendMode::kDirect)) {
        sent_frame_manager_.FrameReInjectingFailed(frame);
        // second_chance is still unset, so a later call starts this packet from its first frame
        // again. If the third of three frames is refused, all three are sent next time.
        return false;
      }
    }
    info->second_chance = true;
  }
  return true;
}

// ---- Path events: recovery ----

void Connection::OnTailLossProbeTimeout(Path* path, Time now, uint64_t consecutive_count) {
  if (path_acceptor_ == nullptr) return;
  DestructorGuard guard(this);
  // The scheduler hears of the timeout first because it may then choose another best path, and the
  // stuck packets are copied to that one. If the path is still the best, ReinjectInflightPackets
  // returns at once.
  path_scheduler_.OnTailLossProbeTimeout(path, now, consecutive_count);
  Path* best = best_path();
  if (best != nullptr) ReinjectInflightPackets(now, path, best);
}

void Connection::OnTailLossProbeFinished(Path* path, Time now, RetransmissionTimeoutMode new_mode) {
  if (path_acceptor_ == nullptr) return;
  path_scheduler_.OnTailLossProbeFinished(path, now, new_mode);
}

void Connection::OnHeadInflightStuck(Path* path, Time now, bool stuck) {
  if (path_acceptor_ == nullptr) return;
  DestructorGuard guard(this);
  path_scheduler_.OnHeadInflightStuck(path, now, stuck);
  Path* best = best_path();
  // The end of a stuck phase is reported to the scheduler but moves no packets.
  if (stuck && best != nullptr) ReinjectInflightPackets(now, path, best);
}

// ---- Receiving ----

uint8_t Connection::PathIdOfDatagram(const memory::MemSlice& datagram) {
  // Reads the id without parsing the packet. kNoPathId for a datagram that is too short matches no
  // usable path, so OnPacketReceived passes it to the acceptor.
  if (datagram.Length() < 4) return Path::kNoPathId;
  uint32_t header = 0;
  std::memcpy(&header, datagram.Data(), 4);
  if ((header & DataPacket::kPathIdValidBit) == 0) return 0;
  // The first 4 bytes are the header; a connection id, when its bit is set, adds 8 more. The
  // length check below then asks for 17 bytes instead of 9.
  const size_t offset = (header & DataPacket::kConnectionIdBit) != 0 ? 12 : 4;
  if (datagram.Length() < offset + 5) return Path::kNoPathId;
  uint32_t fixed = 0;
  std::memcpy(&fixed, datagram.Data() + offset, 4);
  // The id is the top four bits of the word, so it ranges from 0 to 15: 0x20000001 gives 2.
  return static_cast<uint8_t>(fixed >> 28);
}

bool Connection::OnPacketReceived(const NetworkAddress& self, const NetworkAddress& peer,
                                  const memory::MemSlice& datagram) {
  DestructorGuard guard(this);
  // The serializer works on this slice and may change it, while the caller's datagram is const and
  // must stay as it is.
  memory::MemSlice slice = datagram;
  if (forged_protocol_serializer_ != nullptr) {
    if (!forged_protocol_serializer_->SerializeFrom(&slice) || slice.Length() < 5) return false;
    uint32_t header = 0;
    std::memcpy(&header, slice.Data(), 4);
    // After the outer protocol is removed, anything without the data packet bit is refused before
    // it reaches a path.
    if ((header & DataPacket::kDataPacketBit) == 0) return false;
  }
  // Decryption and tracing need the parsed packet, so either one sends the datagram through the
  // slow path; otherwise the path gets the raw slice.
  if (crypters_ != nullptr || tracer_ != nullptr) return OnPacketReceivedInternalSlowPath(self, peer, slice);
  if (path_acceptor_ == nullptr) {
    Path* best = best_path();
    return best != nullptr && best->OnPacketReceivedFastPath(self, peer, slice);
  }
  const auto it = paths_.find(PathIdOfDatagram(slice));
  if (it != paths_.end()) return it->second->OnPacketReceivedFastPath(self, peer, slice);
  return path_acceptor_->OnPacketReceived(self, peer, slice);
}

bool Connection::OnPacketReceivedInternalSlowPath(const NetworkAddress& self, const NetworkAddress& peer,
                                                  const memory::MemSlice& datagram) {
  DestructorGuard guard(this);
  // One packet object is reused for each datagram, hence the Clear. Receivers get it by reference
  // and must not hold on to it after the call.
  receive_packet_.Clear();
  if (!receive_packet_.SerializeFrom(datagram)) return false;
  if (path_acceptor_ == nullptr) {
    Path* best = best_path();
    return best != nullptr && best->OnPacketReceivedSlowPath(self, peer, datagram, receive_packet_);
  }
  const auto it = paths_.find(receive_packet_.path_id());
  if (it != paths_.end()) return it->second->OnPacketReceivedSlowPath(self, peer, datagram, receive_packet_);
  // An id not in paths_ is the acceptor's business: it may belong to a path still being set up or
  // to one that is closing.
  return path_acceptor_->OnPacketReceived(self, peer, datagram, receive_packet_);
}

// ---- Closing ----

void Connection::SendCloseFrame(Time now, const CloseFrame& frame) {
  if (path_acceptor_ != nullptr) {
    // A close goes out on each path in paths_, not just the scheduled ones, and is booked with
    // that many copies.
    sent_frame_manager_.FrameSending(frame, now, static_cast<uint8_t>(paths_.size()));
    for (auto& [id, path] : paths_) path->SendCloseFrame(now, frame);
    return;
  }
  Path* best = best_path();
  if (best != nullptr) best->SendCloseFrame(now, frame);
}

ConnectionVisitor* Connection::TakeVisitor() { return std::exchange(visitor_, nullptr); }

void Connection::NotifyVisitorClosed(Source source, ErrorCode code, const std::string& detail) {
  // The member is cleared before the callback, so the session hears of the end once, and calls it
  // makes from inside find no visitor.
  ConnectionVisitor* visitor = TakeVisitor();
  if (visitor != nullptr) visitor->OnConnectionClosed(source, code, detail);
}

void Connection::CloseConnection(ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  // The session asked for this close itself, so it is dropped first and gets no closing callback.
  visitor_ = nullptr;
  SendCloseFrame(Now(), CloseFrame(0, code, detail));
  // Must come before CloseConnectionLocally, which sets closed_locally_: with that flag set no
  // wait would start, and the alarm that ends the connection without an acknowledgement would be
  // missing.
  StartWaitForLastAck();
  CloseConnectionLocally(code, detail);
}

void Connection::CloseStream(uint16_t stream_id, ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  SendCloseFrame(Now(), CloseFrame(stream_id, code, detail));
}

void Connection::StartWaitForLastAck() {
  if (closed_locally_ || IsDelayClosing()) return;
  CONNECTION_LOG(logging::kInfo) << "start last ack, duration: " << kCloseWaitDuration.ToMilliseconds() << " ms";
  close_wait_ = CloseWait::kLastAck;
  close_alarm_->Update(Now() + kCloseWaitDuration, Delta::FromMilliseconds(1));
  if (event_visitor_ != nullptr) event_visitor_->OnStartLastAck(this);
}

void Connection::StartTimeWait() {
  if (IsDelayClosing()) return;
  CONNECTION_LOG(logging::kInfo) << "start time wait, duration: " << kCloseWaitDuration.ToMilliseconds() << " ms";
  close_wait_ = CloseWait::kTimeWait;
  close_alarm_->Update(Now() + kCloseWaitDuration, Delta::FromMilliseconds(1));
  if (event_visitor_ != nullptr) event_visitor_->OnStartTimeWait(this);
}

void Connection::OnCloseAlarm() {
  DestructorGuard guard(this);
  // The wait is over before anyone is told, so callbacks do not see the connection as still
  // waiting.
  const CloseWait wait = std::exchange(close_wait_, CloseWait::kNone);
  if (wait == CloseWait::kLastAck) {
    CONNECTION_LOG(logging::kInfo) << "last ack timeout";
    CloseConnectionLocally(ErrorCode::kTimedOut, "remote timeout");
    // CloseConnection has dropped the session, so a close started there normally ends in the event
    // visitor branch; a visitor registered since then is told of the timeout instead.
    if (visitor_ != nullptr) {
      NotifyVisitorClosed(Source::kPeer, ErrorCode::kTimedOut, "remote timeout");
    } else {
      NotifyEventVisitorClosed();
    }
    return;
  }
  CONNECTION_LOG(logging::kInfo) << "end time wait";
  NotifyEventVisitorClosed();
}

void Connection::NotifyEventVisitorClosed() {
  // The acknowledgement, the alarm and the destruction from above can each get here; the flag lets
  // the first one through.
  if (event_visitor_ == nullptr || close_reported_) return;
  close_reported_ = true;
  event_visitor_->OnConnectionClosed(this);
}

void Connection::CloseConnectionLocally(ErrorCode /*code*/, const std::string& /*detail*/) {
  closed_locally_ = true;
  if (path_acceptor_ != nullptr) path_acceptor_->DestroyAllDanglingPathAndNotifyVisitor();
  for (auto& [id, path] : paths_) {
    // The handler is taken out and dies at the end of the loop step, so pointers obtained from
    // CreatePath are invalid afterwards. The paths themselves stay in paths_ in their closing
    // state.
    std::unique_ptr<PathHandler> handler = path->TakePathHandler();
    path->StartClosingState();
  }
}

// Shared by full and dangling paths. Taking the handler limits the report to one per handler, and
// the pointer given to the visitor is valid only during the callback, as the handler is freed on
// return.
template <typename PathT>
void Connection::NotifyUpperPathClosed(PathT* path, Source source, ErrorCode code, const std::string& detail) {
  std::unique_ptr<PathHandler> handler = path->TakePathHandler();
  if (visitor_ != nullptr && handler != nullptr) visitor_->OnPathClosed(handler.get(), source, code, detail);
}

void Connection::OnCloseFrameAcked(Time now, const CloseFrame& frame) {
  DestructorGuard guard(this);
  // A non-zero id closes one stream, id 0 the whole connection. The stream is reported as closed
  // by this side because the acknowledged frame was its own.
  if (frame.stream_id() != 0) {
    if (visitor_ == nullptr) return;
    if (path_acceptor_ != nullptr && !sent_frame_manager_.OnFrameAcked(frame, now)) return;
    visitor_->OnStreamClosed(frame.stream_id(), Source::kSelf, frame.error_code(), frame.detail());
    return;
  }
  // The peer has confirmed the close. Without the cancel the alarm would still fire and go through
  // OnCloseAlarm after the end was already reported.
  if (close_alarm_->IsSet()) close_alarm_->Cancel();
  close_wait_ = CloseWait::kNone;
  // Every copy of the close (one per path, and re-sent ones) may be acknowledged: the builder
  // hears of the end once.
  NotifyEventVisitorClosed();
}

void Connection::OnCloseFrameLost(Time now, const CloseFrame& frame) {
  if (path_acceptor_ == nullptr) {
    Path* best = best_path();
    // A close must get through, so in single-path mode a lost one is repeated at once.
    if (best != nullptr) best->SendCloseFrame(now, frame);
    return;
  }
  if (!sent_frame_manager_.OnFrameLost(frame, now)) return;
  // The resend is a new round of copies, booked again with the present number of paths, which may
  // differ from the first round.
  sent_frame_manager_.FrameSending(frame, now, static_cast<uint8_t>(paths_.size()));
  for (auto& [id, path] : paths_) path->SendCloseFrame(now, frame);
}

void Connection::OnCloseFrameReceived(Time /*now*/, const std::vector<CloseFrame>& frames) {
  if (frames.empty()) return;
  DestructorGuard guard(this);
  // Only the first close frame of the batch is acted on; the rest are ignored.
  const CloseFrame& frame = frames.front();
  if (frame.stream_id() != 0) {
    if (visitor_ != nullptr) visitor_->OnStreamClosed(frame.stream_id(), Source::kPeer, frame.error_code(), frame.detail());
    return;
  }
  CONNECTION_LOG(logging::kInfo) << "on connection close received, reason: "
                                 << Utils::ErrorCodeToString(frame.error_code()) << ", detail: " << LogText(frame.detail());
  close_code_ = frame.error_code();
  StartTimeWait();
  CloseConnectionLocally(frame.error_code(), frame.detail());
  // The session hears last, when the wait is running and the paths are closing, because it may
  // destroy the connection from the callback.
  NotifyVisitorClosed(Source::kPeer, frame.error_code(), frame.detail());
}

void Connection::DestroyFromUpper() {
  DestructorGuard guard(this);
  // A session still attached means that no close was sent for it yet, so the peer is told first;
  // this also clears visitor_ and may start the wait for the last acknowledgement.
  if (visitor_ != nullptr) CloseConnection(ErrorCode::kNoError, "");
  CloseConnectionLocally(ErrorCode::kNoError, "");
  visitor_ = nullptr;
  // During a closing wait the event visitor is kept, so that OnCloseAlarm or the acknowledgement
  // can report the end later. Without a wait it is told now and dropped.
  if (event_visitor_ != nullptr && !IsDelayClosing()) {
    NotifyEventVisitorClosed();
    event_visitor_ = nullptr;
  }
  Release();
}

void Connection::DestroyFromLower(ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  CloseConnectionLocally(code, detail);
  // The lower side is doing the destroying, so it is cut off before the session callback and gets
  // no report of the end.
  event_visitor_ = nullptr;
  NotifyVisitorClosed(Source::kPeer, code, detail);
  Release();
}

// ---- Path events: path lifecycle ----

void Connection::OnPathEventFrameReceived(Time now, const PathEventFrame& frame) {
  // A path event names the path it is about, which need not be the one that carried it. Frames
  // without an id are ignored, as are those for ids no longer in paths_.
  if ((frame.flags() & PathEventFrame::kPathIdFlag) == 0) return;
  const auto it = paths_.find(static_cast<uint8_t>(frame.path_id()));
  if (it != paths_.end()) it->second->OnPathEventFrameReceived(now, frame);
}

void Connection::OnPathEventFrameAcked(Time now, const PathEventFrame& frame) {
  if ((frame.flags() & PathEventFrame::kPathIdFlag) == 0) return;
  const auto it = paths_.find(static_cast<uint8_t>(frame.path_id()));
  if (it != paths_.end()) it->second->OnPathEventFrameAcked(now, frame);
}

void Connection::OnPathEventFrameLost(Time now, const PathEventFrame& frame) {
  if ((frame.flags() & PathEventFrame::kPathIdFlag) == 0) return;
  CONNECTION_LOG(logging::kVerbose) << "Path event frame re-send: " << static_cast<int>(frame.flags() & 7);
  const auto it = paths_.find(static_cast<uint8_t>(frame.path_id()));
  // Repeated only while the path is still in paths_; for a path that is closing or gone the event
  // is dropped.
  if (it != paths_.end()) it->second->SendPathEventFrame(now, frame);
}

void Connection::OnPathAccepted(Path* path, std::vector<DanglingPath::CachedDataPacket> cached) {
  DestructorGuard guard(this);
  path->set_visitor(this);
  const uint8_t id = path->path_id_or_default();
  // Ownership of the raw pointer passes to the map here; an entry already under this id is
  // released.
  paths_[id] = std::unique_ptr<Path, Path::Deleter>(path);
  path_scheduler_.OnPathCreated(Now(), path);
  // A handler is present when this side asked for the path through CreatePath. Without one the
  // path was opened by the peer, so a handler is made and the session hears both that it is valid
  // and that it is new.
  if (path->path_handler() != nullptr) {
    if (visitor_ != nullptr) visitor_->OnPathValidated(path->path_handler());
  } else {
    path->set_path_handler(std::make_unique<PathHandler>());
    if (visitor_ != nullptr) visitor_->OnPathValidated(path->path_handler());
    // Checked again because the callback before it may have dropped the visitor.
    if (visitor_ != nullptr) visitor_->OnPathCreatedByRemote(path->path_handler());
  }
  if (event_visitor_ != nullptr) event_visitor_->OnPathAccepted(this, path->remote());
  for (DanglingPath::CachedDataPacket& packet : cached) {
    const auto it = paths_.find(id);
    // A replayed packet can close the path, so it is looked up before each one. Comparing the
    // pointer also catches a different path under the same id.
    if (it == paths_.end() || it->second.get() != path) break;
    path->OnPacketReceivedSlowPath(path->local(), path->remote(), packet.datagram, *packet.packet);
  }
  // Run after the replay, so the probe setting fits the number of paths left by then.
  UpdateTailLossProbeConfig();
}

void Connection::OnPathClosed(DanglingPath* path, Source source, ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  NotifyUpperPathClosed(path, source, code, detail);
}

void Connection::OnPathClosing(Path* path, Source source, ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  CONNECTION_LOG(logging::kInfo) << "Path closing " << path->local() << "->" << path->remote()
                                 << " , detail: " << LogText(detail);
  // The last path's end is the connection's end: it stays in paths_ and the session is told that
  // the connection closed, not just a path.
  if (paths_.size() < 2) {
    UpdateTailLossProbeConfig();
    if (visitor_ != nullptr) {
      CloseConnectionLocally(code, detail);
      NotifyVisitorClosed(source, code, detail);
    }
    return;
  }
  const uint8_t id = path->path_id_or_default();
  const auto it = paths_.find(id);
  if (it == paths_.end() || it->second.get() != path) return;
  // Moved out before the scheduler runs, so the new ranking no longer includes it. The path lives
  // on in closing_paths_ until its own OnPathClosed call.
  closing_paths_[id] = std::move(it->second);
  paths_.erase(id);
  path_scheduler_.PrioritizePaths(Now());
  UpdateTailLossProbeConfig();
  // Comes last so that a session reacting to the loss already finds the new best path and probe
  // settings.
  NotifyUpperPathClosed(path, source, code, detail);
}

void Connection::OnPathClosed(Path* path) {
  if (paths_.size() > 1 && path->outgoing_packet_stream().HasInFlightPayload()) {
    CONNECTION_LOG(logging::kWarning)
        << "Check failed: paths_.size() <= 1 || !path->outgoing_packet_stream().HasInFlightPayload()";
  }
  const uint8_t id = path->path_id_or_default();
  const auto it = closing_paths_.find(id);
  // A path that closed as the last one is still in paths_, is not found here, and so causes no
  // separate path report.
  if (it == closing_paths_.end() || it->second.get() != path) return;
  DestructorGuard guard(this);
  const NetworkAddress remote = path->remote();
  // The event visitor is told while the entry is still there, so GetAllRemoteAddresses includes
  // the address during the callback. The address is a copy because the erase below releases the
  // path.
  if (event_visitor_ != nullptr) event_visitor_->OnPathClosed(this, remote);
  closing_paths_.erase(id);
}

void Connection::UpdateTailLossProbeConfig() {
  // Depends on the number of open paths, so it has to be run again whenever paths_ grows or
  // shrinks; with one path the period is 0.
  const uint8_t period = paths_.size() > 1 ? kMultipathProbeResetPeriod : 0;
  for (auto& [id, path] : paths_) path->set_probe_reset_period(period);
}

std::vector<NetworkAddress> Connection::GetAllRemoteAddresses() const {
  std::vector<NetworkAddress> addresses;
  // Closing paths are listed as well, since packets from their addresses can still arrive for this
  // connection.
  for (const auto& [id, path] : closing_paths_) addresses.push_back(path->remote());
  for (const auto& [id, path] : paths_) addresses.push_back(path->remote());
  return addresses;
}

void Connection::OnSimultaneousOpen(PacketNumber peer_initial) {
  for (auto& [id, path] : paths_) path->OnSimultaneousOpen(peer_initial);
}

// ---- Handshake ----

bool Connection::OnOneRttHandshakeFinished(const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
                                           std::shared_ptr<CrypterPair> crypters) {
  DestructorGuard guard(this);
  CONNECTION_LOG(logging::kInfo) << "on 1rtt handshake finished  connection "
                                 << ", self initial seq: " << info.self_initial_packet_number
                                 << ", peer initial seq: " << info.peer_initial_packet_number
                                 << ", initial rtt: " << info.handshake_rtt.ToMilliseconds() << "ms"
                                 << ", perspective: " << Utils::PerspectiveToString(info.perspective)
                                 << ", multipath: " << (info.enable_multipath ? "true" : "false");
  // A result for the other role is refused before any state changes.
  if (info.perspective != perspective_) return false;
  OnOneRttHandshakeFinishedInternal(info, std::move(writer), std::move(crypters));
  // The session learns of the finished handshake before the client replays the packets cached on
  // path zero, so the frames in them arrive after that news.
  if (visitor_ != nullptr) visitor_->OnHandshakeComplete();
  if (perspective_ == Perspective::kClient) {
    const auto zero = paths_.find(0);
    if (zero != paths_.end()) zero->second->ProcessCachedPacketsBeforeHandshakeCompleted();
  }
  return true;
}

void Connection::OnOneRttHandshakeFinishedInternal(const InitialInfo& info,
                                                   std::unique_ptr<PacketWriterInterface> writer,
                                                   std::shared_ptr<CrypterPair> crypters) {
  if (handshake_complete_) {
    CONNECTION_LOG(logging::kWarning) << "Check failed: !is_handshake_complete_";
  }
  handshake_complete_ = true;
  crypters_ = std::move(crypters);
  // The packet holds a raw pointer, and replacing crypters_ above may have freed the pair it
  // pointed to.
  receive_packet_.set_crypters(crypters_.get());
  initial_info_ = info;
  const Path::InitialInfo path_info = ToPathInfo(info);
  for (auto& [id, path] : paths_) {
    // Each path needs its own writer for its address pair. This must happen before the original is
    // moved into the acceptor below.
    std::unique_ptr<PacketWriterInterface> clone =
        writer != nullptr ? writer->Clone(path->local(), path->remote()) : nullptr;
    path->OnOneRttHandshakeFinished(path_info, std::move(clone), crypters_);
  }
  // Without multipath or a writer no acceptor is made, and the connection stays in single-path
  // mode.
  if (!info.enable_multipath || writer == nullptr) return;
  // From this point the null checks on path_acceptor_ switch sending, receiving and acknowledging
  // to multipath. It works on the connection's own maps through pointers, so the maps must outlive
  // it.
  path_acceptor_ = std::make_unique<PathAcceptor>(this, info.connection_id.value_or(0), perspective_, std::move(writer),
                                                  &paths_, &closing_paths_, crypters_, platform_, tracer_, trace_id_);
  path_zero_alarm_ = platform_->CreateAlarm(nullptr);
  path_zero_alarm_->SetCallback(&Connection::OnPathZeroAlarm, this);
  // Set for now, so path zero is announced from the alarm and not from within the constructor or
  // the handshake call, which gives the upper layer a chance to register first.
  path_zero_alarm_->Set(Now());
}

void Connection::OnPathZeroAlarm() {
  DestructorGuard guard(this);
  const auto zero = paths_.find(0);
  if (visitor_ != nullptr && zero != paths_.end()) {
    // Path zero may have lost its handler to TakePathHandler, and the session needs one to refer
    // to the path.
    if (zero->second->path_handler() == nullptr) zero->second->set_path_handler(std::make_unique<PathHandler>());
    visitor_->OnPathValidated(zero->second->path_handler());
  }
  // The alarm is not needed again; it goes once the running call is over.
  path_zero_alarm_->Cancel();
}

}  // namespace quaro::kvt
