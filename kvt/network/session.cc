/*
 * Owns the streams of one connection and carries each from creation through closing to the release
 * of its id. A new stream enters an outgoing or incoming map; closing moves it to the matching
 * closing list, where it stays until DestroyClosingStream takes it out. A bidirectional stream
 * pairs an outgoing and an incoming half that are shared by reference, so an outgoing id is
 * retired once the remaining holder lets go. Closing the session first closes the streams, then
 * the connection, either at once or from an alarm that gives outgoing streams time to finish.
 * Callbacks can re-enter the session, hence the destructor guards and the order of many steps.
 */
#include "kvt/network/session.h"

#include <algorithm>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"
#include "kvt/protocol/data_packet.h"

namespace quaro::kvt {

namespace {

// Teardown: as a single close, and the session finishes the destruction itself.
constexpr DestroyStreamOption kTeardownOption{true, true, true};

}  // namespace

// The connection is tested because the destructor logs and tears down members through the same
// macro; without a connection the prefix is just empty.
#define SESSION_LOG(severity) KVT_LOG(severity) << (connection_ ? connection_->Descriptor() : std::string())

// The visitor, config and tracer may be null; without a connection, factory or platform the result
// is null, and a connection that was passed in is released with the parameter. The caller gets a
// raw pointer and ends the session through Destroy, not by holding it in an owning pointer.
SessionInterface* SessionInterface::Create(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                                           StreamFactoryInterface* factory, SessionVisitor* visitor,
                                           PlatformInterface* platform, const KvtConfig* config, Tracer* tracer) {
  if (!connection || factory == nullptr || platform == nullptr) return nullptr;
  return new Session(std::move(connection), factory, visitor, platform, config, tracer);
}

// The perspective is read from the connection parameter before that is moved into connection_.
// Members are initialized in their order of declaration, so perspective_ has to stay declared
// ahead of both connection_ and stream_id_manager_.
Session::Session(ConnectionPtr connection, StreamFactoryInterface* factory, SessionVisitor* visitor,
                 PlatformInterface* platform, const KvtConfig* config, Tracer* tracer)
    : perspective_(connection->perspective()),
      connection_(std::move(connection)),
      factory_(factory),
      visitor_(visitor),
      platform_(platform),
      clock_(platform->GetClock()),
      close_alarm_(platform->CreateAlarm(nullptr)),
      stream_id_manager_(perspective_),
      write_scheduler_(WriteScheduler::Create(PriorityInfoType::kFairBytesPriorityInfo)),
      tracer_(tracer) {
  close_alarm_->SetCallback(&Session::OnCloseAlarm, this);
  // The fair-bytes scheduler made above is the fallback: a configured type replaces it only if the
  // factory returns a scheduler, so write_scheduler_ is not left null by a type that cannot be
  // created.
  if (config != nullptr && config->priority_type.has_value() &&
      *config->priority_type != PriorityInfoType::kFairBytesPriorityInfo) {
    if (std::unique_ptr<WriteScheduler> configured = WriteScheduler::Create(*config->priority_type)) {
      write_scheduler_ = std::move(configured);
    }
  }
  uninitialized_cache_ = std::make_unique<UninitializedStreamCache>(this, clock_, platform->CreateTimer());
  time_wait_streams_ = std::make_unique<TimeWaitStreams>(this, clock_);
  SetLocalConfig(config);
  // Computed in signed 64 bits so that a header larger than the frame shows up as a negative
  // number instead of wrapping to a huge payload. A frame of 1400 with a header of 20 gives 1380;
  // with a header of 1500 the result is -100, stored as 0.
  const int64_t payload = static_cast<int64_t>(kDefaultMaxFrameSize()) - factory_->MaxStreamHeaderSize();
  max_frame_payload_ = payload > 0 ? static_cast<uint32_t>(payload) : 0;
  // Registered after the scheduler, cache and time-wait list exist, because from here on the
  // connection can call back into the session.
  connection_->RegisterVisitor(this);
  SESSION_LOG(logging::kInfo) << "create session ";
}

// Streams go first, while the scheduler, id manager and connection they may still call into are
// alive. Bidirectional streams are cleared ahead of the maps, since their end reports back through
// OnBidirectionalStreamDestruct; the connection goes last. A visitor that is still set hears about
// the streams closed here, whereas Destroy has already cleared it.
Session::~Session() {
  DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode::kSessionClosed, "session destroyed");
  SESSION_LOG(logging::kInfo) << "destroy session ";
  bidirectional_streams_.clear();
  outgoing_streams_.Clear();
  incoming_streams_.Clear();
  closing_outgoing_streams_.Clear();
  closing_incoming_streams_.Clear();
  write_scheduler_.reset();
  uninitialized_cache_.reset();
  time_wait_streams_.reset();
  close_alarm_.reset();
  connection_.reset();
}

