// The session as its connection's ConnectionVisitor and its streams' StreamBaseVisitor: frames in
// and out, acknowledgements and losses, writing turns, padding and the connection's events.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/options.h"
#include "kvt/base/utils.h"
#include "kvt/network/session.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

// Both macros end in an open stream expression, so callers append with <<. The connection may
// already be gone, in which case the prefix is an empty string.
#define SESSION_LOG(severity) KVT_LOG(severity) << (connection_ ? connection_->Descriptor() : std::string())
#define SESSION_LOG_LIMITED(severity) \
  KVT_LOG_LIMITED(severity) << (connection_ ? connection_->Descriptor() : std::string())

namespace {

// The stream frames of the connection's list as the writer takes them.
kvt::StreamFrameList WriterFrames(const ConnectionVisitor::StreamFrameList& frames) {
  // Builds a new list of the same frame pointers in the same order; the const_cast is there
  // because the writer's list holds non-const pointers.
  kvt::StreamFrameList list;
  for (const StreamFrame* frame : frames) list.push_back(const_cast<StreamFrame*>(frame));
  return list;
}

// Joins with commas and no trailing separator: {4, 6} gives "4,6", and an empty vector gives an
// empty string.
std::string JoinIds(const std::vector<uint16_t>& ids) {
  std::ostringstream out;
  for (size_t i = 0; i < ids.size(); ++i) out << (i == 0 ? "" : ",") << ids[i];
  return out.str();
}

}  // namespace

// A closing outgoing stream still has frames in flight and may still have data to write, so
// acknowledgements, losses, window updates and writing turns must reach it too. Returns null when
// the id is in neither map.
StreamBase* Session::FindOutgoingOrClosing(uint16_t id) const {
  StreamBase* stream = outgoing_streams_.Find(id);
  return stream != nullptr ? stream : closing_outgoing_streams_.Find(id);
}

// ---- ConnectionVisitor ----

void Session::OnFrameAckedInBulk(uint16_t stream_id, const ConnectionVisitor::StreamFrameList& frames,
                                 time::Time now) {
  // An empty batch returns before the stream is looked up, so it cannot trigger a writable notice.
  if (frames.empty()) return;
  DestructorGuard guard(this);
  StreamBase* stream = FindOutgoingOrClosing(stream_id);
  // Acknowledgements may arrive after the stream has been destroyed; there is nobody left to tell,
  // so they are dropped.
  if (stream == nullptr) return;
  // The calls below can lead to the stream's end. This guard keeps the object valid until the
  // function returns, and being declared after the session's guard it is released first.
  DestructorGuard stream_guard(stream);
  const kvt::StreamFrameList list = WriterFrames(frames);
  // The first acknowledgement is announced before the writer works through the batch, so the
  // stream hears of it ahead of any effect the writer's handling has.
  if (!stream->first_acked()) stream->OnFirstAck(list, now);
  if (stream->writer() != nullptr) stream->writer()->OnStreamFrameAckedInBulk(list, now);
  // Asked last, when the writer has already taken in the whole batch.
  stream->MaybeStreamWritable();
}

void Session::OnFrameLostInBulk(uint16_t stream_id, const ConnectionVisitor::StreamFrameList& frames) {
  if (frames.empty()) return;
  DestructorGuard guard(this);
  StreamBase* stream = FindOutgoingOrClosing(stream_id);
  if (stream == nullptr) return;
  DestructorGuard stream_guard(stream);
  // Losses go to the stream one frame at a time, but the writable check follows once, after the
  // last of them.
  for (const StreamFrame* frame : frames) stream->OnSingleStreamFrameLost(*frame);
  stream->MaybeStreamWritable();
}

