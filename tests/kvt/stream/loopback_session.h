// An in-memory pair of sessions for stream tests: the frames one session's streams write reach
// the peer session over a link with a seeded random loss rate, delay and jitter (reordering),
// as wire bytes; the peer creates incoming streams from the stream header like a real session,
// and acknowledgements and losses come back to the writing stream. Time is the virtual loop's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvt/stream/default_stream_factory.h"
#include "kvt/stream/stream_base.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {

class LoopbackLink;

// Plays the session for the streams at one end of the link. Its streams call in through
// StreamBaseVisitor, and whatever is meant for the peer is put on the link's schedule instead of
// being called directly, so the peer never runs inside a stream's own write. The two maps hold raw
// pointers, which this class must release with Destroy().
class LoopbackSession : public StreamBaseVisitor {
 public:
  struct Destroyed {
    uint16_t stream_id;
    Source source;
    ErrorCode code;
  };

  LoopbackSession(LoopbackLink* link, const Clock* clock) : link_(link), clock_(clock) {}
  ~LoopbackSession() override {
    // The maps are walked directly, not through Snapshot(), so this depends on StartDestroying()
    // not coming back to OnStreamDestroyed(), which erases entries and calls Destroy() itself.
    for (auto* streams : {&outgoing_, &incoming_}) {
      for (auto& [id, stream] : *streams) {
        stream->StartDestroying(Source::kSelf, ErrorCode::kSessionClosed, "", DestroyStreamOption{true, true, true});
        stream->Destroy();
      }
      streams->clear();
    }
  }
  // A copy would hold the same raw stream pointers and destroy them a second time.
  LoopbackSession(const LoopbackSession&) = delete;
  LoopbackSession& operator=(const LoopbackSession&) = delete;

  // Opens outgoing stream |id| of |type_id|.
  StreamBase* CreateOutgoingStream(uint16_t id, uint16_t type_id, std::vector<uint8_t> meta = {},
                                   std::optional<uint16_t> bidirectional_id = std::nullopt);
  StreamBase* outgoing(uint16_t id) const { return Find(outgoing_, id); }
  StreamBase* incoming(uint16_t id) const { return Find(incoming_, id); }

  // Refuses every frame while |blocked|; unblocking lets every writer write again.
  void SetWriteBlocked(bool blocked) {
    // Set before the writers are woken, because their WriteData() calls test it.
    write_blocked_ = blocked;
    if (blocked) return;
    for (const auto& [id, stream] : Snapshot(outgoing_)) {
      if (stream->writer() != nullptr) stream->writer()->OnCanWrite();
    }
  }

