/*
 * Sends each group as the unacknowledged content of a sliding window, so that a lost packet is
 * often covered by a later group. New frames enter the cache and its sending queue,
 * IsSendingQueueReady moves them into the window and decides whether a group is due,
 * WriteHeadingFrame hands the group to the session, and OnFramesSent slides the window. With a
 * window length of 1 and an empty window, frames bypass all this and are written singly. Until the
 * first acknowledgement call, writing is delegated to the inner writer, which works on the same
 * cache. The flags ready_, flush_ and can_write_ carry the state between calls, so a refused group
 * is offered again later.
 */
#include "kvt/stream/interleave_stream_writer.h"

#include <algorithm>
#include <cstdlib>

#include "kvt/base/kvt_logging.h"
#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

// QueueHelper.

bool InterleaveStreamWriter::QueueHelper::SetFecParams(uint8_t unique, uint8_t redundancy) {
  // This also rejects a length of 0, so the hop is at least 1: the window moves on with each pop
  // and the division below is defined. Length 4 with overlap 2 gives hop 2 and ratio 2.0. False
  // means either rejected or unchanged.
  if (redundancy >= unique) return false;
  const bool changed = unique != unique_ || redundancy != redundancy_;
  unique_ = unique;
  redundancy_ = redundancy;
  hop_ = static_cast<uint8_t>(unique - redundancy);
  ratio_ = static_cast<double>(unique) / static_cast<double>(hop_);
  return changed;
}

void InterleaveStreamWriter::QueueHelper::InsertFrame(const CachedFrame& entry) {
  FrameItem item;
  item.sequence = entry.sequence;
  item.retransmission = entry.retransmissions != 0;
  item.frame = StreamFrame(stream_id_);
  if (entry.push()) item.frame.add_flags(StreamFrame::kPushFlag);
  item.frame.set_payload(entry.payload);
  item.frame.set_ctx(entry.sequence);
  item.frame.set_packet_options(packet_mark_);
  if (item.retransmission) item.frame.set_accounting_flags(StreamFrame::kRetransmittedFrame);
  // The item keeps the iterator of its own priority entry, so that SetAcked removes exactly that
  // one among equal priorities.
  item.priority = priorities_.insert(entry.priority);
  const uint32_t size = item.frame.SerializedSize();
  list_.push_back(std::move(item));
  ++frame_count_;
  window_bytes_ += size;
  const auto inserted = std::prev(list_.end());
  // List iterators stay valid while other items come and go, so the index can hold them. If the
  // sequence is already indexed, emplace keeps the existing entry.
  index_.emplace(entry.sequence, inserted);
}

void InterleaveStreamWriter::QueueHelper::SetAcked(FrameItem* item) {
  // A second call would subtract the size twice and erase through an iterator that is no longer
  // valid. The acknowledged item stays in the list and still counts as a frame, so only its bytes
  // and priority leave the totals.
  if (item->acked) return;
  window_bytes_ -= std::min<uint64_t>(window_bytes_, item->frame.SerializedSize());
  priorities_.erase(item->priority);
  item->acked = true;
}

void InterleaveStreamWriter::QueueHelper::MarkAsAcked(uint32_t sequence) {
  const auto it = index_.find(sequence);
  if (it != index_.end()) SetAcked(&*it->second);
}

void InterleaveStreamWriter::QueueHelper::Destroy(List::iterator item) {
  --frame_count_;
  // Takes the bytes and priority of a still unacknowledged item out of the totals before the item
  // disappears.
  SetAcked(&*item);
  const auto it = index_.find(item->sequence);
  // The index may point at another copy of the same sequence, whose entry must survive.
  if (it != index_.end() && it->second == item) index_.erase(it);
  list_.erase(item);
}

void InterleaveStreamWriter::QueueHelper::PopHop() {
  for (uint8_t i = 0; i < hop_ && !list_.empty(); ++i) Destroy(list_.begin());
}

void InterleaveStreamWriter::QueueHelper::Clear() {
  while (!list_.empty()) Destroy(list_.begin());
}

