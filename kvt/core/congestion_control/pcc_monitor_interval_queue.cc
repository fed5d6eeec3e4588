/*
 * Tracks what became of the packets in each monitor interval. A sent packet is added to the newest
 * interval, and a later congestion event adds its bytes to the acknowledged or lost total of the
 * useful interval whose packet range holds it. An interval is complete when those totals reach its
 * sent bytes. Once every useful interval in the queue is complete, the delegate gets them in one
 * call, and they leave the queue only after it returns. A complete interval whose rate cannot be
 * measured ends the round without that call.
 */
#include "kvt/core/congestion_control/pcc_monitor_interval_queue.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

PccMonitorIntervalQueue::PccMonitorIntervalQueue(PccMonitorIntervalQueueDelegateInterface* delegate)
    : delegate_(delegate) {}

void PccMonitorIntervalQueue::EnqueueNewMonitorInterval(Bandwidth rate, bool is_useful, float tolerance,
                                                        time::Time::Delta rtt) {
  // Below 1 ms of smoothed RTT no interval is useful and no congestion event drops any: a new
  // interval that is not useful either replaces the ones queued, so the queue stays bounded.
  if (num_useful_intervals_ == 0 && !is_useful) {
    intervals_.clear();
    lost_packets_.clear();
  }
  intervals_.emplace_back(rate, is_useful, tolerance, rtt);
  if (is_useful) ++num_useful_intervals_;
}

void PccMonitorIntervalQueue::OnPacketSent(time::Time sent_time, PacketNumber number, uint32_t bytes) {
  if (intervals_.empty()) {
    KVT_LOG(4) << "OnPacketSent called with empty queue.";
    return;
  }
  MonitorInterval& interval = intervals_.back();
  // Zero sent bytes mark an interval that has no packet yet, so its first packet fixes the start
  // of both the time span and the number range.
  if (interval.bytes_sent == 0) {
    interval.first_packet_sent_time = sent_time;
    interval.first_packet_number = number;
  }
  interval.last_packet_sent_time = sent_time;
  interval.last_packet_number = number;
  interval.bytes_sent += bytes;
}

void PccMonitorIntervalQueue::OnCongestionEvent(const SendAlgorithmInterface::AckedPacketVector& acked,
                                                const SendAlgorithmInterface::LostPacketVector& lost,
                                                time::Time::Delta rtt) {
  // Recounted from zero on each event, since intervals completed by earlier events are still
  // queued and are counted again below.
  num_available_intervals_ = 0;
  if (num_useful_intervals_ == 0) return;

  bool has_invalid_utility = false;
  for (MonitorInterval& interval : intervals_) {
    if (!interval.is_useful) continue;
    if (IsUtilityAvailable(interval)) {
      ++num_available_intervals_;
      continue;
    }
    // Losses are credited before acknowledgements, so a packet that appears in both vectors of one
    // event counts as lost and its acknowledgement is skipped.
    for (const auto& packet : lost) {
      if (!IntervalContainsPacket(interval, packet.packet_number)) continue;
      interval.bytes_lost += packet.bytes;
      lost_packets_.push_back(packet.packet_number);
    }
    for (const auto& packet : acked) {
      if (!IntervalContainsPacket(interval, packet.packet_number)) continue;
      const auto counted = std::find(lost_packets_.begin(), lost_packets_.end(), packet.packet_number);
      if (counted != lost_packets_.end()) {
        // Declared lost earlier and acknowledged late: its bytes are already in bytes lost.
        lost_packets_.erase(counted);
        continue;
      }
      if (interval.bytes_acked == 0) interval.rtt_on_monitor_start = rtt;
      interval.bytes_acked += packet.bytes;
    }
    if (IsUtilityAvailable(interval)) {
      interval.rtt_on_monitor_end = rtt;
      if (HasInvalidUtility(interval)) {
        has_invalid_utility = true;
        break;
      }
      ++num_available_intervals_;
    }
  }

  if (!has_invalid_utility) {
    // The round covers the useful intervals queued so far, so a probing round can close with fewer
    // than four; the sender then refuses to decide and probes again.
    if (num_available_intervals_ < num_useful_intervals_) return;
    std::vector<const MonitorInterval*> useful;
    for (const MonitorInterval& interval : intervals_) {
      if (interval.is_useful) useful.push_back(&interval);
    }
    // The pointers refer to queue elements and are good only during this call. The intervals must
    // still be queued here, because the sender looks at the current one to tell whether its rate
    // still carries a probing step.
    delegate_->OnUtilityAvailable(useful);
  }

  // The round is over: its useful intervals (and anything queued before them) go.
  while (num_useful_intervals_ > 0 && !intervals_.empty()) {
    // Popping stops at the last useful interval, so a later one that is not useful stays as the
    // current interval.
    if (intervals_.front().is_useful) --num_useful_intervals_;
    intervals_.pop_front();
  }
  num_available_intervals_ = 0;
  PruneLostPackets();
}

void PccMonitorIntervalQueue::PruneLostPackets() {
  std::erase_if(lost_packets_, [this](PacketNumber number) {
    for (const MonitorInterval& interval : intervals_) {
      if (interval.is_useful && IntervalContainsPacket(interval, number)) return false;
    }
    return true;
  });
}

void PccMonitorIntervalQueue::OnRttInflationInStarting() {
  intervals_.clear();
  lost_packets_.clear();
  num_useful_intervals_ = 0;
  num_available_intervals_ = 0;
}

bool PccMonitorIntervalQueue::IsUtilityAvailable(const MonitorInterval& interval) {
  return interval.bytes_acked + interval.bytes_lost == interval.bytes_sent;
}

bool PccMonitorIntervalQueue::HasInvalidUtility(const MonitorInterval& interval) {
  // An interval of a single packet is caught here too, as its first and last send times are the
  // same.
  return interval.first_packet_sent_time == interval.last_packet_sent_time;
}

bool PccMonitorIntervalQueue::IntervalContainsPacket(const MonitorInterval& interval, PacketNumber number) {
  return interval.last_packet_number >= number && number >= interval.first_packet_number;
}

}  // namespace quaro::kvt
