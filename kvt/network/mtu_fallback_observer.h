// Watches a path after its MTU search: re-sends a packet of the watched size now and then and
// tracks which sizes are acknowledged and lost, to notice when the path no longer carries
// packets of its current size. The MTU prober owns it and then lowers the MTU and searches again.
#pragma once

#include <cstdint>

#include "kvt/base/windowed_filter.h"
#include "transport/container/small_vector.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class DataPacket;

namespace test {
class MtuFallbackObserverPeer;
}  // namespace test

class MtuFallbackObserver {
 public:
  using Delta = time::Time::Delta;
  using Sizes = container::SmallVector<uint64_t, 8>;

  class Delegate {
   public:
    // The path no longer carries the watched size at |now|: fall back to |mtu|.
    virtual void OnMtuFallbackDetected(uint32_t mtu, time::Time now) = 0;
    // Send one packet of |size| bytes to test the watched size.
    virtual void TimeToProbeMtu(uint32_t size) = 0;
    virtual ~Delegate() = default;
  };

  // Watches |mtu| from |now| for |delegate| (not owned), never falling back below |min_mtu|.
  MtuFallbackObserver(Delegate* delegate, uint32_t mtu, time::Time now, uint32_t min_mtu);
  MtuFallbackObserver(const MtuFallbackObserver&) = delete;
  MtuFallbackObserver& operator=(const MtuFallbackObserver&) = delete;

  // Watches |mtu| from |now| on, starting afresh; the same size changes nothing.
  void SetObservingMtu(uint32_t mtu, time::Time now);
  // Asks for a packet of the watched size when its periodic time has come at |now|.
  void MaybeTriggerProbe(time::Time now);
  // Learns the size of |packet| sent at |now| (packets with padding are not counted).
  void OnPacketSent(const DataPacket& packet, time::Time now);
  // Takes the sizes of the packets newly acknowledged and lost at |now|; may report a fall-back.
  void OnPacketAckedAndLostInBulk(const Sizes& acked, const Sizes& lost, time::Time now);
  // Forgets everything at |now|: no watched size, no losses, the probe timing restarted.
  void Reset(time::Time now);

  void set_min_mtu(uint32_t min_mtu) { min_mtu_ = min_mtu; }
  uint32_t observing_mtu() const { return observing_mtu_; }
  uint32_t min_mtu() const { return min_mtu_; }
  Delta probe_interval() const { return probe_interval_; }
  time::Time next_probe_time() const { return next_probe_time_; }

 private:
  friend class test::MtuFallbackObserverPeer;

  using SizeFilter = WindowedFilter<uint32_t, MaxFilter<uint32_t>, time::Time, Delta>;

  Delegate* delegate_;
  uint32_t observing_mtu_ = 0;
  uint32_t probe_size_losses_ = 0;
  uint32_t large_packet_losses_ = 0;
  uint32_t min_mtu_;
  Delta probe_interval_ = Delta::FromSeconds(2);
  time::Time next_probe_time_;
  SizeFilter largest_acked_;
  SizeFilter largest_sent_;
};

}  // namespace quaro::kvt
