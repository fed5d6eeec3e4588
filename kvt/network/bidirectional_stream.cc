/*
 * Forwards stream calls to one of two halves and refuses or drops most of them once that half's
 * direction is closed. Settings carry a source: the own side's go to the outgoing half, the peer's
 * to the incoming one. Until the incoming half has an id of its own, the peer's settings wait in a
 * cache that AttachIncomingStream empties into it. Closing marks the direction first and then lets
 * the delegate take the half down, so the closed flags are the state the other methods rely on.
 */
#include "kvt/network/bidirectional_stream.h"

#include <utility>

namespace quaro::kvt {

BidirectionalStream::BidirectionalStream(Delegate* delegate, uint16_t bidirectional_id, StreamRef outgoing,
                                         StreamRef incoming)
    : delegate_(delegate),
      bidirectional_id_(bidirectional_id),
      outgoing_(std::move(outgoing)),
      incoming_(std::move(incoming)) {
  outgoing_->NotifyRemoteInstantly();
}

StreamWriteResult BidirectionalStream::SendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority priority,
                                                      uint32_t context) {
  // The outgoing half may still exist after its direction closed, so the flag, not the pointer,
  // decides whether a write is accepted.
  if (outgoing_closed_) return WriteResult::kBrokenPipe;
  return outgoing_->SendStreamData(std::move(data), flags, priority, context);
}

bool BidirectionalStream::ReadStreamData(std::vector<memory::MemSlice>* out, uint32_t max_bytes) {
  // Reads are not stopped by incoming_closed_; the incoming half itself decides what it still
  // returns.
  return incoming_->ReadStreamData(out, max_bytes);
}

void BidirectionalStream::RegisterStatsVisitor(StreamStatsVisitor* visitor) {
  if (!outgoing_closed_) outgoing_->RegisterStatsVisitor(visitor);
  if (!incoming_closed_) incoming_->RegisterStatsVisitor(visitor);
}

void BidirectionalStream::RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) {
  if (!incoming_closed_) incoming_->RegisterIncomingStreamVisitor(std::move(visitor), mode);
}

void BidirectionalStream::RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) {
  if (!outgoing_closed_) outgoing_->RegisterOutgoingStreamVisitor(std::move(visitor), mode);
}

void BidirectionalStream::SetOutgoingStreamVisitorWatermark(uint32_t bytes) {
  if (!outgoing_closed_) outgoing_->SetOutgoingStreamVisitorWatermark(bytes);
}

void BidirectionalStream::SetQueueingBytesUpdateWatermark(uint32_t bytes) {
  if (!outgoing_closed_) outgoing_->SetQueueingBytesUpdateWatermark(bytes);
}

void BidirectionalStream::SetContext(uint64_t context) {
  if (!outgoing_closed_) outgoing_->SetContext(context);
}

bool BidirectionalStream::NotifyRemoteInstantly() { return !outgoing_closed_ && outgoing_->NotifyRemoteInstantly(); }

void BidirectionalStream::Flush() {
  if (!outgoing_closed_) outgoing_->Flush();
}

void BidirectionalStream::EnablePayloadTruncation(bool enable) {
  if (!outgoing_closed_) outgoing_->EnablePayloadTruncation(enable);
}

void BidirectionalStream::EnableFragmentation(bool enable) {
  if (!outgoing_closed_) outgoing_->EnableFragmentation(enable);
}

// Builds the mask from the directions still open: with the outgoing side closed and the incoming
// one open the result is kDirectionIncoming, with both closed it is 0.
Direction BidirectionalStream::StreamFlowStatus() const {
  return static_cast<Direction>((outgoing_closed_ ? 0 : kDirectionOutgoing) |
                                (incoming_closed_ ? 0 : kDirectionIncoming));
}

// An unattached incoming half gets nothing yet: the peer's value is cached, and a second call
// before attachment replaces the first.
void BidirectionalStream::SetPriority(Priority priority, Source source) {
  if (source == Source::kSelf) {
    if (!outgoing_closed_) outgoing_->SetPriority(priority, Source::kSelf);
    return;
  }
  if (incoming_closed_) return;
  if (!incoming_attached()) {
    cached()->priority = priority;
    return;
  }
  incoming_->SetPriority(priority, Source::kPeer);
}

// For the peer's parameters before attachment, true means they were stored; the result of applying
// them later in AttachIncomingStream is not reported back.
bool BidirectionalStream::SetFecParameters(const FecParameters& parameters, Source source) {
  if (source == Source::kSelf) return !outgoing_closed_ && outgoing_->SetFecParameters(parameters, Source::kSelf);
  if (incoming_closed_) return false;
  if (!incoming_attached()) {
    cached()->fec_parameters = std::make_unique<FecParameters>(parameters);
    return true;
  }
  return incoming_->SetFecParameters(parameters, Source::kPeer);
}

