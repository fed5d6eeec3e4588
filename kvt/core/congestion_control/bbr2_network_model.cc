/*
 * Turns acknowledgements and losses into the bandwidth, RTT and inflight estimates that BBRv2's
 * modes work from. OnCongestionEventStart feeds the sampler, fills the event and, at the end of a
 * round, adapts the lower bounds. OnCongestionEventFinish must come after it, because it resets
 * the per-round values those steps read and lets the sampler forget old packets.
 */
#include "kvt/core/congestion_control/bbr2_network_model.h"

#include <algorithm>
#include <cmath>

#include "kvt/core/congestion_control/bandwidth_arithmetic.h"

namespace quaro::kvt {

namespace {
// The lower bounds shrink to this share on each lossy round (the single-precision 0.7).
constexpr double kLowerBoundShrink = 0.699999988079071;
}  // namespace

// A round ends when a packet sent after the last mark is acknowledged. With the mark at 100,
// packet 100 returns false; 101 ends the round and, if 140 was sent last, moves the mark to 140.
bool RoundTripCounter::OnPacketsAcked(PacketNumber last_acked) {
  if (end_of_round_trip_.IsInitialized() && !(last_acked > end_of_round_trip_)) return false;
  ++round_trip_count_;
  end_of_round_trip_ = last_sent_packet_;
  return true;
}

void MinRttFilter::Update(time::Time::Delta sample, time::Time now) {
  // An equal or larger sample does not renew the timestamp, so the minimum keeps ageing until
  // MaybeExpireMinRtt replaces it.
  if (sample < min_rtt_ || !timestamp_.IsInitialized()) {
    min_rtt_ = sample;
    timestamp_ = now;
  }
}

SendState Bbr2CongestionEvent::SendStateOfLargestPacket() const {
  const bool acked_valid = last_acked_sample.state_at_send.is_valid;
  // The higher packet number wins: with 30 acknowledged and 33 lost, the state of 33 is returned.
  // Without a valid state on either side the result is invalid.
  if (last_lost_packet.IsInitialized() && (!acked_valid || last_acked_packet < last_lost_packet)) {
    return last_lost_send_state;
  }
  return last_acked_sample.state_at_send;
}

Bbr2NetworkModel::Bbr2NetworkModel(const Bbr2Params* params, Delta min_rtt, time::Time min_rtt_timestamp,
                                   float cwnd_gain, float pacing_gain, const UnackedPacketMapInterface* unacked)
    : params_(params),
      sampler_(unacked, params->max_ack_height_window),
      min_rtt_filter_(min_rtt, min_rtt_timestamp),
      cwnd_gain_(cwnd_gain),
      pacing_gain_(pacing_gain) {}

void Bbr2NetworkModel::OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number,
                                    uint32_t bytes, bool has_retransmittable_data) {
  round_trip_counter_.OnPacketSent(number);
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, has_retransmittable_data);
}

void Bbr2NetworkModel::OnCongestionEventStart(time::Time event_time,
                                              const SendAlgorithmInterface::AckedPacketVector& acked,
                                              const SendAlgorithmInterface::LostPacketVector& lost,
                                              Bbr2CongestionEvent* event) {
  const uint32_t acked_before = sampler_.total_bytes_acked();
  const uint32_t lost_before = sampler_.total_bytes_lost();
  event->event_time = event_time;
  // Only the last element is looked at, so the packets must be in ascending order for the round to
  // end on time.
  if (!acked.empty()) event->end_of_round_trip = round_trip_counter_.OnPacketsAcked(acked.back().packet_number);

  for (const SendAlgorithmInterface::CongestionPacket& packet : acked) {
    const time::Time receive_time =
        time::Time::FromMicroseconds(packet.receive_time.ToMicroseconds() / 1000 * 1000);
    const BandwidthSample sample =
        sampler_.OnPacketAcknowledged(event_time, receive_time, packet.packet_number, nullptr);
    // An invalid sample has zero totals, which would make acked_delta below the count of the whole
    // connection.
    if (!sample.state_at_send.is_valid) continue;
    event->last_sample_is_app_limited = sample.state_at_send.is_app_limited;
    if (!sample.rtt.IsZero()) event->sample_min_rtt = std::min(event->sample_min_rtt, sample.rtt);
    // An application-limited sample shows only what was offered, so it counts just when it beats
    // the maximum: at 10 Mbit/s, a limited 8 is ignored and a limited 12 is taken.
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > MaxBandwidth()) {
      event->sample_max_bandwidth = std::max(event->sample_max_bandwidth, sample.bandwidth);
    }
    bandwidth_latest_ = std::max(bandwidth_latest_, sample.bandwidth);
    // The bytes delivered between this packet's send and its acknowledgement.
    const uint32_t acked_delta = sampler_.total_bytes_acked() - sample.state_at_send.total_bytes_acked;
    inflight_latest_ = std::max(inflight_latest_, acked_delta);
    event->last_acked_packet = packet.packet_number;
    event->last_acked_sample = sample;
    event->bytes_acked_since_last_acked_sent = acked_delta;
  }

  min_rtt_filter_.Update(event->sample_min_rtt, event_time);
  if (!event->sample_max_bandwidth.IsZero()) {
    max_bandwidth_newer_ = std::max(max_bandwidth_newer_, event->sample_max_bandwidth);
  }

  for (const SendAlgorithmInterface::CongestionPacket& packet : lost) {
    const SendState state = sampler_.OnPacketLost(packet.packet_number);
    if (state.is_valid) {
      event->last_lost_packet = packet.packet_number;
      event->last_lost_send_state = state;
    }
  }

  event->bytes_in_flight =
      sampler_.total_bytes_sent() - sampler_.total_bytes_acked() - sampler_.total_bytes_lost();
  event->bytes_acked = sampler_.total_bytes_acked() - acked_before;
  event->bytes_lost = sampler_.total_bytes_lost() - lost_before;
  bytes_lost_in_round_ += event->bytes_lost;

  sampler_.OnAckEventEnd(BandwidthEstimate(), RoundTripCount());
  if (event->end_of_round_trip) AdaptLowerBounds(*event);
}

