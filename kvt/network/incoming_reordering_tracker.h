// Watches the packets one path receives and reports whether they have been arriving steadily in
// order (state 1) or a gap stayed open (state 0). The ACK policy stretches its ack delay on
// steadily in-order paths; the path enables the tracker only while its small-RTT strategy runs.
#pragma once

#include <cstdint>

#include "kvt/base/clock.h"
#include "kvt/base/packet_number.h"
#include "kvt/protocol/incoming_packet_stream_interface.h"
#include "transport/base/alarm.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class IncomingReorderingTracker {
 public:
  enum ReorderState : uint8_t { kGapsSeen = 0, kInOrder = 1 };

  class Delegate {
   public:
    // The reorder state became |state| at |now|.
    virtual void OnIncomingReorderStateChanged(time::Time now, ReorderState state) = 0;
    virtual ~Delegate() = default;
  };

  // Makes a disabled tracker that reports to |delegate|, reads received packets from |incoming|,
  // times gaps with |alarm| and reads |clock|; none is owned and all must outlive the tracker.
  IncomingReorderingTracker(Delegate* delegate, const IncomingPacketStreamInterface* incoming, base::Alarm* alarm,
                            const Clock* clock);
  // Disarms the alarm and takes the tracker's callback out of it.
  virtual ~IncomingReorderingTracker();
  IncomingReorderingTracker(const IncomingReorderingTracker&) = delete;
  IncomingReorderingTracker& operator=(const IncomingReorderingTracker&) = delete;

  // Turns tracking on or off (|enable|); either change restarts the measurement silently.
  void Enable(bool enable);
  // Takes packet |number| received at |now|, after the incoming stream recorded it.
  void OnPacketReceived(PacketNumber number, time::Time now);
  // The alarm's callback: a gap stayed open for 20 ms.
  void OnContinousTimeout();

  bool enabled() const { return enabled_; }
  // The state last reported: in order once a steady period was seen, until the next open gap.
  ReorderState state() const { return counting_ ? kGapsSeen : kInOrder; }

 private:
  // Moves the in-order front to |number| and counts it while a steady period is measured.
  void Advance(PacketNumber number, time::Time now);

  bool enabled_ = false;
  Delegate* delegate_;
  const IncomingPacketStreamInterface* incoming_;
  base::Alarm* alarm_;
  const Clock* clock_;
  PacketNumber expected_;
  bool counting_ = true;
  uint32_t in_order_count_ = 0;
  time::Time first_in_order_time_;
};

}  // namespace quaro::kvt
