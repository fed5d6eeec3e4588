// The sending strategy of an outgoing stream: keeps the stream's queued frames, writes them to
// the session when it may, and handles their acknowledgements and losses. The simple,
// interleave, block-coding and bypass writers implement it.
#pragma once

#include <cstdint>

#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/cached_frame.h"
#include "kvt/stream/fec_parameters.h"
#include "kvt/stream/stream_stats_visitor.h"
#include "kvt/stream/stream_types.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class StreamBaseVisitor;

class StreamWriterInterface {
 public:
  virtual ~StreamWriterInterface() = default;

  // True when the writer has something to write now; stores its priority in |priority| (may
  // be null).
  virtual bool WillingToWrite(Priority* priority) = 0;
  // True when the writer holds nothing that still needs sending or acknowledgement.
  virtual bool NothingToWrite() const = 0;
  // The session can take frames again.
  virtual void OnCanWrite() = 0;
  // Writes the next frame; returns its serialized bytes, 0 when nothing was written.
  virtual uint32_t WriteHeadingFrame() = 0;
  // Queues the new |frame| (its payload already carries the stream header) and writes it when
  // it may.
  virtual StreamWriteResult WriteNewFrame(CachedFrame frame) = 0;
  // Queues the frame of |sequence| again; true when it will be resent.
  virtual bool RetransferFrame(uint32_t sequence) = 0;
  // The session acknowledged |frames| at |now|.
  virtual void OnStreamFrameAckedInBulk(const StreamFrameList& frames, time::Time now) = 0;
  // The session declared |frame| lost.
  virtual void OnStreamFrameLost(const StreamFrame& frame) = 0;
  // The peer widened the send window to |offset|.
  virtual void OnWindowUpdate(uint64_t offset) = 0;
  // Drops every queued frame.
  virtual void Clear() = 0;
  // Periodic housekeeping at |now| (dropping frames that are out of retries or expired); the
  // session calls it on its own timer.
  virtual void OnTimer(time::Time /*now*/) {}
  // Sends the stream header now, before any data.
  virtual void NotifyRemoteInstantly() = 0;
  // Limits each frame to |times| retransmissions (255: no limit).
  virtual void SetMaxRetryTimes(uint8_t times) = 0;
  // Lets frames expire |expiration| after queuing.
  virtual void SetExpiration(time::Time::Delta expiration) = 0;
  // Limits the queued application bytes to |bytes|.
  virtual void SetMaxBufferSize(uint32_t bytes) = 0;
  // The bytes of each frame's payload room taken by what the writer adds (stream header blocks).
  virtual uint32_t GetReservedFrameSize() const = 0;
  // The largest message, stream header included, the writer can take: one that sends each
  // message as a single stream frame is bound by the frame's length field.
  virtual uint32_t GetMaxMessageSize() const { return kMaxFrameLength - StreamFrame::kHeaderSize; }
  // The bytes waiting to be written.
  virtual uint64_t GetQueueingBytes() const = 0;
  // The application bytes the writer can still take, 0 without a limit.
  virtual uint32_t GetRemainingCacheSize() const = 0;
  // The number of further frames the writer can take before its sequence window is full.
  virtual uint32_t GetRemainingFrameCount() const { return UINT32_MAX; }
  // When the first frame went to the session (0 before).
  virtual time::Time first_write_time() const = 0;
  virtual void RegisterStatsVisitor(StreamStatsVisitor* visitor) = 0;
  // Sets the session |visitor| (null when the stream is detached from its session).
  virtual void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) = 0;
  // Applies FEC |parameters|; false when the writer has no FEC.
  virtual bool SetFecParameters(const FecParameters& /*parameters*/) { return false; }
  virtual bool GetFecParameters(FecParameters* /*out*/) const { return false; }
  virtual bool SetFecParametersEx(const FecParametersEx& /*parameters*/) { return false; }
  virtual bool GetFecParametersEx(FecParametersEx* /*out*/) const { return false; }
  virtual uint32_t GetFecRedundancyRatio() const { return 0; }
  virtual void SetQueueingBytesUpdateWatermark(uint32_t /*bytes*/) {}
  // Lends an unacknowledged frame of at most |max_size| payload bytes to |padding| at |now|;
  // false when there is none.
  virtual bool OnPaddingPacket(StreamFrame* padding, time::Time now, uint32_t max_size) = 0;
  // Lets the writer split frames larger than one stream frame.
  virtual void EnableFragmentation(bool /*enable*/) {}
};

}  // namespace quaro::kvt