void Bbr2NetworkModel::AdaptLowerBounds(const Bbr2CongestionEvent& event) {
  if (!event.end_of_round_trip || event.is_probing_for_bandwidth || bytes_lost_in_round_ == 0) return;
  if (bandwidth_lo_.IsInfinite()) bandwidth_lo_ = MaxBandwidth();
  if (inflight_lo_ == kUnset) inflight_lo_ = event.prior_cwnd;
  // What the round delivered is the floor. From a maximum of 10 Mbit/s with 6 delivered, the bound
  // becomes 7; after another such round 0.7 of it is 4.9, so it stops at 6.
  bandwidth_lo_ = std::max(bandwidth_latest_, ScaleRounded(bandwidth_lo_, kLowerBoundShrink));
  // The cast drops the fraction: a window of 100000 shrinks to 69999.
  inflight_lo_ = std::max(inflight_latest_,
                          static_cast<uint32_t>(static_cast<double>(inflight_lo_) * kLowerBoundShrink));
}

void Bbr2NetworkModel::OnCongestionEventFinish(PacketNumber least_unacked, const Bbr2CongestionEvent& event) {
  if (event.end_of_round_trip) {
    if (event.last_acked_sample.state_at_send.is_valid) {
      // The next round's maxima start from this round's last sample, not from zero.
      bandwidth_latest_ = event.last_acked_sample.bandwidth;
      inflight_latest_ = event.bytes_acked_since_last_acked_sent;
    }
    bytes_lost_in_round_ = 0;
  }
  sampler_.RemoveObsoletePackets(least_unacked);
}

// Compares the round's losses with the flight when the largest packet was sent, not with the
// present one. At a threshold of 0.25 and 40000 bytes in flight, 10000 lost bytes pass and 10001
// are too many.
bool Bbr2NetworkModel::IsInflightTooHigh(const Bbr2CongestionEvent& event) const {
  const SendState state = event.SendStateOfLargestPacket();
  if (!state.is_valid) return false;
  const uint32_t inflight_at_send = state.total_bytes_sent - state.total_bytes_acked - state.total_bytes_lost;
  return inflight_at_send != 0 && bytes_lost_in_round_ != 0 &&
         bytes_lost_in_round_ > static_cast<uint32_t>(static_cast<double>(inflight_at_send) *
                                                      static_cast<double>(params_->loss_threshold));
}

uint32_t Bbr2NetworkModel::inflight_hi_with_headroom() const {
  const uint32_t headroom = static_cast<uint32_t>(static_cast<double>(inflight_hi_) *
                                                  static_cast<double>(params_->inflight_hi_headroom));
  return inflight_hi_ > headroom ? inflight_hi_ - headroom : 0;
}

bool Bbr2NetworkModel::IsCongestionWindowLimited(const Bbr2CongestionEvent& event) const {
  // Adding back what this event removed gives the flight before it; the 64-bit sum cannot wrap.
  return static_cast<uint64_t>(event.bytes_in_flight) + event.bytes_acked + event.bytes_lost >= event.prior_cwnd;
}

bool Bbr2NetworkModel::MaybeExpireMinRtt(const Bbr2CongestionEvent& event) {
  if (event.event_time < MinRttTimestamp() + params_->probe_rtt_period) return false;
  // Without an RTT sample the expired minimum stays, and a later event tries again.
  if (event.sample_min_rtt.IsInfinite()) return false;
  min_rtt_filter_.ForceUpdate(event.sample_min_rtt, event.event_time);
  return true;
}

void Bbr2NetworkModel::RestartRound() {
  bytes_lost_in_round_ = 0;
  round_trip_counter_.RestartRound();
}

void Bbr2NetworkModel::AdvanceMaxBandwidthFilter() {
  // A period without samples keeps the older maximum instead of replacing it with zero.
  if (max_bandwidth_newer_.IsZero()) return;
  max_bandwidth_older_ = max_bandwidth_newer_;
  max_bandwidth_newer_ = Bandwidth::Zero();
}

// For example, 10 Mbit/s over a minimum RTT of 40 ms is 50000 bytes.
uint32_t Bbr2NetworkModel::BDP(Bandwidth bandwidth) const {
  if (MinRtt().IsInfinite()) return 0;
  return SaturatedU32(BytesInDelta(bandwidth, MinRtt()));
}

}  // namespace quaro::kvt