// The pointers refer to items inside the window, so the result must be used before anything is
// popped or cleared.
std::vector<const StreamFrame*> InterleaveStreamWriter::QueueHelper::ComposeFrameList() const {
  std::vector<const StreamFrame*> frames;
  for (const FrameItem& item : list_) {
    if (!item.acked) frames.push_back(&item.frame);
  }
  return frames;
}

// InterleaveStreamWriter.

InterleaveStreamWriter::InterleaveStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor,
                                               FlowController* flow_controller, const Clock* clock,
                                               StreamStatsVisitor* stats_visitor, StreamWriterVisitor* writer_visitor,
                                               uint16_t packet_mark, SendingQueueType queue_type)
    : visitor_(visitor),
      flow_controller_(flow_controller),
      clock_(clock),
      stats_visitor_(stats_visitor),
      writer_visitor_(writer_visitor),
      stream_id_(stream->stream_id()),
      packet_mark_(packet_mark),
      frame_(stream->stream_id()),
      cache_(clock, stream->sequence_mask(), this, queue_type),
      window_(stream->stream_id(), packet_mark),
      inner_(std::make_unique<SimpleStreamWriter>(stream, visitor, flow_controller, clock, stats_visitor, writer_visitor,
                                                  packet_mark, SendingQueueType::kPriorityFirst, &cache_)) {}

InterleaveStreamWriter::~InterleaveStreamWriter() {
  // The inner writer and the window refer to the cache.
  inner_.reset();
  window_.Clear();
}

void InterleaveStreamWriter::StartTimer() {
  // A running timer is left alone; one stopped by OnTimer is started again here.
  if (timer_ && !timer_->IsIdle()) return;
  if (!timer_ && visitor_ != nullptr) timer_ = visitor_->CreateTimer();
  if (timer_) timer_->Update(kTimerPeriodMs, &InterleaveStreamWriter::OnTimerTick, this);
}

bool InterleaveStreamWriter::IsFlowControlBlocked(const CachedFrame& frame) const {
  // A frame's bytes are charged to the window on its first send only, so a retransmission needs no
  // new room.
  if (frame.retransmissions != 0 || flow_controller_ == nullptr) return false;
  return flow_controller_->IsBlocked(frame.data_length);
}

bool InterleaveStreamWriter::WillingToWrite(Priority* priority) {
  if (inner_) return inner_->WillingToWrite(priority);
  return IsSendReady(priority);
}

bool InterleaveStreamWriter::IsSendReady(Priority* priority) {
  // This path may move frames from the cache into the window, so even asking for readiness changes
  // state.
  if (Interleaving()) return IsSendingQueueReady(priority);
  CachedFrame* head = cache_.GetFirstSendingFrame();
  if (head == nullptr || IsFlowControlBlocked(*head)) return false;
  if (priority != nullptr) *priority = head->priority;
  return true;
}

bool InterleaveStreamWriter::IsSendingQueueReady(Priority* priority) {
  // Length 1 gets here only while bytes from an earlier, longer window remain; they are flushed so
  // that the writer can return to single writes.
  if (window_.unique() == 1) flush_ = true;
  // Everything in the window is acknowledged, so a pending group or flush has lost its purpose.
  // Full windows are popped to make room for new frames.
  if (window_.window_bytes() == 0) {
    ready_ = false;
    flush_ = false;
    while (window_.frame_count() > 0 && window_.frame_count() >= window_.unique()) window_.PopHop();
  }
  bool answer = false;
  // A full group that is already due, for instance after a refused write, is offered again
  // unchanged.
  if (ready_ && window_.frame_count() >= window_.unique()) {
    answer = true;
  } else {
    // During the move a frame is counted in both the window and the cache, so reports of queued
    // bytes are held back until the loop is done.
    filling_ = true;
    bool inserted = false;
    while (!flush_ && window_.frame_count() < window_.unique()) {
      CachedFrame* head = cache_.GetFirstSendingFrame();
      if (head == nullptr) break;
      if (IsFlowControlBlocked(*head)) {
        KVT_LOG(0) << "frame#" << head->sequence << " is blocked by flow control";
        break;
      }
      // Flow control is charged on entry to the window, not when the group is written, so later
      // repeats of the frame cost nothing.
      if (head->retransmissions == 0 && flow_controller_ != nullptr) flow_controller_->AddBytesSent(head->data_length);
      window_.InsertFrame(*head);
      inserted = true;
      const bool push = head->push();
      cache_.PopFirstSendingFrame();
      // A push frame closes the group; frames after it wait for the next one.
      if (push) break;
    }
    filling_ = false;
    // A group is due when the window is full, ends in a push frame, is being flushed, or has just
    // grown but holds no more than the overlap. With length 4, overlap 2 and frames arriving one
    // by one, the groups are {1}, {1,2}, {1,2,3,4} and {3,4,5,6}; frames 3 and 5 wait for their
    // successors.
    if (window_.frame_count() >= window_.unique() || window_.newest_has_push() ||
        (inserted && window_.frame_count() <= window_.redundancy()) || flush_) {
      ready_ = true;
    }
    answer = ready_;
  }
  // Nothing unacknowledged in the window: nothing to write.
  if (window_.window_bytes() == 0) answer = false;
  // Priorities exist only for unacknowledged frames; the answer is true only with bytes left in
  // the window, so the multiset is not empty here.
  if (answer && priority != nullptr) *priority = window_.min_priority();
  return answer;
}