void Session::SetLocalConfig(const KvtConfig* config) {
  if (config == nullptr) return;
  // Only an explicit false has an effect; a missing value or true leaves write_blocked_ as it was,
  // so applying a partial config later does not disturb it.
  if (config->enable_congestion_control_limit.has_value() && !*config->enable_congestion_control_limit) {
    write_blocked_ = false;
  }
}

// ---- SessionInterface ----

StreamInterface* Session::GetStream(uint16_t stream_id) {
  // Bidirectional streams are looked up first, and their halves are not handed out alone. If the
  // peer opened stream 8 and the outgoing half here got id 5, then 8 returns the pair and 5
  // returns null. Streams on the closing lists are not found either.
  DestructorGuard guard(this);
  const auto bidirectional = bidirectional_streams_.find(stream_id);
  if (bidirectional != bidirectional_streams_.end()) return bidirectional->second.get();
  StreamBase* stream = outgoing_streams_.Find(stream_id);
  if (stream == nullptr) stream = incoming_streams_.Find(stream_id);
  if (stream == nullptr || BidirectionalOf(stream) != nullptr) return nullptr;
  return stream;
}

StreamInterface* Session::CreateBidirectionalStream(uint16_t type_id, std::vector<uint8_t> meta, uint64_t context) {
  DestructorGuard guard(this);
  return CreateBidirectionalStreamInternal(type_id, std::move(meta), context, std::nullopt);
}

// Closes just the given directions, so the stream can live on with the other one. The visitor is
// not told, because the caller asked for the close itself; an unknown id does nothing.
void Session::DestroyBidirectionalStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                         Direction directions, DestroyStreamOption option) {
  DestructorGuard guard(this);
  const auto found = bidirectional_streams_.find(stream_id);
  if (found == bidirectional_streams_.end()) return;
  found->second->CloseDirection(directions, code, detail, BidirectionalStream::kNotNotifyVisitor, option);
}

// The raw pointer outlives the temporary reference because outgoing_streams_ holds another one. It
// is valid until the stream is closed and released, and null when creation failed.
StreamInterface* Session::CreateOutgoingStream(uint16_t type_id, std::vector<uint8_t> meta, uint64_t context) {
  DestructorGuard guard(this);
  return CreateOutgoingStreamInternal(type_id, std::move(meta), 0, context, std::nullopt).get();
}

PathInterface* Session::CreatePath(const NetworkAddress& local, const NetworkAddress& remote) {
  DestructorGuard guard(this);
  return connection_ ? connection_->CreatePath(local, remote) : nullptr;
}

// A half of a bidirectional stream is refused here, as closing it behind the pair's back would
// leave the pair's state wrong; use DestroyBidirectionalStream with a direction instead. The
// visitor gets no callback for a close made this way.
void Session::DestroyOutgoingStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                    DestroyStreamOption option) {
  DestructorGuard guard(this);
  StreamBase* stream = outgoing_streams_.Find(stream_id);
  if (stream == nullptr || BidirectionalOf(stream) != nullptr) return;
  MoveOutgoingStreamToClosingList(stream_id, Source::kSelf, code, detail, option);
}

// Refuses halves of bidirectional streams for the same reason as DestroyOutgoingStream.
void Session::DestroyIncomingStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                    DestroyStreamOption option) {
  DestructorGuard guard(this);
  StreamBase* stream = incoming_streams_.Find(stream_id);
  if (stream == nullptr || BidirectionalOf(stream) != nullptr) return;
  MoveIncomingStreamToClosingList(stream_id, Source::kSelf, code, detail, option);
}

void Session::SetFromConfig(const KvtConfig& config) {
  DestructorGuard guard(this);
  SetLocalConfig(&config);
  if (connection_) connection_->SetFromConfig(config);
}

void Session::SetContext(uint64_t context) {
  if (connection_) connection_->SetContext(context);
}