  // StreamBaseVisitor.
  WriteResult WriteData(const StreamFrame& frame) override;
  // The group is refused or taken as a whole, since the flag is tested before the first frame.
  // Once taken, its frames travel separately, each with its own loss and delay.
  WriteResult WriteDataGroup(const std::vector<const StreamFrame*>& frames) override {
    if (write_blocked_) return WriteResult::kPending;
    for (const StreamFrame* frame : frames) WriteData(*frame);
    return WriteResult::kOk;
  }
  void SendBlocked(uint16_t, uint64_t) override {}
  void SendWindowUpdate(uint16_t stream_id, uint64_t offset) override;
  void SendFinish(uint16_t, uint64_t) override {}
  void SendOption(uint16_t stream_id, const Options& options) override;
  std::unique_ptr<base::Timer> CreateTimer() override;
  std::unique_ptr<base::Alarm> CreateAlarm() override;
  void OnStreamDestroyed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) override;
  void OnUnrecoverableError(ErrorCode, const std::string&) override { ADD_FAILURE() << "unrecoverable error"; }
  // Sums signed changes, so it goes down again as queues drain.
  void OnQueueingBytesUpdated(int64_t delta) override { queueing_bytes += delta; }
  void OnHandshakeFinish(uint16_t, time::Time::Delta, time::Time::Delta) override { ++handshakes; }
  void UpdateStreamPriority(uint16_t, Priority) override {}
  void MarkStreamReady(uint16_t, uint32_t) override {}
  uint32_t MaxFrameSize() const override { return max_frame_size; }
  time::Time::Delta LinkRtt() const override;
  const ConnectionStats& GetStats() const override { return stats_; }
  uint64_t TraceId() const override { return 1; }

  // Called when the peer's header creates an incoming stream, before its first frame is read.
  std::function<void(StreamBase*)> on_incoming_stream;
  uint32_t max_frame_size = 1200;
  std::vector<Destroyed> destroyed;
  std::vector<StreamFrame> sent_frames;
  int64_t queueing_bytes = 0;
  int handshakes = 0;
  // Frames of unknown streams that came before any frame with the stream header.
  int frames_before_header = 0;

 private:
  friend class LoopbackLink;
  using StreamMap = std::map<uint16_t, StreamBase*>;

  static StreamBase* Find(const StreamMap& streams, uint16_t id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  // A copy that survives streams being destroyed while it is walked.
  static std::vector<std::pair<uint16_t, StreamBase*>> Snapshot(const StreamMap& streams) {
    return {streams.begin(), streams.end()};
  }
  void ReceiveWire(const std::vector<uint8_t>& wire);
  void OnAck(uint16_t stream_id, StreamFrame frame);
  void OnLoss(uint16_t stream_id, StreamFrame frame);
  // Lets every writer that wants to write do so, as the session's scheduler would.
  void WritePass() {
    for (const auto& [id, stream] : Snapshot(outgoing_)) {
      // An earlier write in this pass may have closed this stream. Comparing the pointer, not just
      // the id, also covers an id that has been given to a new stream.
      if (Find(outgoing_, id) != stream || stream->writer() == nullptr) continue;
      // The cap of 64 writes keeps a writer that stays willing from holding up the step for ever;
      // what remains waits for the next pass.
      for (int i = 0; i < 64 && stream->writer()->WillingToWrite(nullptr); ++i) {
        if (stream->writer()->WriteHeadingFrame() == 0) break;
      }
    }
  }
  // Gives each writer the time for its periodic work; RunFor() calls this on every tenth step.
  void Housekeeping(time::Time now) {
    for (const auto& [id, stream] : Snapshot(outgoing_)) {
      if (Find(outgoing_, id) == stream && stream->writer() != nullptr) stream->writer()->OnTimer(now);
    }
  }

  LoopbackLink* link_;
  const Clock* clock_;
  // Null until the body of LoopbackLink's constructor joins the two sessions.
  LoopbackSession* peer_ = nullptr;
  StreamMap outgoing_;
  StreamMap incoming_;
  // Ids that must not be opened again: a late copy of a frame may still carry the stream header
  // and would otherwise create the stream anew.
  std::set<uint16_t> closed_incoming_;
  bool write_blocked_ = false;
  ConnectionStats stats_;
};

// Joins two sessions through one virtual clock, one random generator and one event queue, so the
// same seed and the same calls give the same run.
class LoopbackLink {
 public:
  // The sessions take the loop's clock while being constructed, so |loop_| has to be declared
  // before them. The peers are set in the body, when both exist.
  explicit LoopbackLink(uint64_t seed) : rng_(seed), a_(this, loop_.clock()), b_(this, loop_.clock()) {
    a_.peer_ = &b_;
    b_.peer_ = &a_;
  }

  VirtualEventLoop* loop() { return &loop_; }
  LoopbackSession& a() { return a_; }
  LoopbackSession& b() { return b_; }
  DefaultStreamFactory* factory() { return &factory_; }
  time::Time Now() const { return loop_.Now(); }

  // Runs the link and both sessions for |duration| in 1 ms steps.
  void RunFor(time::Time::Delta duration) {
    // A zero duration does nothing, and one that is not a whole number of milliseconds is rounded
    // up to the next step.
    const time::Time target = loop_.Now() + duration;
    while (loop_.Now() < target) {
      const time::Time step = loop_.Now() + time::Time::Delta::FromMilliseconds(1);
      // The clock moves first, so link events run with Now() at the end of the step: an arrival
      // due after 20.4 ms is handled at 21 ms.
      loop_.AdvanceTo(step);
      while (!events_.empty() && events_.begin()->first <= step) {
        // The event is taken out of the queue before it runs, because it may schedule others.
        // Those that are already due run in this same step.
        std::function<void()> event = std::move(events_.begin()->second);
        events_.erase(events_.begin());
        event();
      }
      a_.WritePass();
      b_.WritePass();
      // |steps_| carries over between calls, so runs of 4 ms each still reach housekeeping, first
      // in the third call.
      if (++steps_ % 10 == 0) {
        a_.Housekeeping(step);
        b_.Housekeeping(step);
      }
    }
  }