void InterleaveStreamWriter::OnCanWrite() {
  can_write_ = true;
  if (inner_) {
    inner_->OnCanWrite();
  } else {
    WriteHeadingFrame();
  }
}

void InterleaveStreamWriter::BatchWrite() {
  // Stops at the first 0, which means nothing is due, flow control blocks, or the session refused
  // the write.
  while (WriteHeadingFrame() != 0) {
  }
}

uint32_t InterleaveStreamWriter::WriteHeadingFrame() {
  if (inner_) return inner_->WriteHeadingFrame();
  if (!can_write_ || visitor_ == nullptr || !IsSendReady(nullptr)) return 0;
  uint32_t bytes = 0;
  if (Interleaving()) {
    // On refusal the window and ready_ stay as they are, and can_write_ blocks further attempts
    // until OnCanWrite.
    if (visitor_->WriteDataGroup(window_.ComposeFrameList()) != WriteResult::kOk) {
      can_write_ = false;
      visitor_->MarkStreamReady(stream_id_, 0);
      return 0;
    }
    // Read before OnFramesSent, which may pop or clear the frames just written.
    bytes = static_cast<uint32_t>(std::min<uint64_t>(window_.window_bytes(), UINT32_MAX));
    OnFramesSent();
  } else {
    bytes = WriteFrameBypassSendingQueue(nullptr);
  }
  // One call writes at most one group or frame, so the stream asks for another turn while more is
  // due.
  if (WillingToWrite(nullptr)) visitor_->MarkStreamReady(stream_id_, bytes);
  return bytes;
}

void InterleaveStreamWriter::OnFramesSent() {
  const uint64_t bytes_before = window_.window_bytes();
  for (QueueHelper::FrameItem& item : window_.items()) {
    if (item.acked) continue;
    // A frame travels in several groups, but the writer visitor hears of it only on the first
    // send, while the stats visitor counts each one.
    const bool first = cache_.MarkAsFirstSent(item.sequence);
    if (first) writer_visitor_->OnFrameSent(item.sequence, item.frame);
    if (stats_visitor_ != nullptr) stats_visitor_->OnFrameSent(item.frame.SerializedSize(), first, item.retransmission);
  }
  // After a push frame or a flush no overlap is carried on. Otherwise only a full window slides; a
  // partly filled one keeps its frames for the next group.
  if (window_.newest_has_push() || flush_) {
    window_.Clear();
    flush_ = false;
  } else if (window_.frame_count() >= window_.unique()) {
    window_.PopHop();
  }
  if (window_.window_bytes() != bytes_before) CheckQueueingBytesUpdated();
  ready_ = false;
}