uint64_t Session::GetContext() const { return connection_ ? connection_->GetContext() : 0; }

void Session::SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) {
  if (connection_) connection_->SetApplicationParams(min_rate, max_rate);
}

void Session::SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate) {
  if (connection_) connection_->SetPaddingLimits(min_rate, max_rate);
}

void Session::SetCongestionControlType(CongestionControlType type) {
  if (connection_) connection_->SetCongestionControlType(type);
}

void Session::SetLossDetectionType(LossDetectionType type) {
  if (connection_) connection_->SetLossDetectionType(type);
}

// Like the getters below, falls back to a neutral value when there is no connection, so callers
// need no check of their own.
NetworkAddress Session::remote() const { return connection_ ? connection_->remote() : NetworkAddress(); }
NetworkAddress Session::local() const { return connection_ ? connection_->local() : NetworkAddress(); }
Session::Delta Session::LinkRtt() const { return connection_ ? connection_->LinkRtt() : Delta::Zero(); }
Bandwidth Session::PacingRate() const { return connection_ ? connection_->PacingRate() : Bandwidth(); }
Bandwidth Session::BandwidthEstimate() const { return connection_ ? connection_->BandwidthEstimate() : Bandwidth(); }

const ConnectionStats& Session::GetStats() const {
  // Static because the method returns a reference, which must stay valid after the call when there
  // is no connection to supply the stats.
  static const ConnectionStats kEmpty{};
  return connection_ ? connection_->GetStats() : kEmpty;
}

bool Session::IsHandshakeComplete() const { return connection_ && connection_->IsHandshakeComplete(); }
bool Session::IsMultipathEnabled() const { return connection_ && connection_->IsMultipathEnabled(); }

uint64_t Session::TraceId() const {
  // The standard only promises equal hashes for equal strings within one run of the program, so
  // this number should not be stored or compared between processes.
  return connection_ ? std::hash<std::string>()(connection_->TraceId()) : 0;
}

// Detaches the application before the object goes: the session visitor and the visitors of the
// streams in both maps are cleared, so streams that finish during a delayed close do not call into
// an owner that has let go. Destruction then starts here, or in OnCloseAlarm when a delayed close
// is pending.
void Session::Destroy() {
  visitor_ = nullptr;
  for (StreamMap* streams : {&incoming_streams_, &outgoing_streams_}) {
    streams->ForEach([](uint16_t, const StreamRef& stream) {
      stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor(), StreamInterface::TriggerMode::kLevelTriggered);
      stream->RegisterOutgoingStreamVisitor(OutgoingStreamVisitor(), StreamInterface::TriggerMode::kLevelTriggered);
      stream->RegisterStatsVisitor(nullptr);
    });
  }
  if (close_alarm_->IsSet()) {
    // The delayed close finishes the destruction.
    destroy_requested_ = true;
    return;
  }
  DelayedDestructor::Destroy();
}

// ---- Streams ----

bool Session::GetAvailableOutgoingStreamId(uint16_t* id) {
  uint16_t candidate = 0;
  if (!stream_id_manager_.GetAvailableStreamId(&candidate, clock_->Now())) return false;
  // An id is refused while a stream with that id is open or still closing, because the maps, the
  // scheduler and the peer tell streams apart by id alone. On failure the output is left
  // untouched.
  if (outgoing_streams_.Contains(candidate) || closing_outgoing_streams_.Contains(candidate)) {
    SESSION_LOG(logging::kWarning) << "Create not destroyed outgoing stream: " << candidate
                                   << ", max stream id: " << stream_id_manager_.largest_stream_id()
                                   << " available stream id count: " << stream_id_manager_.available_count();
    return false;
  }
  *id = candidate;
  return true;
}

