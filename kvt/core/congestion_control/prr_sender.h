// Proportional rate reduction (RFC 6937) bookkeeping after a loss: how much may be sent while the
// window shrinks toward the slow-start threshold. The window senders keep one.
#pragma once

#include <cstdint>

#include "transport/time/time.h"

namespace quaro::kvt {

class PrrSender {
 public:
  PrrSender() = default;
  PrrSender(const PrrSender&) = delete;
  PrrSender& operator=(const PrrSender&) = delete;

  // Counts |bytes| sent since the loss.
  void OnPacketSent(uint32_t bytes);
  // Starts a new reduction at a loss with |prior_in_flight| bytes in flight before it.
  void OnPacketLost(uint32_t prior_in_flight);
  // Counts |bytes| delivered by one acknowledgement since the loss.
  void OnPacketAcked(uint32_t bytes);
  // Returns 0 when a packet may be sent with |congestion_window|, |bytes_in_flight| and
  // |slowstart_threshold| (all bytes), else infinite.
  time::Time::Delta TimeUntilSend(uint32_t congestion_window, uint32_t bytes_in_flight,
                                  uint32_t slowstart_threshold) const;

 private:
  uint32_t bytes_sent_since_loss_ = 0;
  uint32_t bytes_delivered_since_loss_ = 0;
  uint64_t ack_count_since_loss_ = 0;
  uint32_t bytes_in_flight_before_loss_ = 0;
};

}  // namespace quaro::kvt