uint32_t InterleaveStreamWriter::WriteFrameBypassSendingQueue(CachedFrame* entry) {
  if (entry == nullptr) entry = cache_.GetFirstSendingFrame();
  if (entry == nullptr) return 0;
  if (IsFlowControlBlocked(*entry)) {
    KVT_LOG(0) << "frame#" << entry->sequence << " is blocked by flow control";
    return 0;
  }
  // frame_ is reused for each single write, so the push flag has to be cleared as well as set.
  if (entry->push()) {
    frame_.add_flags(StreamFrame::kPushFlag);
  } else {
    frame_.clear_flags(StreamFrame::kPushFlag);
  }
  frame_.set_payload(entry->payload);
  frame_.set_ctx(entry->sequence);
  frame_.set_packet_options(packet_mark_);
  frame_.set_accounting_flags(entry->retransmissions != 0 ? StreamFrame::kRetransmittedFrame : 0);
  if (visitor_->WriteData(frame_) != WriteResult::kOk) {
    can_write_ = false;
    visitor_->MarkStreamReady(stream_id_, 0);
    KVT_LOG(0) << "frame#" << entry->sequence << " is pending in session";
    // The reused frame must not go on referring to the cached payload after the write, on failure
    // as on success.
    frame_.set_payload(MemSliceSpanWithCtx());
    return 0;
  }
  const bool first = cache_.MarkAsFirstSentInFrame(entry);
  // Only the first send uses up flow control, matching the exemption in IsFlowControlBlocked.
  if (first) {
    writer_visitor_->OnFrameSent(entry->sequence, frame_);
    if (flow_controller_ != nullptr) flow_controller_->AddBytesSent(entry->data_length);
  }
  // Measured before the payload is detached, since the size includes it.
  const uint32_t size = frame_.SerializedSize();
  if (stats_visitor_ != nullptr) stats_visitor_->OnFrameSent(size, first, entry->retransmissions != 0);
  frame_.set_payload(MemSliceSpanWithCtx());
  // An entry written directly by WriteNewFrame was never queued, and popping regardless would drop
  // some other frame.
  if (entry->in_sending_queue() && cache_.GetFirstSendingFrame() == entry) cache_.PopFirstSendingFrame();
  return size;
}

StreamWriteResult InterleaveStreamWriter::WriteNewFrame(CachedFrame frame) {
  if (visitor_ == nullptr) return WriteResult::kBrokenPipe;
  const uint16_t length = frame.data_length;
  // Writing directly is allowed only with nothing queued or held in the window, so a new frame
  // cannot overtake older ones.
  const bool direct = can_write_ && !inner_ && cache_.queueing_bytes() == 0 && window_.unique() == 1 &&
                      window_.window_bytes() == 0;
  const Time now = clock_->Now();
  CachedFrame* entry = cache_.AddFrame(now, std::move(frame), false);
  if (entry == nullptr) return WriteResult::kNoBuffer;
  if (!direct) {
    // OnTimer measures the interleave wait from this moment, so each newly queued frame restarts
    // it.
    last_queued_time_ = now;
    cache_.PushIntoSendingQueue(entry);
    WriteHeadingFrame();
  } else if (WriteFrameBypassSendingQueue(entry) == 0) {
    // A failed direct write leaves the frame queued, so the caller still gets kOk: the result
    // means accepted, not sent.
    cache_.PushIntoSendingQueue(entry);
  }
  return StreamWriteResult(WriteResult::kOk, length);
}

void InterleaveStreamWriter::OnStreamFrameAckedInBulk(const StreamFrameList& frames, Time now) {
  if (inner_) {
    // The inner writer may have found the session blocked; taking over its state avoids writing
    // into a session that has already refused.
    can_write_ = inner_->can_write();
    inner_.reset();
    BatchWrite();
  }
  StreamFrameList acked;
  for (StreamFrame* frame : frames) {
    if (frame->payload_size() == 0 || !frame->ctx()) continue;
    // Marked in the window too, so that later groups leave the frame out.
    window_.MarkAsAcked(*frame->ctx());
    if (cache_.MarkAsAcked(*frame->ctx(), now)) acked.push_back(frame);
  }
  if (!acked.empty()) writer_visitor_->OnFrameAckedInBulk(acked, now);
  // Payloads are detached last, because the writer visitor is given the acknowledged frames first.
  for (StreamFrame* frame : frames) frame->set_payload(MemSliceSpanWithCtx());
}

void InterleaveStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  if (inner_) {
    inner_->OnStreamFrameLost(frame);
    return;
  }
  if (!frame.ctx()) return;
  // IncreaseLostTimes stands first in the chain so that it runs for each reported loss, even while
  // the window still holds the frame.
  const uint32_t sequence = *frame.ctx();
  // Resent only once every send of it is lost and it has left the window (the window repeats it).
  if (cache_.IncreaseLostTimes(sequence) && window_.CheckLost(sequence) && cache_.CheckLost(sequence) &&
      writer_visitor_->OnFrameLost(sequence, frame)) {
    RetransferFrame(sequence);
  }
}