StreamRef Session::CreateOutgoingStreamInternal(uint16_t type_id, std::vector<uint8_t> meta, uint8_t mode,
                                                uint64_t context, std::optional<uint16_t> bidirectional_id) {
  // This check and the size check come before an id is taken, so a refused call uses none up.
  if (closed_) {
    SESSION_LOG(logging::kWarning) << "closed session cannot create outgoing stream!";
    return nullptr;
  }
  if (meta.size() > kMaxMetaSize) {
    SESSION_LOG(logging::kWarning) << "fail to create stream because meta size too large: " << meta.size()
                                   << ", max size is " << kMaxMetaSize;
    return nullptr;
  }
  uint16_t id = 0;
  if (!GetAvailableOutgoingStreamId(&id)) {
    SESSION_LOG(logging::kWarning) << "no available outgoing stream to create, current count: "
                                   << outgoing_streams_.size();
    return nullptr;
  }
  // In mode 1 a stream opened here lends its own id to the pair, while one opened by the peer
  // arrives with the peer's id. With outgoing id 5, the pair is 5 in the first case; if the peer
  // opened 8, the half stays 5 and its bidirectional id is 8.
  if (mode == 1 && !bidirectional_id) bidirectional_id = id;
  StreamRef stream = MakeStreamRef(factory_->CreateStream(id, this, type_id, std::move(meta), clock_,
                                                          kDirectionOutgoing, context, bidirectional_id));
  if (!stream) {
    SESSION_LOG(logging::kWarning) << "Fail to create outgoing stream id: " << id << ", type " << type_id
                                   << " from factory";
    // The id was never used; it may be handed out again at once.
    stream_id_manager_.OnStreamIdRetired(id, time::Time::Zero());
    return nullptr;
  }
  stream->set_tracer(tracer_);
  // The scheduler has to know the stream and its priority before the stream can be marked ready.
  // The registration lasts until DestroyClosingOutgoingStream, or DropUnusedOutgoingStream when
  // the pair could not be completed.
  write_scheduler_->RegisterStream(id, stream->priority());
  write_scheduler_->MarkStreamReady(id, 0, true);
  outgoing_streams_.Add(id, stream);
  return stream;
}

// Makes the outgoing half first, since its id becomes the pair's id when the caller gives none,
// then the incoming half under the pair's id. The context goes to the outgoing half; the incoming
// one gets 0. Null means that nothing of the pair remains.
BidirectionalStream* Session::CreateBidirectionalStreamInternal(uint16_t type_id, std::vector<uint8_t> meta,
                                                                uint64_t context,
                                                                std::optional<uint16_t> bidirectional_id) {
  // The metadata is copied here because the incoming half takes the original below.
  StreamRef outgoing = CreateOutgoingStreamInternal(type_id, meta, 1, context, bidirectional_id);
  if (!outgoing) return nullptr;
  const uint16_t id = bidirectional_id ? *bidirectional_id : outgoing->stream_id();
  StreamRef incoming = MakeStreamRef(
      factory_->CreateStream(id, this, type_id, std::move(meta), clock_, kDirectionIncoming, 0, id));
  if (!incoming) {
    SESSION_LOG(logging::kWarning) << "Fail to create incoming stream, type " << type_id
                                   << " from factory, bi stream id: " << id;
    // Left in place, the half would hold its id for good with nothing able to reach or close it.
    DropUnusedOutgoingStream(outgoing);
    return nullptr;
  }
  // A given id means that the peer opened the stream, so its incoming half is entered in the map
  // right away. The count raised here is lowered in MaybeOutgoingStreamIdRetired, which recognizes
  // such a pair by its two differing ids.
  if (bidirectional_id) {
    incoming->set_tracer(tracer_);
    incoming_streams_.Add(id, incoming);
    ++peer_opened_halves_;
  }
  BidirectionalStreamPtr stream(new BidirectionalStream(this, id, std::move(outgoing), std::move(incoming)));
  BidirectionalStream* raw = stream.get();
  bidirectional_streams_[id] = std::move(stream);
  return raw;
}

// Having a bidirectional id is not enough: the pair may have ended, or another one may be stored
// under that id. Comparing the half's address settles it, and a half whose pair has left the map
// yields null, as a unidirectional stream does.
BidirectionalStream* Session::BidirectionalOf(const StreamBase* stream) const {
  const std::optional<uint16_t> id = stream->GetBidirectionalStreamId();
  if (!id) return nullptr;
  const auto found = bidirectional_streams_.find(*id);
  if (found == bidirectional_streams_.end()) return nullptr;
  BidirectionalStream* bidirectional = found->second.get();
  return bidirectional->outgoing() == stream || bidirectional->incoming() == stream ? bidirectional : nullptr;
}