// The single-frame form of OnFrameLostInBulk, with the same lookup, guards and closing writable
// check.
void Session::OnFrameLost(const StreamFrame& frame) {
  DestructorGuard guard(this);
  StreamBase* stream = FindOutgoingOrClosing(frame.stream_id());
  if (stream == nullptr) return;
  DestructorGuard stream_guard(stream);
  stream->OnSingleStreamFrameLost(frame);
  stream->MaybeStreamWritable();
}

// The id is tested in a fixed order: closing, recently destroyed, live, and only then new. Were
// the new case tried earlier, a late frame could bring a finished stream back to life.
void Session::OnStreamFrameReceived(const StreamFrame& frame) {
  DestructorGuard guard(this);
  const uint16_t id = frame.stream_id();
  // The peer is still sending on a stream that is being closed here, so it is told again with a
  // reset and the frame is dropped.
  if (closing_incoming_streams_.Contains(id)) {
    if (connection_) connection_->CloseStream(id, ErrorCode::kReset, "stream is closing.");
    return;
  }
  // A late or repeated frame of a destroyed stream is only logged. Without this check, one
  // carrying options would pass for the first frame of a new stream.
  if (time_wait_streams_->IsTimeWaitStream(id)) {
    SESSION_LOG(logging::kInfo) << "Recent destroyed stream id: " << id << ", is handshake: " << !frame.opt().empty();
    return;
  }
  if (StreamBase* stream = incoming_streams_.Find(id)) {
    if (stream->reader() != nullptr) stream->reader()->OnStreamFrameReceived(frame);
    return;
  }
  OnStreamFrameReceivedWithNewStreamId(id, frame);
}

bool Session::IsValidIncomingStreamId(uint16_t id) const {
  // The client opens even ids, the server odd ones.
  const bool is_server = perspective_ == Perspective::kServer;
  // The parity must differ from the one this side opens with. For id 6 the low bit is 0: the
  // server compares it with 1 and accepts, the client compares it with 0 and refuses.
  return (id & 1) != (is_server ? 1 : 0);
}

void Session::CacheUninitializedFrame(const StreamFrame& frame) {
  // A closed session will create no more streams, so a frame kept for one would never be taken
  // out.
  if (closed_) return;
  SESSION_LOG(logging::kVerbose) << "Cache uninitialized stream frame: " << frame.stream_id()
                                 << ", size: " << frame.SerializedSize();
  // The arrival time is stored with the frame because waiting is limited: ids whose opening frame
  // does not come in time end up in OnUninitializedStreamExpired, which fails the session.
  uninitialized_cache_->AddCache(clock_->Now(), frame);
}

