// A kvt stream as the transport adapter and the session see it: one flow of application messages
// inside a session, outgoing (send side) or incoming (receive side). StreamBase implements it for
// every stream kind.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/kvt_types.h"
#include "kvt/stream/fec_parameters.h"
#include "kvt/stream/stream_stats_visitor.h"
#include "kvt/stream/stream_types.h"
#include "transport/memory/mem_slice.h"
#include "transport/memory/mem_slice_span.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class StreamInterface {
 public:
  // When the application's callbacks fire; any other value never fires them.
  enum class TriggerMode : uint8_t { kLevelTriggered = 0, kEdgeTriggered = 1 };

  // Send flags.
  static constexpr uint8_t kSendPush = 0x01;
  static constexpr uint8_t kSendOnce = 0x02;

  virtual ~StreamInterface() = default;

  // Queues |data| with |flags| (push, send once) and the application's |context|, reported
  // when the data is acknowledged; |priority| is not used (frames take the stream's priority).
  virtual StreamWriteResult SendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority priority,
                                           uint32_t context) = 0;
  // Appends up to |max_bytes| of received data to |out|; true when anything was read.
  virtual bool ReadStreamData(std::vector<memory::MemSlice>* out, uint32_t max_bytes) = 0;
  // Registers |visitor| (null: none) as the statistics observer.
  virtual void RegisterStatsVisitor(StreamStatsVisitor* visitor) = 0;
  // Registers the readable-data callback |visitor| (an empty one unregisters) with |mode|.
  virtual void RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) = 0;
  // Registers the writable callback |visitor| (an empty one unregisters) with |mode|.
  virtual void RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) = 0;
  // The writable callback fires only while more than |bytes| of send buffer are free.
  virtual void SetOutgoingStreamVisitorWatermark(uint32_t bytes) = 0;
  // Queued-byte changes smaller than |bytes| are reported late.
  virtual void SetQueueingBytesUpdateWatermark(uint32_t bytes) = 0;
  virtual const std::vector<uint8_t>& meta() const = 0;
  virtual uint16_t stream_id() const = 0;
  virtual uint16_t type_id() const = 0;
  // Stores the application's opaque |context|.
  virtual void SetContext(uint64_t context) = 0;
  virtual uint64_t GetContext() const = 0;
  // Sets this stream's |priority| (kSelf) or asks the peer's stream to take it (kPeer).
  virtual void SetPriority(Priority priority, Source source) = 0;
  virtual Priority priority() const = 0;
  // Applies |parameters| to this stream's writer (kSelf) or asks the peer's stream to; true
  // when they were taken (or sent).
  virtual bool SetFecParameters(const FecParameters& parameters, Source source) = 0;
  // Stores the writer's FEC settings in |out|; false without writer or FEC.
  virtual bool GetFecParameters(FecParameters* out) const = 0;
  // Bounds this stream's (kSelf) or the peer's (kPeer) FEC settings by |parameters|.
  virtual bool SetFecParametersEx(const FecParametersEx& parameters, Source source) = 0;
  virtual bool GetFecParametersEx(FecParametersEx* out) const = 0;
  // The writer's repair symbols per 100 source symbols, 0 without writer or FEC.
  virtual uint32_t GetFecRedundancyRatio() const = 0;
  // Limits the retransmissions of a frame to |times| on this stream (kSelf) or the peer's.
  virtual void SetMaxRetryTimes(uint8_t times, Source source) = 0;
  // Lets unacknowledged frames expire |expiration| after queuing (infinite: never).
  virtual void SetExpiration(time::Time::Delta expiration, Source source) = 0;
  // Sends the first frames |times| extra times (reliable streams only); returns what was stored.
  virtual uint8_t SetFirstFrameDuplicateTimes(uint8_t times) = 0;
  // Sends the stream header now, before any data; false without writer.
  virtual bool NotifyRemoteInstantly() = 0;
  // Drops the send buffer's unsent data.
  virtual void Clear() = 0;
  // The free bytes of the send buffer, 0 without writer.
  virtual uint32_t GetAvailableSendBuffer() const = 0;
  // kDirectionOutgoing with a writer, else kDirectionIncoming.
  virtual Direction StreamDirection() const = 0;
  // The open directions: none once the stream is being destroyed.
  virtual Direction StreamFlowStatus() const = 0;
  // Sends data held back for coalescing.
  virtual void Flush() = 0;
  // Lets SendStreamData accept the part of a message that fits the send buffer.
  virtual void EnablePayloadTruncation(bool enable) = 0;
  // Lets the writer split frames larger than one stream frame.
  virtual void EnableFragmentation(bool enable) = 0;
};

}  // namespace quaro::kvt