// An id that is not in the open map does nothing, so closing a stream twice starts its destruction
// once.
void Session::MoveOutgoingStreamToClosingList(uint16_t id, Source source, ErrorCode code, const std::string& detail,
                                              DestroyStreamOption option) {
  StreamRef stream = outgoing_streams_.Move(id);
  if (!stream) return;
  // Listed before the destruction starts, so that a stream that finishes at once is found by
  // DestroyClosingStream. The local reference keeps the object alive through the call even if the
  // list lets go of it meanwhile.
  closing_outgoing_streams_.Add(id, stream);
  stream->StartDestroying(source, code, detail, option);
}

// Works like MoveOutgoingStreamToClosingList, on the incoming maps.
void Session::MoveIncomingStreamToClosingList(uint16_t id, Source source, ErrorCode code, const std::string& detail,
                                              DestroyStreamOption option) {
  StreamRef stream = incoming_streams_.Move(id);
  if (!stream) return;
  closing_incoming_streams_.Add(id, stream);
  stream->StartDestroying(source, code, detail, option);
}

void Session::DestroyClosingStream(uint16_t id, Source source, ErrorCode code, const std::string& detail) {
  if (closing_outgoing_streams_.Contains(id)) {
    DestroyClosingOutgoingStream(id, source, code, detail);
  } else {
    DestroyClosingIncomingStream(id, source, code, detail);
  }
  // The stream just removed may have been the last one a delayed close was waiting for.
  MaybeAccelerateCloseAlarm();
}

void Session::DestroyClosingOutgoingStream(uint16_t id, Source source, ErrorCode code, const std::string& detail) {
  StreamRef stream = closing_outgoing_streams_.Move(id);
  if (!stream) return;
  // Unregistered only now, not when the stream moved to the closing list, so a closing stream
  // keeps its place in the scheduler until it is done.
  write_scheduler_->UnregisterStream(id);
  const std::optional<uint16_t> bidirectional_id = stream->GetBidirectionalStreamId();
  SESSION_LOG(logging::kInfo) << Utils::SourceToString(source) << " destroy outgoing stream: " << id
                              << (bidirectional_id ? ", bidirectional stream: " + std::to_string(*bidirectional_id)
                                                   : std::string())
                              << " with error: " << Utils::ErrorCodeToString(code) << ", detail: " << LogText(detail);
  // Closes started on this side are reported, if at all, by the method that started them. This
  // comes before the retirement below, since telling a bidirectional stream may end the pair and
  // with it a reference to this stream.
  if (source == Source::kPeer) NotifyVisitorOutgoingStreamClosed(stream, code, detail);
  MaybeOutgoingStreamIdRetired(stream);
}

void Session::DestroyClosingIncomingStream(uint16_t id, Source source, ErrorCode code, const std::string& detail) {
  StreamRef stream = closing_incoming_streams_.Move(id);
  if (!stream) return;
  const std::optional<uint16_t> bidirectional_id = stream->GetBidirectionalStreamId();
  SESSION_LOG(logging::kInfo) << Utils::SourceToString(source) << " destroy incoming stream: " << id
                              << (bidirectional_id ? ", bidirectional stream: " + std::to_string(*bidirectional_id)
                                                   : std::string())
                              << " with error: " << Utils::ErrorCodeToString(code) << ", detail: " << LogText(detail);
  if (source == Source::kPeer) NotifyVisitorIncomingStreamClosed(stream, code, detail);
  // Incoming ids are not retired with stream_id_manager_, which hands out the ids for outgoing
  // streams; the uninitialized cache and the time-wait list are told of the end instead.
  uninitialized_cache_->OnIncomingStreamDestroyed(id);
  time_wait_streams_->OnIncomingStreamDestroyed(id, clock_->Now());
}

// For a half, the news goes through its bidirectional stream, which updates its open directions
// and reports back to OnBidirectionalStreamCurrentDirectionChanged. The visitor thus hears of the
// pair and not of a stream it never received; a unidirectional stream is reported directly.
void Session::NotifyVisitorOutgoingStreamClosed(const StreamRef& stream, ErrorCode code, const std::string& detail) {
  if (BidirectionalStream* bidirectional = BidirectionalOf(stream.get())) {
    bidirectional->CloseDirection(kDirectionOutgoing, code, detail, BidirectionalStream::kNotifyVisitor,
                                  kCloseStreamOption);
    return;
  }
  if (visitor_ != nullptr) visitor_->OnOutgoingStreamClosedWithError(stream.get(), code, detail);
}