// Creates the stream that the frame's options describe, then delivers to it what was cached and
// the frame itself. A frame without usable options cannot create anything and waits in the cache
// for the one that can, since frames may arrive out of order.
void Session::OnStreamFrameReceivedWithNewStreamId(uint16_t id, const StreamFrame& frame) {
  // With no factory no incoming stream can ever be made, so the frame is dropped here rather than
  // cached to expire.
  if (factory_ == nullptr) return;
  // Refused before any caching, so an id of the wrong parity can neither take cache space nor run
  // into the expiry that fails the session.
  if (!IsValidIncomingStreamId(id)) {
    SESSION_LOG_LIMITED(logging::kWarning) << "invalid incoming stream id: " << id;
    return;
  }
  Options options;
  if (frame.opt().empty() || !options.SerializeFrom(frame.opt())) {
    SESSION_LOG(logging::kVerbose) << "invalid incoming stream option: " << frame;
    CacheUninitializedFrame(frame);
    return;
  }
  uint64_t type_id = 0;
  // Options that parse but lack the type id are treated like missing ones: the factory could not
  // tell what to make, so the frame is cached.
  if (!options.GetOption(StreamBase::kOptionTypeId, &type_id)) {
    SESSION_LOG_LIMITED(logging::kWarning) << "invalid incoming stream option, fail to find type id:" << frame;
    CacheUninitializedFrame(frame);
    return;
  }
  // Absence of this option marks a one-way stream; its value otherwise names the bidirectional
  // stream to which the incoming half belongs.
  const std::optional<uint64_t> bidirectional_option = options.GetOption(StreamBase::kOptionBidirectionalStreamId);
  if (!bidirectional_option) {
    StreamRef stream = MakeStreamRef(factory_->CreateStream(id, this, static_cast<uint16_t>(type_id), frame.meta(),
                                                            clock_, kDirectionIncoming, 0, std::nullopt));
    if (!stream) {
      SESSION_LOG_LIMITED(logging::kWarning) << "Fail to create incoming stream id: " << id << ", type " << type_id
                                             << " from factory";
      return;
    }
    // The stream has its tracer and its place in the map before the visitor hears of it, so the
    // visitor can act on it by id at once.
    stream->set_tracer(tracer_);
    incoming_streams_.Add(id, stream);
    if (visitor_ != nullptr) visitor_->OnIncomingStreamCreated(stream.get());
  } else {
    const auto bidirectional_id = static_cast<uint16_t>(*bidirectional_option);
    const auto found = bidirectional_streams_.find(bidirectional_id);
    // Three outcomes follow. A known id means the peer is supplying the incoming half of an
    // existing stream. An unknown id that differs from the frame's own means that stream is
    // already gone: frame 6 naming stream 3 is reset. An unknown id equal to the frame's own, such
    // as 6 naming 6, is the peer opening a new bidirectional stream.
    if (found != bidirectional_streams_.end()) {
      BidirectionalStream* bidirectional = found->second.get();
      // The incoming half can be attached once. A second stream id claiming the same place breaks
      // the protocol, so the whole session fails and not just this stream.
      if (bidirectional->incoming_attached()) {
        OnUnrecoverableError(ErrorCode::kIllegalOperation, "bidirectional stream id " +
                                                               std::to_string(bidirectional_id) +
                                                               " incoming part is illegal reinitialized");
        return;
      }
      StreamBase* incoming = bidirectional->AttachIncomingStream(id);
      // Null means that the incoming side was closed before the peer's half arrived. The peer gets
      // a reset and nothing enters the incoming map.
      if (incoming == nullptr) {
        SESSION_LOG_LIMITED(logging::kWarning) << "Bidirectional stream's incoming side is closed: " << bidirectional_id
                                               << ", from incoming stream: " << id;
        if (connection_) connection_->CloseStream(id, ErrorCode::kReset, "Bidirectional stream's incoming side is closed.");
        return;
      }
      incoming->set_tracer(tracer_);
      // The bidirectional stream holds the half; the incoming map shares it.
      incoming_streams_.Add(id, bidirectional->incoming_ref());
    } else if (id != bidirectional_id) {
      SESSION_LOG_LIMITED(logging::kWarning) << "drop destroyed bidirectional stream: " << bidirectional_id
                                             << ", from incoming stream: " << id;
      if (connection_) connection_->CloseStream(id, ErrorCode::kReset, "Bidirectional stream not found.");
      return;
    } else if (peer_opened_halves_ >= kMaxPeerOpenedBidirectionalStreams) {
      SESSION_LOG_LIMITED(logging::kWarning) << "too many bidirectional streams opened by peer: "
                                             << peer_opened_halves_ << ", refuse stream: " << id;
      // As a stream destroyed at once: frames the peer sent before it hears of the reset are
      // dropped, not cached until they expire and fail the session.
      uninitialized_cache_->OnIncomingStreamDestroyed(id);
      time_wait_streams_->OnIncomingStreamDestroyed(id, clock_->Now());
      if (connection_) connection_->CloseStream(id, ErrorCode::kReset, "Too many bidirectional streams.");
      return;
    } else {
      // The frame's own id serves as the id of the whole stream here, as the branches above have
      // established that the two are equal. The visitor hears only of a stream that was really
      // made.
      BidirectionalStream* created = CreateBidirectionalStreamInternal(static_cast<uint16_t>(type_id), frame.meta(), 0,
                                                                       bidirectional_id);
      if (created != nullptr && visitor_ != nullptr) visitor_->OnBidirectionalStreamCreated(created);
    }
  }
  // Looked up afresh instead of reusing a pointer from above, because the visitor may have closed
  // the stream inside its creation callback. The frame is then dropped.
  StreamBase* stream = incoming_streams_.Find(id);
  if (stream == nullptr) return;
  DestructorGuard stream_guard(stream);
  // Earlier arrivals are handed over before the frame that opened the stream. The reader is
  // checked anew each time, since one delivery may end the stream's reading side.
  for (const StreamFrame& cached : uninitialized_cache_->TakeCache(id)) {
    if (stream->reader() != nullptr) stream->reader()->OnStreamFrameReceived(cached);
  }
  if (stream->reader() != nullptr) stream->reader()->OnStreamFrameReceived(frame);
}

