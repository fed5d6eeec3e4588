// Decides which of a session's outgoing streams writes next. Streams are registered with a
// priority (0 most urgent, 8 least), marked ready when they have data and popped one at a time
// when the connection can write. The session owns one; every call comes from the event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvt/base/kvt_types.h"

namespace quaro::kvt {

class WriteScheduler {
 public:
  // Returns a fair-packets scheduler for |type| 0, a fair-bytes one for 1, null otherwise.
  static std::unique_ptr<WriteScheduler> Create(PriorityInfoType type);

  WriteScheduler() = default;
  virtual ~WriteScheduler() = default;
  WriteScheduler(const WriteScheduler&) = delete;
  WriteScheduler& operator=(const WriteScheduler&) = delete;

  // Registers |stream_id| at |priority|, not ready; a second registration changes nothing.
  virtual void RegisterStream(uint16_t stream_id, uint8_t priority) = 0;
  // Forgets |stream_id|, taking it out of its level when ready.
  virtual void UnregisterStream(uint16_t stream_id) = 0;
  // Moves |stream_id| to |priority|; a ready stream goes to the back of its new level.
  virtual void UpdateStreamPriority(uint16_t stream_id, uint8_t priority) = 0;
  // Takes the next ready stream; 0 when none is ready.
  virtual uint16_t PopNextReadyStream() = 0;
  // Takes the next ready stream with its priority; (0, 8) when none is ready.
  virtual std::pair<uint16_t, uint8_t> PopNextReadyStreamAndPriority() = 0;
  // Credits |stream_id| with |bytes| and makes it ready, queued at the front when |add_to_front|
  // (where the level honours it).
  virtual void MarkStreamReady(uint16_t stream_id, uint64_t bytes, bool add_to_front) = 0;
  // Takes a ready |stream_id| out of its level.
  virtual void MarkStreamNotReady(uint16_t stream_id) = 0;
  virtual bool StreamRegistered(uint16_t stream_id) const = 0;
  // The priority of |stream_id|, 8 when it is not registered.
  virtual uint8_t GetStreamPriority(uint16_t stream_id) const = 0;
  // Whether |stream_id| should let another ready stream write first.
  virtual bool ShouldYield(uint16_t stream_id) const = 0;
  virtual bool HasReadyStreams() const = 0;
  virtual uint64_t NumReadyStreams() const = 0;
  virtual bool IsStreamReady(uint16_t stream_id) const = 0;
  virtual uint64_t NumRegisteredStreams() const = 0;
  virtual std::string DebugString() const = 0;
  // Every registered stream id, the most urgent level first.
  virtual std::vector<uint16_t> GetStreamsSortedByPriority() const = 0;
  // Forgets every stream.
  virtual void Clear() = 0;
};

// The same as WriteScheduler::Create.
std::unique_ptr<WriteScheduler> CreatePriorityWriteScheduler(PriorityInfoType type);

}  // namespace quaro::kvt