void Session::NotifyVisitorIncomingStreamClosed(const StreamRef& stream, ErrorCode code, const std::string& detail) {
  if (BidirectionalStream* bidirectional = BidirectionalOf(stream.get())) {
    bidirectional->CloseDirection(kDirectionIncoming, code, detail, BidirectionalStream::kNotifyVisitor,
                                  kCloseStreamOption);
    return;
  }
  if (visitor_ != nullptr) visitor_->OnIncomingStreamClosedWithError(stream.get(), code, detail);
}

// Undoes what CreateOutgoingStreamInternal set up, bypassing the closing list. The caller's
// reference keeps the stream alive after it is erased from the map.
void Session::DropUnusedOutgoingStream(const StreamRef& stream) {
  const uint16_t id = stream->stream_id();
  outgoing_streams_.Erase(id);
  write_scheduler_->UnregisterStream(id);
  stream_id_manager_.OnStreamIdRetired(id, time::Time::Zero());
}

void Session::MaybeOutgoingStreamIdRetired(const StreamRef& stream) {
  // Only the caller's reference is left: no map and no live bidirectional stream holds the stream.
  // A bidirectional stream that has ended may still hold its half until its deferred destruction.
  const auto ended = halves_of_ended_bidirectional_.find(stream->stream_id());
  // With an ended pair on record, a count of 2 is the caller plus that pair, and the id is
  // retired. Without a record, a count of 2 means that a live pair or a map still uses the stream,
  // so the id stays taken until a later call.
  const long holders = ended != halves_of_ended_bidirectional_.end() ? 2 : 1;
  if (stream.use_count() > holders) return;
  if (ended != halves_of_ended_bidirectional_.end()) halves_of_ended_bidirectional_.erase(ended);
  const std::optional<uint16_t> bidirectional_id = stream->GetBidirectionalStreamId();
  // The outgoing half of a stream the peer opened carries the peer's id as its bidirectional id.
  if (bidirectional_id && *bidirectional_id != stream->stream_id() && peer_opened_halves_ > 0) --peer_opened_halves_;
  // Passing the current time lets the id manager take the moment of retirement into account before
  // reuse, unlike the zero time given for ids that were never used.
  stream_id_manager_.OnStreamIdRetired(stream->stream_id(), clock_->Now());
  SESSION_LOG(logging::kVerbose) << "outgoing stream id: " << stream->stream_id() << " retired.";
}

// Closes the stream with the normal close option and tells the visitor directly, because closes
// from this side are not reported later. The reference taken by FindRef keeps the stream valid for
// that callback. Halves are left to EraseBidirectionalStreamAndNotifyBothSide.
void Session::EraseUnidirectionalStreamAndNotifyBothSide(uint16_t id, ErrorCode code, const std::string& detail) {
  if (StreamRef stream = outgoing_streams_.FindRef(id)) {
    if (BidirectionalOf(stream.get()) != nullptr) return;
    MoveOutgoingStreamToClosingList(id, Source::kSelf, code, detail, kCloseStreamOption);
    if (visitor_ != nullptr) visitor_->OnOutgoingStreamClosedWithError(stream.get(), code, detail);
    return;
  }
  if (StreamRef stream = incoming_streams_.FindRef(id)) {
    if (BidirectionalOf(stream.get()) != nullptr) return;
    MoveIncomingStreamToClosingList(id, Source::kSelf, code, detail, kCloseStreamOption);
    if (visitor_ != nullptr) visitor_->OnIncomingStreamClosedWithError(stream.get(), code, detail);
  }
}

void Session::EraseBidirectionalStreamAndNotifyBothSide(uint16_t id, ErrorCode code, const std::string& detail) {
  const auto found = bidirectional_streams_.find(id);
  if (found == bidirectional_streams_.end()) return;
  found->second->CloseDirection(kDirectionBidirectional, code, detail, BidirectionalStream::kNotifyVisitor,
                                kCloseStreamOption);
}

