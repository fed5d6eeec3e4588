// What a stream needs of its session: handing frames to the connection, sending the stream's
// control frames, timers, destruction notices, scheduling and link figures. The session
// implements it; every call comes from the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/options.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/stream_types.h"
#include "transport/base/alarm.h"
#include "transport/base/timer.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class StreamBaseVisitor {
 public:
  virtual ~StreamBaseVisitor() = default;

  // Hands |frame| to the connection: kOk when taken, kPending while the session is
  // write-blocked (it later calls the writers' OnCanWrite).
  virtual WriteResult WriteData(const StreamFrame& frame) = 0;
  // Hands |frames| to the connection in list order, all or none, answering like WriteData.
  virtual WriteResult WriteDataGroup(const std::vector<const StreamFrame*>& frames) = 0;
  // Queues a blocked control frame for |stream_id| at send offset |offset|.
  virtual void SendBlocked(uint16_t stream_id, uint64_t offset) = 0;
  // Queues a window-update control frame granting the peer's |stream_id| up to |offset|.
  virtual void SendWindowUpdate(uint16_t stream_id, uint64_t offset) = 0;
  // Queues a finish control frame for |stream_id| at |offset|.
  virtual void SendFinish(uint16_t stream_id, uint64_t offset) = 0;
  // Sends |options| as an option control frame to the peer's stream |stream_id|.
  virtual void SendOption(uint16_t stream_id, const Options& options) = 0;
  // Returns a new repeating timer owned by the caller.
  virtual std::unique_ptr<base::Timer> CreateTimer() = 0;
  // Returns a new one-shot alarm owned by the caller.
  virtual std::unique_ptr<base::Alarm> CreateAlarm() = 0;
  // Stream |stream_id| has finished its destruction, caused by |source| with |code| and
  // |detail|; the session removes and destroys it.
  virtual void OnStreamDestroyed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) = 0;
  // A stream met an error it cannot recover from.
  virtual void OnUnrecoverableError(ErrorCode code, const std::string& detail) = 0;
  // The bytes queued in a stream changed by |delta|.
  virtual void OnQueueingBytesUpdated(int64_t delta) = 0;
  // The header of |stream_id| was first acknowledged |ack_delay| after its first write, which came
  // |queueing_delay| after the first data was queued.
  virtual void OnHandshakeFinish(uint16_t stream_id, time::Time::Delta ack_delay, time::Time::Delta queueing_delay) = 0;
  // Re-registers |stream_id| at |priority| with the write scheduler.
  virtual void UpdateStreamPriority(uint16_t stream_id, Priority priority) = 0;
  // |stream_id| has |bytes| more to write (0 when it only wants to be asked again).
  virtual void MarkStreamReady(uint16_t stream_id, uint32_t bytes) = 0;
  // The largest stream-frame payload the connection currently accepts.
  virtual uint32_t MaxFrameSize() const = 0;
  // The current smoothed (or initial) RTT.
  virtual time::Time::Delta LinkRtt() const = 0;
  // The statistics of the connection's first path.
  virtual const ConnectionStats& GetStats() const = 0;
  // The identifier of the connection in traces.
  virtual uint64_t TraceId() const = 0;
};

}  // namespace quaro::kvt