void Session::OnControlFrameReceived(const ControlFrame& frame) {
  DestructorGuard guard(this);
  const uint16_t id = frame.stream_id();
  // The frame type decides which half is meant. Window updates and options come from the receiver
  // of our data and go to outgoing streams; blocked and finish come from the sender and go to
  // incoming ones. For an unknown id the frame is logged and dropped, with no reset.
  switch (frame.type()) {
    case ControlFrameType::kWindowUpdate: {
      // Closing streams are included, because one that still has data to send may be waiting for
      // exactly this window.
      StreamBase* stream = FindOutgoingOrClosing(id);
      if (stream == nullptr) {
        SESSION_LOG_LIMITED(logging::kWarning) << "Fail to find stream for WindowUpdate frame: " << id;
        return;
      }
      stream->OnWindowUpdate(frame.byte_offset());
      SESSION_LOG(logging::kVerbose) << "on window update from remote: " << id
                                     << ", recv offset: " << frame.byte_offset();
      return;
    }
    case ControlFrameType::kBlocked: {
      // As with stream data, a peer still active on a closing stream is sent the reset again.
      if (closing_incoming_streams_.Contains(id)) {
        if (connection_) connection_->CloseStream(id, ErrorCode::kReset, "stream is closing.");
        return;
      }
      StreamBase* stream = incoming_streams_.Find(id);
      if (stream == nullptr) {
        SESSION_LOG_LIMITED(logging::kWarning) << "Fail to find stream for Blocked frame: " << id;
        return;
      }
      stream->OnRemoteBlocked(frame.byte_offset());
      SESSION_LOG(logging::kVerbose) << "on stream block from remote: " << id
                                     << ", block offset: " << frame.byte_offset();
      return;
    }
    case ControlFrameType::kFinish: {
      // Even a finish is answered with a reset here: the stream has left the live map, so the
      // final offset has no reader to go to.
      if (closing_incoming_streams_.Contains(id)) {
        if (connection_) connection_->CloseStream(id, ErrorCode::kReset, "stream is closing.");
        return;
      }
      StreamBase* stream = incoming_streams_.Find(id);
      if (stream == nullptr) {
        SESSION_LOG_LIMITED(logging::kWarning) << "Fail to find stream for Finish frame: " << id
                                       << ", finish offset: " << frame.byte_offset();
        return;
      }
      SESSION_LOG(logging::kInfo) << "on stream finish from remote: " << id
                                  << ", finish offset: " << frame.byte_offset();
      stream->OnRemoteFinished(frame.byte_offset());
      return;
    }
    case ControlFrameType::kOption: {
      StreamBase* stream = FindOutgoingOrClosing(id);
      if (stream == nullptr) {
        SESSION_LOG_LIMITED(logging::kWarning) << "Fail to find stream for Options frame: " << id;
        return;
      }
      stream->OnRemoteOption(frame.option());
      SESSION_LOG(logging::kVerbose) << "received Options frame";
      return;
    }
  }
}