bool InterleaveStreamWriter::RetransferFrame(uint32_t sequence) {
  const bool queued = cache_.MarkAsLost(sequence, clock_->Now(), true);
  if (queued) WriteHeadingFrame();
  return queued;
}

void InterleaveStreamWriter::OnTimerTick() { OnTimer(clock_->Now()); }

void InterleaveStreamWriter::OnTimer(Time now) {
  // Nothing is left to flush once single writes are back; SetFrameInterleave restarts the timer
  // when a longer window is set.
  if (window_.unique() == 1 && window_.window_bytes() == 0) {
    if (timer_) timer_->Clear();
    return;
  }
  if (inner_ || window_.window_bytes() == 0 || flush_) return;
  // A partly filled window would otherwise wait for frames that may not come. With the default 50
  // ms, a tick at exactly 50 ms does nothing and a tick at 60 ms flushes. If the window holds only
  // overlap already sent, that goes out once more.
  if (last_queued_time_.IsInitialized() && now > last_queued_time_ + interleave_wait_) {
    flush_ = true;
    WriteHeadingFrame();
  }
}

void InterleaveStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (flow_controller_ == nullptr) return;
  const uint32_t old_window = flow_controller_->SendWindowSize();
  const bool grew = flow_controller_->UpdateSendWindowOffset(offset);
  KVT_LOG(0) << "flow control updated to offset: " << offset << ", window size: " << old_window << " ==> "
             << flow_controller_->SendWindowSize();
  // A larger offset may release several waiting frames, so writing goes on until nothing more is
  // due.
  if (grew) BatchWrite();
}

void InterleaveStreamWriter::Clear() {
  ready_ = false;
  flush_ = false;
  window_.Clear();
  cache_.Clear();
  CheckQueueingBytesUpdated();
}

void InterleaveStreamWriter::NotifyRemoteInstantly() {
  if (inner_) inner_->NotifyRemoteInstantly();
}

uint64_t InterleaveStreamWriter::GetQueueingBytes() const {
  // Scaled to the bytes expected on the wire, as each frame is repeated: 10000 bytes at length 4
  // and overlap 2 count as 20000.
  return static_cast<uint64_t>(static_cast<double>(window_.window_bytes() + cache_.queueing_bytes()) * window_.ratio());
}

uint32_t InterleaveStreamWriter::GetRemainingCacheSize() const {
  const uint64_t limit = cache_.max_buffer_size();
  // The buffer may hold more than a limit that was lowered later; the answer is then 0 instead of
  // a wrapped difference.
  return limit > cache_.buffered_bytes() ? static_cast<uint32_t>(limit - cache_.buffered_bytes()) : 0;
}

uint32_t InterleaveStreamWriter::GetRemainingFrameCount() const {
  const size_t held = cache_.size();
  return held >= SimpleStreamWriter::kMaxCachedFrames ? 0
                                                      : static_cast<uint32_t>(SimpleStreamWriter::kMaxCachedFrames - held);
}

void InterleaveStreamWriter::RegisterStatsVisitor(StreamStatsVisitor* visitor) {
  stats_visitor_ = visitor;
  if (inner_) inner_->RegisterStatsVisitor(visitor);
}

void InterleaveStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  if (inner_) inner_->RegisterStreamBaseVisitor(visitor);
  // The timer was created by the visitor and has no use without one.
  if (visitor_ == nullptr) timer_.reset();
}

bool InterleaveStreamWriter::SetFrameInterleave(uint8_t unique, uint8_t redundancy) {
  if (redundancy >= unique) return false;
  // Readiness was judged against the old length and has to be worked out again.
  if (window_.SetFecParams(unique, redundancy)) ready_ = false;
  // Single writes need no flush timer. Leftover frames from a longer window still do.
  if (unique == 1 && window_.window_bytes() == 0) return true;
  StartTimer();
  return true;
}