void Session::DestroyAllStreamsAndNotifyBothSide(ErrorCode code, const std::string& detail) {
  // Set before any callback runs, so a visitor that tries to open a stream while being told of a
  // close is refused. Other codes close the streams but leave the session usable.
  if (code == ErrorCode::kSessionClosed) closed_ = true;
  // The ids are copied first because closing a pair erases it from the map, which would invalidate
  // the loop's iterator. Pairs go before the maps so that their halves are closed together.
  std::vector<uint16_t> bidirectional_ids;
  for (const auto& [id, stream] : bidirectional_streams_) bidirectional_ids.push_back(id);
  for (uint16_t id : bidirectional_ids) EraseBidirectionalStreamAndNotifyBothSide(id, code, detail);
  outgoing_streams_.ForEach(
      [&](uint16_t id, const StreamRef&) { EraseUnidirectionalStreamAndNotifyBothSide(id, code, detail); });
  incoming_streams_.ForEach(
      [&](uint16_t id, const StreamRef&) { EraseUnidirectionalStreamAndNotifyBothSide(id, code, detail); });
}

// The teardown counterpart of DestroyAllStreamsAndNotifyBothSide: streams are closed with
// kTeardownOption, and the closing lists are emptied at the end instead of waiting for their
// streams to finish.
void Session::DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode code, const std::string& detail) {
  if (code == ErrorCode::kSessionClosed) closed_ = true;
  std::vector<uint16_t> bidirectional_ids;
  for (const auto& [id, stream] : bidirectional_streams_) bidirectional_ids.push_back(id);
  for (uint16_t id : bidirectional_ids) {
    // Looked up again for each id, because a visitor callback for an earlier pair may have closed
    // this one.
    const auto found = bidirectional_streams_.find(id);
    if (found == bidirectional_streams_.end()) continue;
    found->second->CloseDirection(kDirectionBidirectional, code, detail, BidirectionalStream::kNotifyVisitor,
                                  kTeardownOption);
  }
  outgoing_streams_.ForEach([&](uint16_t id, const StreamRef& stream) {
    // Determined before the move, since closing the stream can change whether its pair is still
    // found. A half is not reported on its own.
    const bool half = BidirectionalOf(stream.get()) != nullptr;
    MoveOutgoingStreamToClosingList(id, Source::kSelf, code, detail, kTeardownOption);
    if (!half && visitor_ != nullptr) visitor_->OnOutgoingStreamClosedWithError(stream.get(), code, detail);
  });
  incoming_streams_.ForEach([&](uint16_t id, const StreamRef& stream) {
    const bool half = BidirectionalOf(stream.get()) != nullptr;
    MoveIncomingStreamToClosingList(id, Source::kSelf, code, detail, kTeardownOption);
    if (!half && visitor_ != nullptr) visitor_->OnIncomingStreamClosedWithError(stream.get(), code, detail);
  });
  closing_outgoing_streams_.Clear();
  closing_incoming_streams_.Clear();
  if (write_scheduler_) write_scheduler_->Clear();
}

// A negative delay leaves the choice to the code: kNoError waits up to kMaxCloseDelay, while an
// error closes at once. Zero closes at once for any code, and a positive delay is honoured for any
// code up to that same maximum. Both branches mark the session closed, so a second call returns
// early and cannot change a delay already running.
void Session::CloseSession(ErrorCode code, const std::string& detail, Delta delay) {
  DestructorGuard guard(this);
  if (closed_) {
    SESSION_LOG(logging::kInfo) << "Session is already in closing.";
    return;
  }
  SESSION_LOG(logging::kInfo) << "api call to close session with error: " << Utils::ErrorCodeToString(code)
                              << ", detail: " << LogText(detail);
  bool delayed = false;
  if (delay < Delta::Zero()) {
    delayed = code == ErrorCode::kNoError;
    if (delayed) delay = kMaxCloseDelay;
  } else if (delay > Delta::Zero()) {
    delayed = true;
  }
  if (delayed) {
    DestroyAllStreamsAndNotifyBothSide(ErrorCode::kSessionClosed, "session closed by local with delay");
  } else {
    DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode::kSessionClosed, "session closed by local instantly");
  }
  // Cleared after the streams were reported, so the visitor hears of them but gets no
  // session-closed callback for a close it asked for.
  visitor_ = nullptr;
  // Waiting serves outgoing streams only: if none is open or closing by now, the connection is
  // closed immediately even when a delay was given. The code and detail are kept for OnCloseAlarm.
  if (delayed && (!outgoing_streams_.empty() || !closing_outgoing_streams_.empty())) {
    close_code_ = code;
    close_detail_ = detail;
    close_start_ = clock_->Now();
    close_delay_ = std::min(delay, kMaxCloseDelay);
    close_alarm_->Set(close_start_ + close_delay_);
    return;
  }
  if (connection_) connection_->CloseConnection(code, detail);
}