void Session::OnMaxStreamFrameLengthChanged(uint32_t length) {
  DestructorGuard guard(this);
  // Worked out in signed arithmetic so that a length below the header size gives a negative number
  // and not a huge one. With a header of 20, a length of 1200 leaves 1180, while a length of 10
  // gives -10 and is stored as 0.
  const int64_t payload = static_cast<int64_t>(length) - factory_->MaxStreamHeaderSize();
  const uint32_t old_payload = max_frame_payload_;
  max_frame_payload_ = payload > 0 ? static_cast<uint32_t>(payload) : 0;
  SESSION_LOG(logging::kInfo) << "on max stream frame payload length changed from " << old_payload << " to "
                              << max_frame_payload_;
  if (visitor_ != nullptr) visitor_->OnMaxStreamFrameLengthChanged(max_frame_payload_);
}

void Session::OnStreamClosed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  // A close from this side comes back here once the connection has sent it; this is the second
  // half of OnStreamDestroyed, and the stream waiting in its closing list can now go.
  if (source == Source::kSelf) {
    DestroyClosingStream(stream_id, source, code, detail);
    return;
  }
  // Frames still cached for the id are discarded, since their stream will not be created any more
  // and their expiry would fail the session.
  uninitialized_cache_->OnIncomingStreamDestroyed(stream_id);
  // Any id not found among the live outgoing streams is passed to the incoming side.
  if (outgoing_streams_.Contains(stream_id)) {
    MoveOutgoingStreamToClosingList(stream_id, Source::kPeer, code, detail, kCloseStreamOption);
  } else {
    MoveIncomingStreamToClosingList(stream_id, Source::kPeer, code, detail, kCloseStreamOption);
  }
}

void Session::OnConnectionClosed(Source source, ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  // Streams go before the visitor is told, so that by the time it hears of the close no stream is
  // left that could call back into the session.
  DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode::kSessionClosed, "session closed by remote");
  if (visitor_ != nullptr) {
    // With a visitor present, what happens next is its decision; the steps below serve a session
    // that has none.
    visitor_->OnSessionClosed(this, source, code, detail);
    return;
  }
  // A set alarm means that the session was waiting for this close. If it is not set, there is no
  // wait to end.
  if (!close_alarm_->IsSet()) return;
  close_alarm_->Cancel();
  SESSION_LOG(logging::kInfo) << "session close by " << Utils::SourceToString(source) << ", error "
                              << Utils::ErrorCodeToString(code) << ", detail " << LogText(detail)
                              << ", unclosed outgoing stream count: " << outgoing_streams_.size()
                              << ", closing outgoing stream count: " << closing_outgoing_streams_.size();
  // The guard at the top is still held, so the object lasts until this function has returned.
  if (destroy_requested_) DelayedDestructor::Destroy();
}

void Session::OnWriteBlocked() {
  DestructorGuard guard(this);
  // From here on WriteData and WriteDataGroup return kPending without trying the connection, until
  // OnCanWrite clears the flag.
  write_blocked_ = true;
  if (visitor_ != nullptr) visitor_->OnWriteBlocked();
}

void Session::OnCanWrite(uint32_t* queueing_bytes) {
  DestructorGuard guard(this);
  // Must be cleared before the loop, or every stream given a turn would get kPending back. A
  // failed send sets it again through AfterWrite, which ends the loop with the remaining streams
  // still ready.
  write_blocked_ = false;
  while (write_scheduler_->HasReadyStreams() && !write_blocked_) {
    const uint16_t id = write_scheduler_->PopNextReadyStream();
    StreamBase* stream = FindOutgoingOrClosing(id);
    // The scheduler may name a stream that has gone or has no writer; its turn is skipped and the
    // next one is tried.
    if (stream == nullptr || stream->writer() == nullptr) continue;
    DestructorGuard stream_guard(stream);
    stream->writer()->OnCanWrite();
  }
  // The user is invited to write more only when the streams have used their turns and the
  // connection still takes data.
  if (!write_scheduler_->HasReadyStreams() && !write_blocked_ && visitor_ != nullptr) visitor_->OnCanWrite();
  if (queueing_bytes != nullptr) *queueing_bytes = static_cast<uint32_t>(queueing_bytes_);
}

