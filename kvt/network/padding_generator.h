// Turns a padding rate into padding packets for one path: a byte budget grows with time at the
// rate, loses what the path sent anyway, and is spent by asking the path for padding packets of
// at most the path's packet size. Probes and the senders' padding rates drive it.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class PaddingGenerator {
 public:
  using Delta = time::Time::Delta;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Sends padding of about |bytes| at |now|; returns the bytes actually sent (0: none).
    virtual uint32_t TimeToSendPadding(time::Time now, uint32_t bytes) = 0;
  };

  // Makes a generator asking |delegate| (not owned) for packets of at most |max_packet_size| at
  // |rate|, stepping its budget at most every |min_interval|.
  PaddingGenerator(Delegate* delegate, uint32_t max_packet_size, Bandwidth rate, Delta min_interval);
  PaddingGenerator(const PaddingGenerator&) = delete;
  PaddingGenerator& operator=(const PaddingGenerator&) = delete;

  // Sets the largest padding packet to |size| (at least one byte more than a frame's overhead)
  // and returns the size kept.
  uint32_t set_max_padding_packet_size(uint32_t size);
  // The path sent |bytes| that count against the padding budget.
  void OnConsumedBytes(uint32_t bytes) { consumed_bytes_ += bytes; }
  // Pads at |rate| up to |now|: grows the budget and asks for padding packets while it lasts.
  void MaybeGeneratePadding(time::Time now, Bandwidth rate);
  // Starts the budget timing anew at |now| with a minimum step of |min_interval| (a bandwidth
  // probe needs finer steps than steady padding).
  void Restart(time::Time now, Delta min_interval);

  uint32_t max_padding_packet_size() const { return max_padding_packet_size_; }
  Bandwidth padding_rate() const { return padding_rate_; }
  Delta min_interval() const { return min_interval_; }
  int64_t budget() const { return budget_; }

 private:
  // The bytes the rate allows since the last step, minus what was consumed meanwhile.
  int64_t BudgetStep(time::Time now);
  void Flush(time::Time now);

  Delegate* delegate_;
  uint32_t max_padding_packet_size_;
  Bandwidth padding_rate_;
  Delta min_interval_;
  uint32_t consumed_bytes_ = 0;
  int64_t budget_ = 0;
  time::Time last_budget_time_;
  time::Time check_period_start_;
};

}  // namespace quaro::kvt