bool InterleaveStreamWriter::SetFecParameters(const FecParameters& parameters) {
  bool result = false;
  if (parameters.group) {
    const uint16_t unique = parameters.group->unique;
    const uint16_t redundancy = parameters.group->redundancy;
    // Exceeding a limit refuses the whole call, including any delay passed with it.
    if (limits_ && (unique > limits_->unique || redundancy > limits_->redundancy)) return false;
    if (unique <= UINT8_MAX && redundancy <= UINT8_MAX) {
      result = SetFrameInterleave(static_cast<uint8_t>(unique), static_cast<uint8_t>(redundancy));
    }
  }
  if (parameters.delay) {
    interleave_wait_ = *parameters.delay;
    return true;
  }
  return result;
}

bool InterleaveStreamWriter::GetFecParameters(FecParameters* out) const {
  if (out == nullptr) return false;
  out->group = FecParameters::GroupSettings{window_.unique(), window_.redundancy(), false};
  out->delay = interleave_wait_;
  return true;
}

bool InterleaveStreamWriter::SetFecParametersEx(const FecParametersEx& limits) {
  if (limits.unique > UINT8_MAX || limits.redundancy > UINT8_MAX) return false;
  // Zero for both values removes the limits.
  if (limits.unique == 0 && limits.redundancy == 0) {
    limits_.reset();
    return true;
  }
  if (limits.unique < window_.unique() || limits.redundancy < window_.redundancy()) {
    // Settings above the new limits are cut down at once. Length 6 with overlap 4 under limits 3
    // and 3 becomes length 3 with overlap 3, which is then lowered to 2.
    const uint8_t unique = static_cast<uint8_t>(std::max<uint16_t>(1, std::min<uint16_t>(limits.unique, window_.unique())));
    uint8_t redundancy = static_cast<uint8_t>(std::min<uint16_t>(limits.redundancy, window_.redundancy()));
    // The overlap stays below the window length, so that the window always moves on.
    if (redundancy >= unique) redundancy = static_cast<uint8_t>(unique - 1);
    if (window_.SetFecParams(unique, redundancy)) ready_ = false;
  }
  limits_ = limits;
  KVT_LOG(0) << "Stream:" << stream_id_ << " set FecParametersEx: " << limits.unique << ", " << limits.redundancy;
  return true;
}

bool InterleaveStreamWriter::GetFecParametersEx(FecParametersEx* out) const {
  if (out == nullptr || !limits_) return false;
  *out = *limits_;
  return true;
}

void InterleaveStreamWriter::SetQueueingBytesUpdateWatermark(uint32_t bytes) {
  const uint32_t watermark = std::min(bytes, StreamCache::kMaxQueueingBytesWatermark);
  cache_.set_queueing_bytes_watermark(watermark);
  queueing_bytes_watermark_ = watermark;
}

bool InterleaveStreamWriter::OnPaddingPacket(StreamFrame* padding, Time now, uint32_t max_size) {
  if (padding == nullptr) return false;
  // Padding carries a cached frame instead of empty bytes. Nothing is charged to flow control or
  // marked as sent here.
  CachedFrame* entry = cache_.GetPaddingFrame(now, max_size);
  if (entry == nullptr) return false;
  if (entry->push()) {
    padding->add_flags(StreamFrame::kPushFlag);
  } else {
    padding->clear_flags(StreamFrame::kPushFlag);
  }
  padding->set_payload(entry->payload);
  padding->set_ctx(entry->sequence);
  return true;
}

void InterleaveStreamWriter::OnQueueingBytesUpdated(int64_t) {
  if (!filling_) CheckQueueingBytesUpdated();
}

void InterleaveStreamWriter::CheckQueueingBytesUpdated() {
  const int64_t queued = static_cast<int64_t>(GetQueueingBytes());
  const int64_t delta = queued - last_reported_queueing_bytes_;
  // The change is measured from the last report, so small steps add up. With a watermark of 1000,
  // going from 0 to 600 is silent, and reaching 1200 reports +1200.
  if (std::llabs(delta) <= static_cast<int64_t>(queueing_bytes_watermark_)) return;
  last_reported_queueing_bytes_ = queued;
  writer_visitor_->OnQueueingBytesUpdated(delta);
}

}  // namespace quaro::kvt
