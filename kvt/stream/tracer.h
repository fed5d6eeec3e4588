// An optional recorder of a connection's stream data, set on each stream by the session: data
// sent by the application, delivered to its callback, and read by it.
#pragma once

#include <cstdint>

#include "transport/memory/mem_slice.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class StreamInterface;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // |stream| of connection |trace_id| was given |data| (all of it, as one slice) at |now|.
  virtual void OnDataSent(uint64_t trace_id, time::Time now, const StreamInterface* stream,
                          const memory::MemSlice& data) = 0;
  // |data| of |stream| was handed to the application's callback at |now|.
  virtual void OnDataDelivered(uint64_t trace_id, time::Time now, const StreamInterface* stream,
                               const memory::MemSlice& data) = 0;
  // The application read |data| of |stream| at |now|.
  virtual void OnDataRead(uint64_t trace_id, time::Time now, const StreamInterface* stream,
                          const memory::MemSlice& data) = 0;
};

}  // namespace quaro::kvt
