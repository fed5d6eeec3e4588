/*
 * Keeps running totals of bytes sent, acknowledged and lost, and copies them with the latest
 * acknowledgement and receive marks into a record for each tracked packet at send. When the packet
 * is acknowledged, the growth of a total since that copy, divided by the time since the matching
 * mark, gives a rate. OnPacketSent must therefore come before OnPacketAcknowledged or OnPacketLost
 * for the same number, and the record lives until RemoveObsoletePackets. OnAckEventEnd follows the
 * last acknowledgement of a batch and hands the batch's bytes to the aggregation tracker.
 */
#include "kvt/core/congestion_control/bandwidth_sampler.h"

#include <algorithm>

#include "kvt/base/connection_stats.h"
#include "kvt/base/counter_record.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"
#include "kvt/core/congestion_control/unacked_packet_map_interface.h"

namespace quaro::kvt {

namespace {

using Delta = time::Time::Delta;

// Passing this span only logs a message; the packet is still recorded.
constexpr uint32_t kMaxTrackedPackets = 100000;
// The one-way delay minimum is taken per half second; ten of them make the base.
constexpr int64_t kDelayWindowUs = 499999;
constexpr int64_t kBaseUpdateIntervalUs = 500001;
constexpr size_t kDelayMinimaKept = 10;
// A receive gap this long starts a new long-term interval; one this long closes it.
constexpr int64_t kLongTermGapUs = 220000;
constexpr int64_t kLongTermIntervalUs = 400001;
// A packet counts as queued beyond this one-way queueing delay.
constexpr int64_t kQueuedDelayMs = 51;
// A larger reordering delay keeps an acknowledgement from counting as queued, however long its
// queueing delay is.
constexpr int64_t kMaxReorderDelayForQueueingUs = 99999;
// With fewer receive-timed acknowledgements than this since the packet was sent, no queueing
// bandwidth is given.
constexpr uint32_t kMinQueueingSamples = 6;

bool IsKnownReceiveTime(time::Time receive_time) { return receive_time.IsInitialized() && !receive_time.IsInfinite(); }

// |bytes| over |interval| for a positive interval; the u32 difference is taken by the caller.
Bandwidth Rate(uint32_t bytes, Delta interval) { return BandwidthFromBytesAndDelta(bytes, interval); }

}  // namespace

BandwidthSampler::BandwidthSampler(const UnackedPacketMapInterface* unacked, uint64_t max_ack_height_window)
    : unacked_packet_map_(unacked), max_ack_height_tracker_(max_ack_height_window) {}

void BandwidthSampler::OnPacketSent(time::Time sent_time, PacketNumber number, uint32_t bytes,
                                    uint32_t bytes_in_flight, bool has_retransmittable_data) {
  last_sent_packet_ = number;
  // A packet without retransmittable data gets no record and adds no bytes, so its acknowledgement
  // gives an invalid sample. It still moves last_sent_packet_, which can mark the end of an
  // application-limited phase.
  if (!has_retransmittable_data) return;

  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    // After an idle period the next sample's interval starts at this send, not at an old ACK.
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    // This packet's own bytes are already in the mark, so the next packet's send rate counts only
    // what follows: 1200 bytes sent 10 ms after the idle send give 960 kbit/s.
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    if (reset_receive_marks_on_idle_) {
      // With these marks this packet's send interval on the receive side is zero, so
      // interval_send_rate stays infinite and does not cap its receive rate.
      last_received_packet_sent_time_ = sent_time;
      total_bytes_sent_at_last_receive_ = total_bytes_sent_;
    }
  }

  if (max_tracked_packets_ == 0) max_tracked_packets_ = kMaxTrackedPackets;
  if (!connection_state_map_.IsEmpty() && number > connection_state_map_.last_packet() + max_tracked_packets_) {
    if (unacked_packet_map_ != nullptr) {
      KVT_LOG(4) << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets("
                 << max_tracked_packets_ << ").  First tracked: " << connection_state_map_.first_packet()
                 << "; last tracked: " << connection_state_map_.last_packet()
                 << "; least unacked: " << unacked_packet_map_->GetLeastUnacked() << "; packet number: " << number
                 << "; largest observed: " << unacked_packet_map_->largest_acked();
    } else {
      KVT_LOG(4) << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets.";
    }
  }

  // A snapshot of totals and marks as they stand at this send. The acknowledgement subtracts them
  // from the current values, so no walk over the packets in between is needed.
  ConnectionStateOnSentPacket state;
  state.sent_time = sent_time;
  state.size = bytes;
  state.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  state.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  state.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  state.last_receive_time = last_receive_time_;
  state.last_received_packet_sent_time = last_received_packet_sent_time_;
  state.total_bytes_acked_at_last_receive = total_bytes_acked_at_last_receive_;
  state.total_acked_without_random_loss = total_acked_without_random_loss_;
  state.receive_time_acks = receive_time_acks_;
  state.queued_acks = queued_acks_;
  state.total_bytes_sent_at_last_receive = total_bytes_sent_at_last_receive_;
  state.send_state = SendState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_};
  if (!number.IsInitialized()) {
    connection_state_map_.Emplace(number, state);  // refused with its warning
    return;
  }
  if (!connection_state_map_.Emplace(number, state)) {
    KVT_LOG(4) << "BandwidthSampler failed to insert the packet into the map, most likely because it's already "
                  "in it.";
  }
}

