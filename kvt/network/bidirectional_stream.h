// Pairs an outgoing and an incoming kvt stream under one bidirectional id and presents them as
// one StreamInterface: writes go to the outgoing half, reads come from the incoming half, and
// each direction closes by itself. The session creates it, keeps it by id and is its delegate.
// When this side opens it, the incoming half waits under the outgoing id until the peer's first
// frame names the peer's own id for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvt/base/delayed_destructor.h"
#include "kvt/network/stream_map.h"
#include "kvt/stream/stream_interface.h"

namespace quaro::kvt {

namespace test {
class BidirectionalStreamPeer;
}  // namespace test

class BidirectionalStream : public StreamInterface, public DelayedDestructor {
 public:
  // How a direction change is reported upward: 0 tells the session's visitor, 1 does not.
  enum NotifyMode : uint8_t { kNotifyVisitor = 0, kNotNotifyVisitor = 1 };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The outgoing half |stream_id| is to be taken down with |code|, |detail| and |option|.
    virtual void DestroyOutgoingStreamByBidirectional(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                                      DestroyStreamOption option) = 0;
    // The incoming half |stream_id| is to be taken down with |code|, |detail| and |option|.
    virtual void DestroyIncomingStreamByBidirectional(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                                      DestroyStreamOption option) = 0;
    // |closed| directions of |bidirectional_id| have just closed with |code| and |detail|.
    virtual void OnBidirectionalStreamCurrentDirectionChanged(uint16_t bidirectional_id, ErrorCode code,
                                                              const std::string& detail, NotifyMode mode,
                                                              Direction closed) = 0;
    // The bidirectional stream is going away; |outgoing| is its outgoing half.
    virtual void OnBidirectionalStreamDestruct(const StreamRef& outgoing) = 0;
  };

  // Pairs |outgoing| and |incoming| under |bidirectional_id| for |delegate| and announces the
  // stream to the peer at once.
  BidirectionalStream(Delegate* delegate, uint16_t bidirectional_id, StreamRef outgoing, StreamRef incoming);

  // StreamInterface.
  StreamWriteResult SendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority priority,
                                   uint32_t context) override;
  bool ReadStreamData(std::vector<memory::MemSlice>* out, uint32_t max_bytes) override;
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override;
  void RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) override;
  void RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) override;
  void SetOutgoingStreamVisitorWatermark(uint32_t bytes) override;
  void SetQueueingBytesUpdateWatermark(uint32_t bytes) override;
  const std::vector<uint8_t>& meta() const override { return outgoing_->meta(); }
  uint16_t stream_id() const override { return bidirectional_id_; }
  uint16_t type_id() const override { return outgoing_->type_id(); }
  void SetContext(uint64_t context) override;
  uint64_t GetContext() const override { return outgoing_->GetContext(); }
  void SetPriority(Priority priority, Source source) override;
  Priority priority() const override { return outgoing_->priority(); }
  bool SetFecParameters(const FecParameters& parameters, Source source) override;
  bool GetFecParameters(FecParameters* out) const override { return outgoing_->GetFecParameters(out); }
  bool SetFecParametersEx(const FecParametersEx& parameters, Source source) override;
  bool GetFecParametersEx(FecParametersEx* out) const override { return outgoing_->GetFecParametersEx(out); }
  uint32_t GetFecRedundancyRatio() const override { return outgoing_->GetFecRedundancyRatio(); }
  void SetMaxRetryTimes(uint8_t times, Source source) override;
  void SetExpiration(time::Time::Delta expiration, Source source) override;
  uint8_t SetFirstFrameDuplicateTimes(uint8_t) override { return 0; }
  bool NotifyRemoteInstantly() override;
  void Clear() override { outgoing_->Clear(); }
  uint32_t GetAvailableSendBuffer() const override { return outgoing_->GetAvailableSendBuffer(); }
  Direction StreamDirection() const override { return kDirectionBidirectional; }
  Direction StreamFlowStatus() const override;
  void Flush() override;
  void EnablePayloadTruncation(bool enable) override;
  void EnableFragmentation(bool enable) override;

  // The peer's first frame for its stream |stream_id| names this stream: the incoming half takes
  // that id and the parameters the peer set meanwhile. Null when the incoming direction is closed
  // or the half is attached already.
  StreamBase* AttachIncomingStream(uint16_t stream_id);
  // Closes the still open ones among |directions| with |code| and |detail|, telling the delegate
  // (reported upward as |mode| says) and taking the halves down with |option|.
  void CloseDirection(Direction directions, ErrorCode code, const std::string& detail, NotifyMode mode,
                      DestroyStreamOption option);
  // Tells the delegate and deletes the stream (after the outermost guarded call).
  void Destroy();

  bool incoming_attached() const { return incoming_->stream_id() != outgoing_->stream_id(); }
  StreamBase* outgoing() const { return outgoing_.get(); }
  StreamBase* incoming() const { return incoming_.get(); }
  const StreamRef& outgoing_ref() const { return outgoing_; }
  const StreamRef& incoming_ref() const { return incoming_; }
  bool outgoing_closed() const { return outgoing_closed_; }
  bool incoming_closed() const { return incoming_closed_; }

 private:
  friend class test::BidirectionalStreamPeer;

  // What the peer asked of the incoming half before it was attached.
  struct CachedParams {
    std::unique_ptr<FecParameters> fec_parameters;
    std::unique_ptr<FecParametersEx> fec_parameters_ex;
    std::optional<time::Time::Delta> expiration;
    std::optional<uint8_t> max_retry_times;
    std::optional<Priority> priority;
  };

  ~BidirectionalStream() override = default;
  CachedParams* cached() {
    if (!cached_params_) cached_params_ = std::make_unique<CachedParams>();
    return cached_params_.get();
  }

  Delegate* delegate_;
  uint16_t bidirectional_id_;
  StreamRef outgoing_;
  StreamRef incoming_;
  std::unique_ptr<CachedParams> cached_params_;
  bool outgoing_closed_ = false;
  bool incoming_closed_ = false;
  bool destruct_reported_ = false;
};

// Releases a bidirectional stream through its Destroy.
struct BidirectionalStreamDeleter {
  void operator()(BidirectionalStream* stream) const {
    if (stream != nullptr) stream->Destroy();
  }
};
using BidirectionalStreamPtr = std::unique_ptr<BidirectionalStream, BidirectionalStreamDeleter>;

}  // namespace quaro::kvt