  // A multimap keeps events with equal times in the order they were added, so frames that arrive
  // at the same instant are not swapped.
  void Schedule(time::Time when, std::function<void()> event) { events_.emplace(when, std::move(event)); }
  // Without a loss rate no random number is drawn, so the generator then serves the delays alone.
  bool Lose() { return loss_rate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_rate; }
  // With the default 20 ms and a jitter of 10 ms the result lies between 20 and 30 ms, so a frame
  // sent 5 ms after another may overtake it.
  time::Time::Delta Delay() {
    const int64_t extra = jitter.ToMicroseconds() > 0
                              ? std::uniform_int_distribution<int64_t>(0, jitter.ToMicroseconds())(rng_)
                              : 0;
    return one_way_delay + time::Time::Delta::FromMicroseconds(extra);
  }

  double loss_rate = 0.0;
  time::Time::Delta one_way_delay = time::Time::Delta::FromMilliseconds(20);
  // A uniform extra delay up to this much reorders frames.
  time::Time::Delta jitter;

 private:
  // Members are destroyed in reverse order: the sessions go first, while the loop and the factory
  // still exist, and events still queued are dropped without being run.
  VirtualEventLoop loop_;
  std::mt19937_64 rng_;
  DefaultStreamFactory factory_;
  std::multimap<time::Time, std::function<void()>> events_;
  uint64_t steps_ = 0;
  LoopbackSession a_;
  LoopbackSession b_;
};

inline StreamBase* LoopbackSession::CreateOutgoingStream(uint16_t id, uint16_t type_id, std::vector<uint8_t> meta,
                                                         std::optional<uint16_t> bidirectional_id) {
  StreamBase* stream = link_->factory()->CreateStream(id, this, type_id, std::move(meta), clock_, kDirectionOutgoing,
                                                      0, bidirectional_id);
  // A null stream is passed back but not recorded, since the loops over the map dereference its
  // values unchecked.
  if (stream != nullptr) outgoing_[id] = stream;
  return stream;
}

// Puts the frame on the link as bytes and settles its fate at once: each copy draws its own loss
// and delay, then a single acknowledgement or a single loss is scheduled for the frame as a whole.
inline WriteResult LoopbackSession::WriteData(const StreamFrame& frame) {
  if (write_blocked_) return WriteResult::kPending;
  memory::MemSliceSpan wire;
  if (!frame.SerializeToBack(&wire)) {
    ADD_FAILURE() << "stream frame cannot be serialized: " << frame;
    return WriteResult::kOk;
  }
  // Records a frame once however many copies travel; refused frames are left out.
  sent_frames.push_back(frame);
  const std::vector<uint8_t> bytes = wire.ToRawBuffer();
  const time::Time now = link_->Now();
  std::optional<time::Time> first_arrival;
  // The count is of extra copies, so a duplicate_count of 2 sends three.
  for (int copy = 0; copy <= frame.duplicate_count(); ++copy) {
    if (link_->Lose()) continue;
    const time::Time arrival = now + link_->Delay();
    if (!first_arrival || arrival < *first_arrival) first_arrival = arrival;
    link_->Schedule(arrival, [peer = peer_, bytes] { peer->ReceiveWire(bytes); });
  }
  const uint16_t id = frame.stream_id();
  if (first_arrival) {
    // The first copy to arrive sets the time: 20 ms there and 20 ms back without jitter. This is
    // decided at writing, so it does not depend on what ReceiveWire() does with the frame, and
    // acknowledgements themselves are not lost.
    link_->Schedule(*first_arrival + link_->one_way_delay, [this, id, frame] { OnAck(id, frame); });
  } else {
    // Reached only when no copy survives. At 60 ms by default, it comes later than an
    // acknowledgement without jitter would.
    link_->Schedule(now + link_->one_way_delay * 3, [this, id, frame] { OnLoss(id, frame); });
  }
  return WriteResult::kOk;
}

inline void LoopbackSession::ReceiveWire(const std::vector<uint8_t>& wire) {
  const memory::MemSlice slice(memory::MemBuf::Create(wire.data(), static_cast<uint32_t>(wire.size())),
                               static_cast<uint32_t>(wire.size()));
  StreamFrame frame;
  if (!frame.SerializeFrom(slice)) {
    ADD_FAILURE() << "received stream frame does not parse";
    return;
  }
  const uint16_t id = frame.stream_id();
  StreamBase* stream = incoming(id);
  if (stream == nullptr) {
    if (closed_incoming_.count(id) != 0) return;
    Options options;
    uint64_t type_id = 0;
    // The type needed to create a stream travels in the header options, so a frame that overtook
    // those carrying it is counted and dropped.
    if (frame.opt().empty() || !options.SerializeFrom(frame.opt()) ||
        !options.GetOption(StreamBase::kOptionTypeId, &type_id)) {
      ++frames_before_header;
      return;
    }
    std::optional<uint16_t> bidirectional_id;
    if (const std::optional<uint64_t> value = options.GetOption(StreamBase::kOptionBidirectionalStreamId)) {
      bidirectional_id = static_cast<uint16_t>(*value);
    }
    stream = link_->factory()->CreateStream(id, this, static_cast<uint16_t>(type_id), frame.meta(), clock_,
                                            kDirectionIncoming, 0, bidirectional_id);
    if (stream == nullptr) return;
    // Recorded before the callback runs, so that incoming(id) already finds the stream there.
    incoming_[id] = stream;
    if (on_incoming_stream) on_incoming_stream(stream);
  }
  if (stream->reader() != nullptr) stream->reader()->OnStreamFrameReceived(frame);
}