void Session::OnNetworkEvent(NetworkEvent event) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnNetworkEvent(event);
}

void Session::OnRemoteAddressChanged(const NetworkAddress& old_address, const NetworkAddress& new_address) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnRemoteAddressChanged(old_address, new_address);
}

// Depends on ready streams alone: a session that is write-blocked but has streams waiting still
// answers true.
bool Session::WillingToWrite() { return write_scheduler_->HasReadyStreams(); }

void Session::OnPathValidated(PathInterface* path) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnPathValidated(path);
  SESSION_LOG(logging::kInfo) << "Callback OnPathValidated: " << path->local() << "<->" << path->remote();
}

void Session::OnPathCreatedByRemote(PathInterface* path) {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnPathCreatedByRemote(path);
  SESSION_LOG(logging::kInfo) << "Callback OnPathCreatedByRemote: " << path->local() << "<->" << path->remote();
}

void Session::OnPathClosed(PathInterface* path, Source source, ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  if (visitor_ == nullptr) return;
  SESSION_LOG(logging::kInfo) << "Callback OnPathClosed: " << path->local() << "<->" << path->remote()
                              << ", error_code: " << Utils::ErrorCodeToString(code) << "detail: " << LogText(detail);
  visitor_->OnPathClosed(path, source, code, detail);
}

void Session::OnPaddingPacket(StreamFrame* frame, uint32_t max_payload) {
  DestructorGuard guard(this);
  // Prefers useful bytes to empty ones: the first stream in priority order that can fill the frame
  // wins and the search stops there.
  for (uint16_t id : write_scheduler_->GetStreamsSortedByPriority()) {
    StreamBase* stream = FindOutgoingOrClosing(id);
    if (stream == nullptr || !stream->OnPaddingPacket(frame, max_payload)) continue;
    frame->set_stream_id(id);
    // Added with OR so that flags the stream has already set on the frame survive.
    frame->set_accounting_flags(frame->accounting_flags() | StreamFrame::kPaddingFrame);
    SESSION_LOG(logging::kVerbose) << "Find stream frame for padding, stream id: " << id
                                   << ", payload size: " << frame->payload_size()
                                   << ", max payload size: " << max_payload;
    return;
  }
  // No stream had anything to offer, so the payload becomes max_payload zero bytes. The buffer is
  // cleared explicitly to keep old memory contents from going out on the wire.
  memory::MemBuf* filler = memory::MemBuf::Create(max_payload);
  std::memset(filler->Data(), 0, max_payload);
  frame->set_payload(memory::MemSlice(filler, max_payload));
  SESSION_LOG(logging::kVerbose) << "Not find stream frame for padding," << " using empty payload to fill";
}

void Session::OnHandshakeComplete() {
  DestructorGuard guard(this);
  if (visitor_ != nullptr) visitor_->OnHandshakeComplete();
}

// ---- StreamBaseVisitor ----

WriteResult Session::AfterWrite(bool sent) {
  // Any failed send counts as the connection being blocked, and a missing connection gives the
  // same result, because the callers pass false for it.
  if (sent) return WriteResult::kOk;
  write_blocked_ = true;
  return WriteResult::kPending;
}

WriteResult Session::WriteData(const StreamFrame& frame) {
  if (write_blocked_) return WriteResult::kPending;
  return AfterWrite(connection_ && connection_->SendStreamData(frame));
}