// The peer's clock and ours need not agree, so the one-way delay contains an unknown constant
// offset. Subtracting the base removes it: delays reading 1040 ms over a base of 1000 ms mean 40
// ms of queueing.
void BandwidthSampler::UpdateQueueingDelay(time::Time ack_time, time::Time receive_time, time::Time sent_time,
                                           const ConnectionStats& stats) {
  const int64_t sent_ms = (sent_time - stats.reference_time).ToMilliseconds();
  const int64_t one_way_us = receive_time.ToMicroseconds() - sent_ms * 1000;
  // INT64_MAX means no delay has been seen yet, so the first sample starts a window whatever the
  // times are.
  if ((ack_time - delay_window_start_).ToMicroseconds() > kDelayWindowUs || window_min_delay_us_ == INT64_MAX) {
    window_min_delay_us_ = one_way_us;
    delay_window_start_ = ack_time;
  } else {
    window_min_delay_us_ = std::min(window_min_delay_us_, one_way_us);
  }
  // A lower minimum joins the base at once instead of waiting for the interval; otherwise the
  // queueing delay would go negative when the path becomes faster.
  if ((ack_time - base_update_time_).ToMicroseconds() >= kBaseUpdateIntervalUs ||
      window_min_delay_us_ / 1000 < base_one_way_delay_ms_) {
    delay_minima_.EmplaceBack(static_cast<int32_t>(window_min_delay_us_ / 1000));
    while (delay_minima_.size() > kDelayMinimaKept) delay_minima_.PopFront();
    // Old minima have to be pushed out before the base can rise, so a path that becomes longer
    // first looks queued. With minima of 30 and 32 ms, a delay of 85 ms counts as 55 ms of
    // queueing.
    base_one_way_delay_ms_ = *std::min_element(delay_minima_.begin(), delay_minima_.end());
    base_update_time_ = ack_time;
  }
  queueing_delay_ms_ = one_way_us / 1000 - base_one_way_delay_ms_;
}