inline void LoopbackSession::OnAck(uint16_t stream_id, StreamFrame frame) {
  StreamBase* stream = outgoing(stream_id);
  // The stream may have been closed while the acknowledgement was on its way.
  if (stream == nullptr) return;
  StreamFrameList frames;
  // The list refers to this function's own copy of the frame, so it must not be used after the
  // return.
  frames.push_back(&frame);
  // An acknowledgement can complete a graceful close and destroy the stream; the guard keeps the
  // object alive for the calls that follow.
  DelayedDestructor::DestructorGuard guard(stream);
  const time::Time now = link_->Now();
  if (!stream->first_acked()) stream->OnFirstAck(frames, now);
  if (stream->writer() != nullptr) stream->writer()->OnStreamFrameAckedInBulk(frames, now);
  stream->MaybeStreamWritable();
}

inline void LoopbackSession::OnLoss(uint16_t stream_id, StreamFrame frame) {
  StreamBase* stream = outgoing(stream_id);
  if (stream == nullptr) return;
  DelayedDestructor::DestructorGuard guard(stream);
  stream->OnSingleStreamFrameLost(frame);
  stream->MaybeStreamWritable();
}

inline void LoopbackSession::SendWindowUpdate(uint16_t stream_id, uint64_t offset) {
  // The id is captured, not a pointer, because the stream may be gone when the update arrives.
  // Updates and options take the plain delay, with no loss or jitter.
  link_->Schedule(link_->Now() + link_->one_way_delay, [peer = peer_, stream_id, offset] {
    if (StreamBase* stream = peer->outgoing(stream_id)) stream->OnWindowUpdate(offset);
  });
}

inline void LoopbackSession::SendOption(uint16_t stream_id, const Options& options) {
  link_->Schedule(link_->Now() + link_->one_way_delay, [peer = peer_, stream_id, options] {
    StreamBase* stream = peer->incoming(stream_id);
    // Options may come from either end of a stream; when the peer has the id in both directions,
    // its incoming stream gets them.
    if (stream == nullptr) stream = peer->outgoing(stream_id);
    if (stream != nullptr) stream->OnRemoteOption(options);
  });
}

inline std::unique_ptr<base::Timer> LoopbackSession::CreateTimer() { return link_->loop()->CreateTimer(); }
inline std::unique_ptr<base::Alarm> LoopbackSession::CreateAlarm() { return link_->loop()->CreateAlarm(); }
inline time::Time::Delta LoopbackSession::LinkRtt() const { return link_->one_way_delay * 2; }

inline void LoopbackSession::OnStreamDestroyed(uint16_t stream_id, Source source, ErrorCode code, const std::string&) {
  destroyed.push_back(Destroyed{stream_id, source, code});
  StreamBase* stream = outgoing(stream_id);
  StreamMap* streams = &outgoing_;
  if (stream == nullptr) {
    stream = incoming(stream_id);
    streams = &incoming_;
    // Reached for ids that are not outgoing, so later frames with this id are ignored by
    // ReceiveWire().
    closed_incoming_.insert(stream_id);
  }
  if (stream == nullptr) return;
  // Erased before Destroy(), so lookups no longer hand out the pointer.
  streams->erase(stream_id);
  // A close that came from the peer is not sent back. For a local one, the peer's incoming stream
  // is looked up on arrival, as it may have ended by itself meanwhile.
  if (source == Source::kSelf) {
    link_->Schedule(link_->Now() + link_->one_way_delay, [peer = peer_, stream_id, code] {
      if (StreamBase* remote = peer->incoming(stream_id)) {
        remote->StartDestroying(Source::kPeer, code, "", DestroyStreamOption{true, true, false});
      }
    });
  }
  stream->Destroy();
}

}  // namespace quaro::kvt::test