WriteResult Session::WriteDataGroup(const std::vector<const StreamFrame*>& frames) {
  if (write_blocked_) return WriteResult::kPending;
  // Copies only the pointers, in order, into the container type that the connection takes. The
  // group has a single outcome, so a failure is reported for all of its frames together.
  const std::list<const StreamFrame*> list(frames.begin(), frames.end());
  return AfterWrite(connection_ && connection_->SendStreamDataGroup(list));
}

void Session::SendBlocked(uint16_t stream_id, uint64_t offset) {
  // Control frames do not look at write_blocked_, so flow control keeps moving while data is held
  // back. Without a connection the frame is dropped, as in the three methods below.
  if (connection_) connection_->SendControlFrame(ControlFrame(ControlFrameType::kBlocked, 0, stream_id, offset));
}

void Session::SendWindowUpdate(uint16_t stream_id, uint64_t offset) {
  if (connection_) connection_->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 0, stream_id, offset));
}

void Session::SendFinish(uint16_t stream_id, uint64_t offset) {
  if (connection_) connection_->SendControlFrame(ControlFrame(ControlFrameType::kFinish, 0, stream_id, offset));
}

void Session::SendOption(uint16_t stream_id, const Options& options) {
  if (connection_) connection_->SendControlFrame(ControlFrame(options, stream_id));
}

void Session::OnStreamDestroyed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) {
  DestructorGuard guard(this);
  // Done before the stream can leave the closing list, which is how its place in the scheduler is
  // recognized; otherwise the scheduler could go on offering turns to an id that no longer exists.
  if (closing_outgoing_streams_.Contains(stream_id)) write_scheduler_->UnregisterStream(stream_id);
  // The peer closed the stream and needs no notice, so it is destroyed at once.
  if (source == Source::kPeer) {
    DestroyClosingStream(stream_id, Source::kPeer, code, detail);
    return;
  }
  // The stream stays in its closing list until the connection reports the close as sent.
  if (connection_) connection_->CloseStream(stream_id, code, detail);
}

void Session::OnQueueingBytesUpdated(int64_t delta) {
  if (delta == 0) return;
  const int64_t total = static_cast<int64_t>(queueing_bytes_) + delta;
  // The total stops at zero instead of wrapping around: 100 queued bytes and a delta of -150 give
  // 0.
  queueing_bytes_ = total > 0 ? static_cast<uint64_t>(total) : 0;
  if (connection_ && visitor_ != nullptr) visitor_->OnQueueingBytesUpdated(queueing_bytes_);
}

void Session::OnHandshakeFinish(uint16_t stream_id, Delta network_delay, Delta write_delay) {
  SESSION_LOG(logging::kVerbose) << "outgoing stream " << stream_id << " handshake finish, "
                                 << "network delay: " << network_delay.ToMilliseconds()
                                 << "ms, write delay: " << write_delay.ToMilliseconds() << "ms";
}

void Session::UpdateStreamPriority(uint16_t stream_id, Priority priority) {
  // Ids the session does not know are ignored, so that a late call cannot hand the scheduler a
  // priority for a destroyed stream.
  if (outgoing_streams_.Contains(stream_id) || incoming_streams_.Contains(stream_id) ||
      closing_outgoing_streams_.Contains(stream_id)) {
    write_scheduler_->UpdateStreamPriority(stream_id, priority);
  }
}

void Session::MarkStreamReady(uint16_t stream_id, uint32_t bytes) {
  // A ready stream makes WillingToWrite true and gets its turn in the loop of OnCanWrite.
  write_scheduler_->MarkStreamReady(stream_id, bytes, false);
}

void Session::OnUninitializedStreamExpired(const std::vector<uint16_t>& ids) {
  // Data whose opening frame never came cannot be delivered, so the session fails as a whole. For
  // ids 4 and 6 the detail reads "stream id 4,6 uninitialized".
  OnUnrecoverableError(ErrorCode::kUnitializedStream, "stream id " + JoinIds(ids) + " uninitialized");
}

}  // namespace quaro::kvt
