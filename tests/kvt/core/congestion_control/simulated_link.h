// A bottleneck link driven by a virtual clock for sender tests: a bulk sender (optionally behind a
// pacer) pushes packets into a drop-tail queue served at a fixed rate, each packet reaches the peer
// after a one-way delay, and its acknowledgement comes back after the same delay. Drops are
// declared lost when a later packet is acknowledged. Like the path's delay detector, the link
// publishes the queueing delay of the last acknowledged packet in the connection statistics. It
// measures delivered bytes, the largest queueing delay and the losses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>

#include "kvt/base/bandwidth.h"
#include "kvt/base/connection_stats.h"
#include "kvt/core/congestion_control/pacing_sender.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "kvt/core/congestion_control/unacked_packet_map_interface.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt::test {

// The in-flight packets of the simulated path, as the senders see them.
class SimulatedUnackedPacketMap : public UnackedPacketMapInterface {
 public:
  uint32_t bytes_in_flight() const override { return bytes_in_flight_; }
  PacketNumber GetLeastUnacked() const override {
    return in_flight_.empty() ? PacketNumber() : PacketNumber(in_flight_.begin()->first);
  }
  PacketNumber GetLeastValidPacketNumber() const override { return GetLeastUnacked(); }
  PacketNumber largest_acked() const override { return largest_acked_; }

  void Add(uint32_t number, uint32_t bytes) {
    in_flight_[number] = bytes;
    bytes_in_flight_ += bytes;
  }
  // Takes |number| out of flight; returns its bytes (0 when it was not in flight).
  uint32_t Remove(uint32_t number) {
    const auto it = in_flight_.find(number);
    if (it == in_flight_.end()) return 0;
    const uint32_t bytes = it->second;
    bytes_in_flight_ -= bytes;
    in_flight_.erase(it);
    largest_acked_.UpdateMax(PacketNumber(number));
    return bytes;
  }

 private:
  std::map<uint32_t, uint32_t> in_flight_;
  uint32_t bytes_in_flight_ = 0;
  PacketNumber largest_acked_;
};

class SimulatedLink {
 public:
  using Delta = time::Time::Delta;
  using Time = time::Time;

  struct Params {
    Bandwidth rate = Bandwidth::FromBitsPerSecond(10000000);
    Delta one_way_delay = Delta::FromMilliseconds(20);
    uint32_t buffer_bytes = 100000;
    uint32_t packet_bytes = 1200;
  };

  // Drives |sender| (and |pacer| when not null, already holding the sender) over the link of
  // |params|, feeding |rtt| and reporting peer receive times relative to |stats|'s reference time.
  SimulatedLink(const Params& params, RttStats* rtt, ConnectionStats* stats, Time start)
      : params_(params), rtt_(rtt), stats_(stats), now_(start) {
    rtt_->set_recent_min_rtt_window(Delta::FromSeconds(10));
    rtt_->set_half_window(Delta::FromSeconds(5));
    rtt_->set_quarter_window(Delta::FromMilliseconds(2500));
  }

  void set_sender(SendAlgorithmInterface* sender, PacingSender* pacer) {
    sender_ = sender;
    pacer_ = pacer;
  }
  // Changes the bottleneck rate from now on.
  void set_rate(Bandwidth rate) { params_.rate = rate; }
  // Drops the next packet that enters the queue (a random loss).
  void DropNextPacket() { drop_next_ = true; }

  // Runs the bulk transfer for |duration| of virtual time.
  void Run(Delta duration) {
    const Time end = now_ + duration;
    while (now_ < end) {
      const Time next_ack = acks_.empty() ? Time::Infinite() : acks_.front().ack_time;
      if (next_ack <= now_) {
        ProcessAcks();
        continue;
      }
      if (next_send_ <= now_) {
        TrySend();
        continue;
      }
      now_ = std::min({next_ack, next_send_, end});
    }
  }

  Time now() const { return now_; }
  const SimulatedUnackedPacketMap& unacked() const { return unacked_; }
  uint64_t delivered_bytes() const { return delivered_bytes_; }
  uint64_t lost_packets() const { return lost_packets_; }
  // The largest time a packet waited in the bottleneck queue since the last ResetMeasurements.
  Delta max_queueing_delay() const { return max_queueing_delay_; }
  // Starts a new measurement interval: delivered bytes, losses and the queueing maximum restart.
  void ResetMeasurements() {
    delivered_bytes_ = 0;
    lost_packets_ = 0;
    max_queueing_delay_ = Delta::Zero();
  }

 private:
  struct InFlight {
    uint32_t number;
    uint32_t bytes;
    Time sent_time;
    Delta queueing_delay;
    Time receive_time;
    Time ack_time;
    bool dropped;
  };