// Moves the totals and marks first and takes the rates afterwards, so the packet's own bytes count
// in its sample. An untracked number changes nothing and gives an invalid sample.
BandwidthSample BandwidthSampler::OnPacketAcknowledged(time::Time ack_time, time::Time receive_time,
                                                       PacketNumber number, const ConnectionStats* stats) {
  const ConnectionStateOnSentPacket* found = connection_state_map_.GetEntry(number);
  if (found == nullptr) return BandwidthSample();
  // Copied: the state stays in the map until RemoveObsoletePackets.
  const ConnectionStateOnSentPacket state = *found;

  // A packet already counted as lost and acknowledged late keeps its bytes in the lost total
  // only, so sent - acked - lost stays the bytes in flight.
  if (!state.lost) total_bytes_acked_ += state.size;
  // These marks serve packets sent from now on. The rates below use the older marks in the copied
  // state, which date from this packet's own send.
  total_bytes_sent_at_last_acked_packet_ = state.send_state.total_bytes_sent;
  last_acked_packet_sent_time_ = state.sent_time;
  last_acked_packet_ack_time_ = ack_time;

  const bool known_receive = IsKnownReceiveTime(receive_time);
  if (known_receive) {
    if (stats != nullptr) UpdateQueueingDelay(ack_time, receive_time, state.sent_time, *stats);
    // Unlike total_bytes_acked_, this also grows for a packet declared lost and acknowledged late,
    // so raw_bandwidth can exceed bandwidth.
    total_acked_without_random_loss_ += state.size;
    ++receive_time_acks_;
    last_received_packet_sent_time_ = state.sent_time;
    total_bytes_acked_at_last_receive_ = total_bytes_acked_;
    total_bytes_sent_at_last_receive_ = state.send_state.total_bytes_sent;
    // The gap is measured from the previous receive time, so this must run before
    // last_receive_time_ is overwritten. The start mark already includes this packet, so the
    // interval counts only later bytes.
    if ((receive_time - last_receive_time_).ToMicroseconds() > kLongTermGapUs || !long_term_start_.IsInitialized()) {
      long_term_start_ = receive_time;
      long_term_bytes_ = total_acked_without_random_loss_;
    }
    last_receive_time_ = receive_time;
    const int64_t max_reorder_delay_us = stats != nullptr ? stats->reorder_delay.ToMicroseconds() : 0;
    if (queueing_delay_ms_ && *queueing_delay_ms_ >= kQueuedDelayMs &&
        max_reorder_delay_us <= kMaxReorderDelayForQueueingUs) {
      ++queued_acks_;
    }
  }

  // Acknowledging the marked packet itself is not enough: with the mark at 40, packet 40 keeps the
  // phase and 41 ends it. The exit packet and time are kept so that OnAppLimited can join a phase
  // starting at the same moment.
  if (is_app_limited_ && (!end_of_app_limited_phase_.IsInitialized() || number > end_of_app_limited_phase_)) {
    is_app_limited_ = false;
    app_limited_exit_packet_ = last_sent_packet_;
    app_limited_exit_time_ = ack_time;
  }

  // A packet sent before any idle send or acknowledgement set a mark has no interval to measure.
  // The totals above have moved all the same.
  if (!state.last_acked_packet_sent_time.IsInitialized()) return BandwidthSample();

  Bandwidth send_rate = Bandwidth::Infinite();
  // Packets sent at the same instant have no send interval; the rate then stays infinite and the
  // acknowledgement rate decides alone.
  if (state.sent_time > state.last_acked_packet_sent_time) {
    send_rate = Rate(state.send_state.total_bytes_sent - state.total_bytes_sent_at_last_acked_packet,
                     state.sent_time - state.last_acked_packet_sent_time);
  }
  // Unsigned subtraction stays right when the total wraps: from 4294967000 to 904 is 1200 bytes.
  const uint32_t acked_since = total_bytes_acked_ - state.send_state.total_bytes_acked;
  Bandwidth ack_rate;
  if (state.last_acked_packet_ack_time < ack_time) {
    ack_rate = Rate(acked_since, ack_time - state.last_acked_packet_ack_time);
  } else {
    // Two acknowledgements at the same time: as if they were 2 ms apart.
    ack_rate = Bandwidth::FromBitsPerSecond(static_cast<int64_t>(acked_since) * 4000);
  }

  Bandwidth receive_rate;
  Bandwidth raw_receive_rate;
  Bandwidth interval_send_rate = Bandwidth::Infinite();
  BandwidthSample sample;
  // If the receive clock has not advanced, both receive rates stay zero: bandwidth falls back to
  // the acknowledgement side, while raw_bandwidth is left at zero.
  if (known_receive && state.last_receive_time.IsInitialized() && state.last_receive_time < receive_time) {
    // Covers the sending of the same stretch of data, so packets bunched together on the way
    // cannot report more than the rate they were sent at.
    const Delta send_interval = state.sent_time - state.last_received_packet_sent_time;
    if (send_interval > Delta::Zero()) {
      interval_send_rate =
          Rate(state.send_state.total_bytes_sent - state.total_bytes_sent_at_last_receive, send_interval);
    }
    // For example, 50000 bytes received over 40 ms give 10 Mbit/s.
    const Delta receive_interval = receive_time - state.last_receive_time;
    receive_rate = Rate(total_bytes_acked_ - state.total_bytes_acked_at_last_receive, receive_interval);
    raw_receive_rate = Rate(total_acked_without_random_loss_ - state.total_acked_without_random_loss, receive_interval);
    const uint32_t samples = receive_time_acks_ - state.receive_time_acks;
    const uint32_t queued = queued_acks_ - state.queued_acks;
    // The share must be strictly above 80%: of 10 samples 9 must be queued, of 6 samples 5. The
    // current delay is checked too, so a queue that has just drained gives no value.
    if (samples >= kMinQueueingSamples && static_cast<double>(queued) > 0.8 * samples && queueing_delay_ms_ &&
        *queueing_delay_ms_ >= kQueuedDelayMs) {
      sample.queueing_bandwidth = raw_receive_rate;
    }
  }
  // Runs even when the short receive interval was unusable. Since a long receive gap restarts the
  // interval above, a closed one spans no such pause, and the next begins exactly where it ends.
  if (known_receive && (receive_time - long_term_start_).ToMicroseconds() >= kLongTermIntervalUs) {
    sample.long_term_bandwidth =
        Rate(total_acked_without_random_loss_ - long_term_bytes_, receive_time - long_term_start_);
    long_term_start_ = receive_time;
    long_term_bytes_ = total_acked_without_random_loss_;
  }

  sample.bandwidth = std::min(receive_rate, interval_send_rate);
  // Zero marks a missing receive rate. raw_bandwidth has no such fallback, so there zero remains
  // visible to the user of the sample.
  if (sample.bandwidth.IsZero()) sample.bandwidth = std::min(send_rate, ack_rate);
  sample.raw_bandwidth = std::min(raw_receive_rate, interval_send_rate);
  // Includes any time the peer held the acknowledgement back.
  sample.rtt = ack_time - state.sent_time;
  sample.state_at_send = state.send_state;

  // The plotted acknowledgement rate is the smaller of send and acknowledgement rates, even when
  // the sample itself came from receive times.
  if (IsKvtPlotEnabled() && ShouldWriteKvtLine(logging::kInfo)) {
    WritePlotRecord(ack_time, std::min(send_rate, ack_rate), interval_send_rate);
  }
  return sample;
}

