// The monitor intervals of the PCC sender: each interval sends at one rate and collects the
// acknowledged and lost bytes of its packets; the queue hands a finished round of useful intervals
// to its delegate, which turns them into utilities and a new rate.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/circular_deque.h"
#include "kvt/base/packet_number.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// One interval of packets sent at one rate, with what became of them.
struct MonitorInterval {
  MonitorInterval() = default;
  // An interval at |rate|, |is_useful| when it yields a utility, ignoring RTT changes within
  // |tolerance| (a ratio), started under the smoothed |rtt|.
  MonitorInterval(Bandwidth rate, bool is_useful, float tolerance, time::Time::Delta rtt)
      : sending_rate(rate),
        is_useful(is_useful),
        rtt_fluctuation_tolerance_ratio(tolerance),
        rtt_on_monitor_start(rtt),
        rtt_on_monitor_end(rtt) {}

  Bandwidth sending_rate;
  bool is_useful = false;
  float rtt_fluctuation_tolerance_ratio = 0;
  time::Time first_packet_sent_time;
  time::Time last_packet_sent_time;
  PacketNumber first_packet_number{0};
  PacketNumber last_packet_number{0};
  uint32_t bytes_sent = 0;
  uint32_t bytes_acked = 0;
  uint32_t bytes_lost = 0;
  // The smoothed RTT at its first acknowledgement (at its start until then).
  time::Time::Delta rtt_on_monitor_start;
  // The smoothed RTT when its last byte was acknowledged or lost.
  time::Time::Delta rtt_on_monitor_end;
};

class PccMonitorIntervalQueueDelegateInterface {
 public:
  virtual ~PccMonitorIntervalQueueDelegateInterface() = default;
  // Takes the finished useful |intervals| of one round, oldest first.
  virtual void OnUtilityAvailable(const std::vector<const MonitorInterval*>& intervals) = 0;
};

class PccMonitorIntervalQueue {
 public:
  // An empty queue reporting to |delegate| (not owned).
  explicit PccMonitorIntervalQueue(PccMonitorIntervalQueueDelegateInterface* delegate);
  PccMonitorIntervalQueue(const PccMonitorIntervalQueue&) = delete;
  PccMonitorIntervalQueue& operator=(const PccMonitorIntervalQueue&) = delete;

  // Appends a new current interval at |rate|, |is_useful| or not, with |tolerance| and the
  // smoothed |rtt|. A new interval that is not useful while no useful one is queued (smoothed
  // RTT below 1 ms) first drops the queued ones: they can never finish a round.
  void EnqueueNewMonitorInterval(Bandwidth rate, bool is_useful, float tolerance, time::Time::Delta rtt);
  // Adds packet |number| of |bytes| sent at |sent_time| to the current interval.
  void OnPacketSent(time::Time sent_time, PacketNumber number, uint32_t bytes);
  // Credits the |acked| and |lost| packets to their useful intervals under the smoothed |rtt| and
  // hands a finished round to the delegate.
  void OnCongestionEvent(const SendAlgorithmInterface::AckedPacketVector& acked,
                         const SendAlgorithmInterface::LostPacketVector& lost, time::Time::Delta rtt);
  // Drops every interval: their RTT base is gone.
  void OnRttInflationInStarting();

  const MonitorInterval& front() const { return intervals_.front(); }
  const MonitorInterval& current() const { return intervals_.back(); }
  bool empty() const { return intervals_.empty(); }
  size_t size() const { return intervals_.size(); }
  uint64_t num_useful_intervals() const { return num_useful_intervals_; }
  uint64_t num_available_intervals() const { return num_available_intervals_; }

  // Every acknowledged or lost byte of |interval| is accounted for.
  static bool IsUtilityAvailable(const MonitorInterval& interval);
  // All packets of |interval| left at one instant: its rate cannot be measured.
  static bool HasInvalidUtility(const MonitorInterval& interval);
  // Whether |number| lies within the first and last packet of |interval|.
  static bool IntervalContainsPacket(const MonitorInterval& interval, PacketNumber number);

 private:
  // Forgets the lost packets that no queued useful interval contains any more.
  void PruneLostPackets();

  CircularDeque<MonitorInterval> intervals_;
  // Packets whose bytes a queued useful interval counted as lost: a late acknowledgement of one
  // must not count its bytes a second time, or the interval could never add up to its sent bytes.
  std::vector<PacketNumber> lost_packets_;
  uint64_t num_useful_intervals_ = 0;
  uint64_t num_available_intervals_ = 0;
  PccMonitorIntervalQueueDelegateInterface* delegate_;
};

}  // namespace quaro::kvt