  void TrySend() {
    const uint32_t in_flight = unacked_.bytes_in_flight();
    const Delta wait = pacer_ != nullptr ? pacer_->TimeUntilSend(now_, in_flight, true)
                                         : sender_->TimeUntilSend(now_, in_flight, true);
    if (!wait.IsZero()) {
      // A full window waits for the next acknowledgement.
      next_send_ = wait.IsInfinite() ? Time::Infinite() : now_ + wait;
      return;
    }
    const uint32_t number = next_number_++;
    const uint32_t bytes = params_.packet_bytes;
    sender_->OnPacketSent(now_, in_flight, PacketNumber(number), bytes, true);
    if (pacer_ != nullptr) pacer_->OnPacketSent(now_, in_flight, bytes, true);
    unacked_.Add(number, bytes);

    InFlight packet{number, bytes, now_, Delta(), Time(), Time(), false};
    const Time start_service = std::max(queue_free_time_, now_);
    const uint64_t queued_bytes = BytesInDeltaOf(start_service - now_);
    if (drop_next_ || queued_bytes + bytes > params_.buffer_bytes) {
      drop_next_ = false;
      packet.dropped = true;
      dropped_.push_back(number);
    } else {
      queue_free_time_ = start_service + Delta::FromMicroseconds(static_cast<int64_t>(bytes) * 8 * 1000000 /
                                                                 params_.rate.ToBitsPerSecond());
      packet.queueing_delay = start_service - now_;
      max_queueing_delay_ = std::max(max_queueing_delay_, packet.queueing_delay);
      packet.receive_time = queue_free_time_ + params_.one_way_delay;
      packet.ack_time = packet.receive_time + params_.one_way_delay;
      acks_.push_back(packet);
    }
    next_send_ = now_;
  }

  uint64_t BytesInDeltaOf(Delta delta) const {
    return static_cast<uint64_t>(params_.rate.ToBitsPerSecond() / 8) * delta.ToMicroseconds() / 1000000;
  }

  void ProcessAcks() {
    SendAlgorithmInterface::AckedPacketVector acked;
    SendAlgorithmInterface::LostPacketVector lost;
    const uint32_t prior_in_flight = unacked_.bytes_in_flight();
    bool rtt_updated = false;
    while (!acks_.empty() && acks_.front().ack_time <= now_) {
      const InFlight packet = acks_.front();
      acks_.pop_front();
      unacked_.Remove(packet.number);
      delivered_bytes_ += packet.bytes;
      stats_->loss_accumulated_delay_ms = static_cast<uint32_t>(packet.queueing_delay.ToMilliseconds());
      rtt_updated |= rtt_->UpdateRtt(now_ - packet.sent_time, Delta::Zero(), now_);
      SendAlgorithmInterface::CongestionPacket entry;
      entry.packet_number = PacketNumber(packet.number);
      entry.bytes = packet.bytes;
      entry.receive_time = packet.receive_time - stats_->reference_time;
      entry.rtt = now_ - packet.sent_time;
      acked.push_back(entry);
      // Every drop sent before this packet is now declared lost.
      while (!dropped_.empty() && dropped_.front() < packet.number) {
        SendAlgorithmInterface::CongestionPacket loss;
        loss.packet_number = PacketNumber(dropped_.front());
        loss.bytes = unacked_.Remove(dropped_.front());
        lost.push_back(loss);
        ++lost_packets_;
        dropped_.pop_front();
      }
    }
    acked.ack_delay = Delta::Zero();
    sender_->OnCongestionEvent(rtt_updated, prior_in_flight, now_, acked, lost);
    next_send_ = std::min(next_send_, now_);
  }

  Params params_;
  RttStats* rtt_;
  ConnectionStats* stats_;
  SendAlgorithmInterface* sender_ = nullptr;
  PacingSender* pacer_ = nullptr;
  SimulatedUnackedPacketMap unacked_;
  Time now_;
  Time next_send_;
  Time queue_free_time_;
  uint32_t next_number_ = 1;
  bool drop_next_ = false;
  std::deque<InFlight> acks_;
  std::deque<uint32_t> dropped_;
  uint64_t delivered_bytes_ = 0;
  uint64_t lost_packets_ = 0;
  Delta max_queueing_delay_;
};

// A link of |bps| bits per second with a one-way delay of |one_way_ms| and a queue of
// |buffer_bytes|.
inline SimulatedLink::Params Link(int64_t bps, int64_t one_way_ms, uint32_t buffer_bytes) {
  SimulatedLink::Params params;
  params.rate = Bandwidth::FromBitsPerSecond(bps);
  params.one_way_delay = time::Time::Delta::FromMilliseconds(one_way_ms);
  params.buffer_bytes = buffer_bytes;
  return params;
}

}  // namespace quaro::kvt::test