// The extended parameters have their own cache slot, so they can wait beside the plain ones, which
// are then applied first.
bool BidirectionalStream::SetFecParametersEx(const FecParametersEx& parameters, Source source) {
  if (source == Source::kSelf) return !outgoing_closed_ && outgoing_->SetFecParametersEx(parameters, Source::kSelf);
  if (incoming_closed_) return false;
  if (!incoming_attached()) {
    cached()->fec_parameters_ex = std::make_unique<FecParametersEx>(parameters);
    return true;
  }
  return incoming_->SetFecParametersEx(parameters, Source::kPeer);
}

void BidirectionalStream::SetMaxRetryTimes(uint8_t times, Source source) {
  if (source == Source::kSelf) {
    if (!outgoing_closed_) outgoing_->SetMaxRetryTimes(times, Source::kSelf);
    return;
  }
  if (incoming_closed_) return;
  if (!incoming_attached()) {
    // The optional keeps a requested 0 apart from no request at all.
    cached()->max_retry_times = times;
    return;
  }
  incoming_->SetMaxRetryTimes(times, Source::kPeer);
}

void BidirectionalStream::SetExpiration(time::Time::Delta expiration, Source source) {
  if (source == Source::kSelf) {
    if (!outgoing_closed_) outgoing_->SetExpiration(expiration, Source::kSelf);
    return;
  }
  if (incoming_closed_) return;
  if (!incoming_attached()) {
    cached()->expiration = expiration;
    return;
  }
  incoming_->SetExpiration(expiration, Source::kPeer);
}

StreamBase* BidirectionalStream::AttachIncomingStream(uint16_t stream_id) {
  if (incoming_closed_ || incoming_attached()) return nullptr;
  // Taking an id that differs from the outgoing one is what makes incoming_attached() true; from
  // here on the peer's settings bypass the cache. The given id must therefore not equal the
  // outgoing id.
  incoming_->set_stream_id(stream_id);
  if (cached_params_) {
    // Moving the cache into a local leaves the member empty, so the values are applied once and
    // freed on return.
    const std::unique_ptr<CachedParams> params = std::move(cached_params_);
    if (params->fec_parameters) incoming_->SetFecParameters(*params->fec_parameters, Source::kPeer);
    if (params->fec_parameters_ex) incoming_->SetFecParametersEx(*params->fec_parameters_ex, Source::kPeer);
    if (params->max_retry_times) incoming_->SetMaxRetryTimes(*params->max_retry_times, Source::kPeer);
    if (params->expiration) incoming_->SetExpiration(*params->expiration, Source::kPeer);
    if (params->priority) incoming_->SetPriority(*params->priority, Source::kPeer);
  }
  return incoming_.get();
}

void BidirectionalStream::CloseDirection(Direction directions, ErrorCode code, const std::string& detail,
                                         NotifyMode mode, DestroyStreamOption option) {
  // The delegate calls below may destroy this stream; the guard puts the deletion off until this
  // method is done with its members.
  DestructorGuard guard(this);
  // Directions closed earlier drop out. Example: a request for both with the outgoing one already
  // closed leaves just the incoming one, and a repeated request returns without telling the
  // delegate.
  const Direction closing = static_cast<Direction>(directions & StreamFlowStatus());
  if (closing == kDirectionNone) return;
  // The flags are set before the delegate runs, so a nested CloseDirection or send sees the
  // direction as closed.
  if (closing & kDirectionOutgoing) outgoing_closed_ = true;
  if (closing & kDirectionIncoming) incoming_closed_ = true;
  delegate_->OnBidirectionalStreamCurrentDirectionChanged(bidirectional_id_, code, detail, mode, closing);
  if (closing & kDirectionOutgoing) {
    delegate_->DestroyOutgoingStreamByBidirectional(outgoing_->stream_id(), code, detail, option);
  }
  if (closing & kDirectionIncoming) {
    delegate_->DestroyIncomingStreamByBidirectional(incoming_->stream_id(), code, detail, option);
  }
}

void BidirectionalStream::Destroy() {
  // Deletion can be delayed by a guard, so Destroy may be entered again; the flag keeps the report
  // to the delegate to one.
  if (!destruct_reported_) {
    destruct_reported_ = true;
    delegate_->OnBidirectionalStreamDestruct(outgoing_);
  }
  DelayedDestructor::Destroy();
}

}  // namespace quaro::kvt
