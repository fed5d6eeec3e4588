// An optional observer of a stream's traffic, registered by the application: frames received,
// lost and sent, and application data acknowledged. Every hook does nothing unless overridden.
#pragma once

#include <cstdint>

namespace quaro::kvt {

class StreamStatsVisitor {
 public:
  virtual ~StreamStatsVisitor() = default;
  // A frame of |serialized_size| bytes arrived; |accepted| when it was new and well formed.
  virtual void OnFrameReceived(uint32_t /*serialized_size*/, bool /*accepted*/) {}
  // A frame of |serialized_size| bytes was reported lost.
  virtual void OnFrameLost(uint32_t /*serialized_size*/) {}
  // The data the application sent with |context| was acknowledged.
  virtual void OnDataAcked(uint32_t /*context*/) {}
  // A frame of |serialized_size| bytes went to the session; |first_transmission| for its first
  // send, |retransmission| when it was queued again after a loss.
  virtual void OnFrameSent(uint32_t /*serialized_size*/, bool /*first_transmission*/, bool /*retransmission*/) {}
};

}  // namespace quaro::kvt