// Ends a delayed close early once the last outgoing stream is gone; incoming streams do not hold
// it up. The alarm is moved to the present instead of closing the connection here, which keeps the
// close, and a destruction that may follow, in OnCloseAlarm.
void Session::MaybeAccelerateCloseAlarm() {
  if (!close_alarm_->IsSet() || !outgoing_streams_.empty() || !closing_outgoing_streams_.empty()) return;
  close_alarm_->Cancel();
  close_alarm_->Set(clock_->Now());
}

// Reached at the deadline or when the wait was cut short. The guard keeps the session alive while
// the connection closes and its callbacks run.
void Session::OnCloseAlarm() {
  DestructorGuard guard(this);
  SESSION_LOG(logging::kInfo) << "session close, delay: " << (clock_->Now() - close_start_).ToMilliseconds()
                              << "ms, timeout: " << close_delay_.ToMilliseconds()
                              << "ms, unclosed outgoing stream count: " << outgoing_streams_.size()
                              << ", closing outgoing stream count: " << closing_outgoing_streams_.size();
  if (connection_) connection_->CloseConnection(close_code_, close_detail_);
  // Calls the base class directly because Session::Destroy has already detached the visitors and
  // only left this last step.
  if (destroy_requested_) DelayedDestructor::Destroy();
}

void Session::OnUnrecoverableError(ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  SESSION_LOG(logging::kError) << "on unrecoverable error: " << Utils::ErrorCodeToString(code)
                               << ", detail: " << LogText(detail);
  DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode::kSessionClosed, "unrecoverable error occur: " + detail);
  // Taken out before the connection closes, so callbacks caused by that close cannot reach the
  // visitor. It then gets OnSessionClosed as the last step, when streams and connection are
  // already closed; the guard covers a visitor that destroys the session in response.
  SessionVisitor* visitor = std::exchange(visitor_, nullptr);
  if (connection_) connection_->CloseConnection(code, detail);
  if (visitor != nullptr) visitor->OnSessionClosed(this, Source::kSelf, code, detail);
}

// ---- BidirectionalStream::Delegate ----

void Session::DestroyOutgoingStreamByBidirectional(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                                   DestroyStreamOption option) {
  // Skips the check for halves made in DestroyOutgoingStream, as here the pair itself is closing
  // its half and keeps its own state in step.
  MoveOutgoingStreamToClosingList(stream_id, Source::kSelf, code, detail, option);
}

void Session::DestroyIncomingStreamByBidirectional(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                                   DestroyStreamOption option) {
  MoveIncomingStreamToClosingList(stream_id, Source::kSelf, code, detail, option);
}

void Session::OnBidirectionalStreamCurrentDirectionChanged(uint16_t bidirectional_id, ErrorCode code,
                                                           const std::string& detail,
                                                           BidirectionalStream::NotifyMode mode, Direction closed) {
  const auto found = bidirectional_streams_.find(bidirectional_id);
  if (found == bidirectional_streams_.end()) return;
  // Declared outside the block so that a finished pair, already erased from the map, lives until
  // the visitor below has been told. If only one direction closed, the other still shows in
  // StreamFlowStatus and the entry stays.
  BidirectionalStreamPtr gone;
  BidirectionalStream* stream = found->second.get();
  // The stream itself is inside CloseDirection: its destruction waits until that returns.
  if (stream->StreamFlowStatus() == kDirectionNone) {
    gone = std::move(found->second);
    bidirectional_streams_.erase(found);
  }
  if (mode != BidirectionalStream::kNotNotifyVisitor && visitor_ != nullptr) {
    visitor_->OnBidirectionalStreamClosedWithDetail(stream, SessionVisitor::CloseDetail{code, detail, closed});
  }
}

void Session::OnBidirectionalStreamDestruct(const StreamRef& outgoing) {
  if (!outgoing) return;
  // A count of 1 means that the ending pair holds the last reference, so the id can be retired
  // now.
  if (outgoing.use_count() == 1) {
    MaybeOutgoingStreamIdRetired(outgoing);
    return;
  }
  // The session still holds the half (its close is under way): the id is retired when the session
  // lets go of it, whichever of the two comes last.
  halves_of_ended_bidirectional_.insert(outgoing->stream_id());
}

}  // namespace quaro::kvt