void BandwidthSampler::WritePlotRecord(time::Time ack_time, Bandwidth ack_rate, Bandwidth send_rate) const {
  // The object's address in the name keeps the plots of several samplers apart.
  CounterRecord record("sampler", ack_time, "sampler " + std::to_string(reinterpret_cast<uintptr_t>(this)),
                       CounterRecord::kLine, CounterRecord::kRaw);
  record.AddCounters("sampler", "",
                     {{"ack rate", static_cast<int>(ack_rate.ToKBitsPerSecond())},
                      {"send_rate", static_cast<int>(send_rate.ToKBitsPerSecond())},
                      {"is_app_limited", is_app_limited_},
                      {"total_bytes_sent", static_cast<int>(total_bytes_sent_)},
                      {"total_bytes_acked", static_cast<int>(total_bytes_acked_)},
                      {"total_acked_without_random_loss", static_cast<int>(total_acked_without_random_loss_)}});
  logging::SafeLogger line(__FILE__, __LINE__, logging::kInfo);
  line.stream() << "[KVT]";
  record.ToString(line.stream());
}

SendState BandwidthSampler::OnPacketLost(PacketNumber number) {
  ConnectionStateOnSentPacket* state = connection_state_map_.GetEntry(number);
  if (state == nullptr) return SendState();
  // The flag keeps a packet reported lost twice from being counted twice. The record stays, so a
  // late acknowledgement can still be matched.
  if (!state->lost) total_bytes_lost_ += state->size;
  state->lost = true;
  return state->send_state;
}

void BandwidthSampler::OnAppLimited(time::Time now) {
  // Moves forward even when the phase is already running, so repeated calls extend it to the
  // newest packet.
  end_of_app_limited_phase_ = last_sent_packet_;
  if (is_app_limited_) return;
  is_app_limited_ = true;
  // A phase that ended at this same moment is joined to the new one: its packets count as
  // app-limited too.
  if (last_sent_packet_.IsInitialized() && app_limited_exit_packet_.IsInitialized() &&
      !(last_sent_packet_ == app_limited_exit_packet_) && app_limited_exit_time_ >= now) {
    // If 50 was the last packet sent at the exit and 55 is now, 51 to 55 are marked: they were
    // sent while the flag was briefly off and would otherwise pass as full-rate samples.
    for (PacketNumber p = app_limited_exit_packet_ + 1; p <= last_sent_packet_; ++p) {
      ConnectionStateOnSentPacket* state = connection_state_map_.GetEntry(p);
      if (state != nullptr) state->send_state.is_app_limited = true;
      if (p == last_sent_packet_) break;
    }
  }
}

// An uninitialized number leaves the map as it is.
void BandwidthSampler::RemoveObsoletePackets(PacketNumber least_unacked) {
  if (least_unacked.IsInitialized()) connection_state_map_.RemoveUpTo(least_unacked);
}

// Call once per ACK event, after its acknowledgements: the bytes are the growth since the previous
// call. An event that acknowledged no new bytes returns 0 and leaves the tracker untouched.
uint32_t BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth_estimate, uint64_t round) {
  const uint32_t newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  return max_ack_height_tracker_.Update(bandwidth_estimate, round, last_acked_packet_ack_time_, newly_acked);
}

}  // namespace quaro::kvt
