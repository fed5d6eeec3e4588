/*
 * Keeps one history slot for each packet number a path has used, from handing out a packet to
 * build until its record expires, and turns the outcomes into link statistics. GetNextDataPacket
 * opens the newest slot, OnPacketSent stamps it, MarkAsAcked or MarkAsLost settles it, and
 * EraseExpiredPackets drops it from the front and recycles its packet. Numbers map to slots by
 * their distance from first_packet_number_, so they must enter without gaps;
 * OnPacketNumberPassedOver fills in those that are skipped. CalculateLinkStats only reads the
 * slots, but carries summaries and smoothed values from one call to the next.
 */
#include "kvt/network/outgoing_packet_stream.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "kvt/base/percentiles.h"

namespace quaro::kvt {

using time::Time;
using Delta = OutgoingPacketStream::Delta;

namespace {

constexpr int32_t kMaxJitterValue = 65535;
constexpr uint32_t kMaxLossRun = 99;
// The window of the acknowledgement-jitter maximum.
constexpr Delta kAckJitterMaxWindow = Delta::FromSeconds(10);
// The smoothed acknowledgement jitter rises by at most this much (ms) per run.
constexpr double kMaxAckJitterRise = 10;
// How many summaries it takes before the percentiles switch to buckets.
constexpr int32_t kExactSampleLimit = static_cast<int32_t>(Percentiles::kMaxExactSamples);

int32_t Clamp32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

int32_t Ms(Delta delta) { return Clamp32(delta.ToMilliseconds()); }

}  // namespace

OutgoingPacketStream::OutgoingPacketStream(Time creation_time, uint16_t packet_capacity)
    : packet_capacity_(packet_capacity), creation_time_(creation_time), ack_jitter_max_(kAckJitterMaxWindow, 0, Time()) {}

std::unique_ptr<DataPacket> OutgoingPacketStream::NewPacket() {
  if (spare_packets_.empty()) return std::make_unique<DataPacket>(PacketNumber(0), packet_capacity_, nullptr);
  std::unique_ptr<DataPacket> packet = std::move(spare_packets_.back());
  spare_packets_.pop_back();
  // A recycled packet is rebuilt in place: its frames and header fields start empty again.
  std::destroy_at(packet.get());
  std::construct_at(packet.get(), PacketNumber(0), packet_capacity_, nullptr);
  return packet;
}

// Gives the slot index of a sent packet, or -1 for an uninitialized, expired or not yet sent
// number. With first_packet_number_ at 100 and five slots, the last still open, 103 gives 3, while
// 99 and 104 give -1.
int64_t OutgoingPacketStream::IndexOf(PacketNumber number) const {
  if (!number.IsInitialized() || !first_packet_number_.IsInitialized() || number < first_packet_number_) return -1;
  const uint32_t offset = number - first_packet_number_;
  if (offset >= history_.size() || !IsSent(history_[offset])) return -1;
  return offset;
}

const OutgoingPacketStream::PacketTransmissionInfo* OutgoingPacketStream::GetTransmissionInfo(
    PacketNumber number) const {
  const int64_t index = IndexOf(number);
  return index < 0 ? nullptr : &history_[static_cast<size_t>(index)];
}

OutgoingPacketStream::PacketTransmissionInfo* OutgoingPacketStream::GetMutableTransmissionInfo(PacketNumber number) {
  const int64_t index = IndexOf(number);
  return index < 0 ? nullptr : &history_[static_cast<size_t>(index)];
}

DataPacket* OutgoingPacketStream::GetNextDataPacket() {
  // A packet handed out but never sent keeps no number: its slot is handed out again, so that
  // slots and packet numbers stay in step.
  if (!history_.empty() && !IsSent(history_.back())) {
    PacketTransmissionInfo& newest = history_.back();
    // The packet goes to the end of the spare list and NewPacket takes it straight back, so the
    // caller gets the same object rebuilt, and frames added since the previous call are gone.
    spare_packets_.push_back(std::move(newest.packet));
    newest.packet = NewPacket();
    return newest.packet.get();
  }
  PacketTransmissionInfo& slot = history_.emplace_back();
  slot.packet = NewPacket();
  return slot.packet.get();
}

void OutgoingPacketStream::OnPacketNumberPassedOver(PacketNumber number, Time now) {
  // The number takes a slot of its own, so that slots and numbers stay in step; the packet under
  // construction, when one was handed out, moves on to the next slot.
  std::unique_ptr<DataPacket> open;
  if (!history_.empty() && !IsSent(history_.back())) {
    open = std::move(history_.back().packet);
    history_.pop_back();
  }
  PacketTransmissionInfo& skipped = history_.emplace_back();
  skipped.packet = NewPacket();
  skipped.packet->set_pkt_no(number);
  // Lets the slot expire by age like a sent one. Its state is left as created, and neither the
  // bytes nor the packets in flight are raised.
  skipped.sent_time = now;
  if (!first_packet_number_.IsInitialized()) first_packet_number_ = number;
  // Moving the unique_ptr keeps the packet at its address, so the pointer given out by
  // GetNextDataPacket stays valid and OnPacketSent still recognizes the packet.
  if (open != nullptr) history_.emplace_back().packet = std::move(open);
}

void OutgoingPacketStream::OnPacketSent(const DataPacket& packet, Time now, uint32_t cumulative_sent_bytes) {
  const PacketNumber number = packet.pkt_no();
  last_sent_time_ = now;
  last_sent_packet_number_ = number;
  if (!first_packet_number_.IsInitialized()) first_packet_number_ = number;
  const bool retransmittable = packet.IsRetransmittable();
  if (retransmittable) {
    if (packets_in_flight_ == 0) {
      least_unacked_ = number;
      reinjection_start_ = number;
      least_unacked_sent_time_ = now;
    }
    bytes_in_flight_ += packet.size();
    ++packets_in_flight_;
    last_retransmittable_sent_time_ = now;
  }
  if (history_.empty() || history_.back().packet.get() != &packet) return;
  PacketTransmissionInfo& slot = history_.back();
  slot.sent_time = now;
  slot.cumulative_sent_bytes = cumulative_sent_bytes;
  if (retransmittable) slot.state = PacketTransmissionInfo::kInFlight;
}

// Returns the slot when the acknowledgement brings news, and null when the number is unknown, not
// tracked or already settled. A packet in flight becomes acknowledged; one declared lost stays
// kLost and gets second_chance, which CalculateLinkStats counts as a spurious loss.
OutgoingPacketStream::PacketTransmissionInfo* OutgoingPacketStream::MarkAsAcked(PacketNumber number, Time ack_time,
                                                                                Delta ack_delay,
                                                                                Delta receive_time) {
  ++acknowledgement_lookups_;
  const int64_t index = IndexOf(number);
  if (index < 0) return nullptr;
  largest_acked_.UpdateMax(number);
  PacketTransmissionInfo& info = history_[static_cast<size_t>(index)];
  if (info.state == PacketTransmissionInfo::kAcked || info.state == PacketTransmissionInfo::kNotTracked ||
      (info.state == PacketTransmissionInfo::kLost && info.second_chance)) {
    return nullptr;
  }
  // A negative sample means not measured yet. Sent at 1000 ms and acknowledged at 1080 ms with an
  // ack_delay of 20 ms, a packet gets a round trip of 60 ms, while its fate_delay below is the
  // full 80 ms.
  if (ack_delay >= Delta::Zero() && info.round_trip_sample < Delta::Zero()) {
    info.round_trip_sample = ack_time - ack_delay - info.sent_time;
  }
  if (info.peer_receive_time < Delta::Zero()) info.peer_receive_time = receive_time;
  info.fate_delay = ack_time - info.sent_time;
  if (info.state == PacketTransmissionInfo::kInFlight) {
    info.state = PacketTransmissionInfo::kAcked;
    bytes_in_flight_ -= std::min<uint32_t>(bytes_in_flight_, info.bytes());
    --packets_in_flight_;
  } else {
    // MarkAsLost already took this packet out of the in-flight totals, so they must not be reduced
    // again.
    info.second_chance = true;
  }
  return &info;
}

OutgoingPacketStream::PacketTransmissionInfo* OutgoingPacketStream::MarkAsLost(PacketNumber number, Time now) {
  if (!last_sent_packet_number_.IsInitialized()) return nullptr;
  const int64_t index = IndexOf(number);
  if (index < 0) return nullptr;
  largest_acked_.UpdateMax(number);
  PacketTransmissionInfo& info = history_[static_cast<size_t>(index)];
  if (info.state != PacketTransmissionInfo::kInFlight) return nullptr;
  info.state = PacketTransmissionInfo::kLost;
  // Holds the time it took to detect the loss; a late acknowledgement overwrites it with the
  // acknowledgement's own delay.
  info.fate_delay = now - info.sent_time;
  bytes_in_flight_ -= std::min<uint32_t>(bytes_in_flight_, info.bytes());
  --packets_in_flight_;
  return &info;
}

void OutgoingPacketStream::EraseExpiredPackets(Time now, Delta age) {
  // Slots leave strictly from the oldest end, up to the first young or unsent one, because
  // removing one from the middle would shift the numbers of those behind it.
  while (!history_.empty() && IsSent(history_.front()) && now - history_.front().sent_time >= age) {
    PacketTransmissionInfo& oldest = history_.front();
    if (oldest.state == PacketTransmissionInfo::kInFlight) {
      // Normally declared lost long before; a slot that leaves still in flight would otherwise
      // stay counted in bytes in flight for the life of the path.
      bytes_in_flight_ -= std::min<uint32_t>(bytes_in_flight_, oldest.bytes());
      --packets_in_flight_;
    }
    spare_packets_.push_back(std::move(oldest.packet));
    history_.pop_front();
    ++first_packet_number_;
  }
  // Without a sent slot there is no base for the numbering; the next number sent or passed over
  // sets it again.
  if (history_.empty() || !IsSent(history_.front())) first_packet_number_ = PacketNumber();
  AdjustStartInflightIndex();
}

// Moves least_unacked_ to the oldest packet still in flight, and reinjection_start_ from there
// past packets that already carry a reinjection mark. If 10 is acknowledged, 11 is in flight and
// marked and 12 is unmarked, the results are 11 and 12. With nothing left in flight both are
// cleared.
void OutgoingPacketStream::AdjustStartInflightIndex() {
  if (!first_packet_number_.IsInitialized()) {
    least_unacked_ = PacketNumber();
    reinjection_start_ = PacketNumber();
    least_unacked_sent_time_ = Time();
    return;
  }
  if (!least_unacked_.IsInitialized()) return;
  if (first_packet_number_ > least_unacked_) least_unacked_ = first_packet_number_;
  int64_t index = IndexOf(least_unacked_);
  while (index >= 0 && history_[static_cast<size_t>(index)].state != PacketTransmissionInfo::kInFlight) {
    ++least_unacked_;
    index = IndexOf(least_unacked_);
  }
  reinjection_start_ = least_unacked_;
  int64_t reinjection = index;
  while (reinjection >= 0 && history_[static_cast<size_t>(reinjection)].packet->reinjection_mark() != 0) {
    ++reinjection_start_;
    reinjection = IndexOf(reinjection_start_);
  }
  if (index >= 0) {
    least_unacked_sent_time_ = history_[static_cast<size_t>(index)].sent_time;
  } else {
    least_unacked_ = PacketNumber();
    reinjection_start_ = PacketNumber();
    least_unacked_sent_time_ = Time();
  }
}

bool OutgoingPacketStream::HasInFlightPayload() const {
  if (bytes_in_flight_ == 0) return false;
  for (int64_t index = IndexOf(least_unacked_); index >= 0 && static_cast<size_t>(index) < history_.size(); ++index) {
    const PacketTransmissionInfo& info = history_[static_cast<size_t>(index)];
    if (info.packet == nullptr) continue;
    for (const StreamFrame& frame : info.packet->stream_frames()) {
      if (frame.stream_id() != StreamFrame::kPaddingStreamId) return true;
    }
  }
  return false;
}

Time OutgoingPacketStream::oldest_sent_time() const {
  if (history_.empty() || !IsSent(history_.front())) return Time();
  return history_.front().sent_time;
}

// Reports the minimum as it is, and the mean, maximum and percentiles as distances above it,
// capped at 65535: a minimum of 40 and a 95th percentile of 70 give 40 and 30. Code that needs an
// absolute value adds the minimum back.
Optional<OutgoingPacketStream::GroupSummary> OutgoingPacketStream::ComputeJitter(Percentiles& set) {
  if (set.count() == 0) return {};
  const Percentiles::QuantileSummary q = set.StructuredQuantile();
  // Samples span the whole 32-bit range (receive times come from the peer): the spread is taken
  // in 64 bits.
  auto above = [&q](int32_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{value} - q.min, 0, kMaxJitterValue));
  };
  return GroupSummary{q.min, above(q.mean), above(q.max), above(q.p95), above(q.p90), above(q.p80), q.count};
}

// Walks the history from the newest packet back, sorts the delays of settled packets into groups,
// then writes the summaries to out. Smoothed fields that blend in an old value read it from out,
// so a caller must pass the same record each time for them to build up.
bool OutgoingPacketStream::CalculateLinkStats(Time now, Delta max_age, ConnectionStats* out, Delta min_age,
                                              uint32_t min_packets) {
  // Each delay group's percentiles, sized from its previous summary: buckets around the earlier
  // spread once the samples no longer fit the exact mode.
  std::array<std::unique_ptr<Percentiles>, kGroupCount> sets;
  for (int group = 0; group < kGroupCount; ++group) {
    const Optional<GroupSummary>& previous = previous_summary_[group];
    int32_t upper = 100;
    int32_t lower = 0;
    uint32_t width = 5;
    const uint32_t expected = previous ? static_cast<uint32_t>(previous->count) : 0;
    if (previous && previous->count > kExactSampleLimit) {
      // In 64 bits: a minimum at either end of the 32-bit range would overflow; bounds beyond it
      // are clamped, the width comes from the unclamped ones.
      const int64_t wide_upper = int64_t{previous->min} + previous->p95;
      const int64_t alternative = int64_t{previous->min} + previous->p80 / 2;
      int64_t wide_lower = wide_upper - 100;
      if (wide_lower > alternative) {
        wide_lower = alternative;
        // Rounds up so that 20 buckets cover the spread. With a previous minimum of 50, p95 of 200
        // and p80 of 60, the bounds are 250 and 80, and (250 - 80 - 1) / 20 + 1 gives a width of
        // 9.
        width = static_cast<uint32_t>((wide_upper - wide_lower - 1) / 20 + 1);
      }
      upper = Clamp32(wide_upper);
      lower = Clamp32(wide_lower);
    }
    sets[group] = std::make_unique<Percentiles>(upper, lower, std::max<uint32_t>(width, 1), expected);
  }

  uint32_t processed = 0;
  uint32_t lost = 0;
  uint32_t spurious = 0;
  uint32_t above_mtu = 0;
  uint32_t run = 0;
  uint32_t longest_run = 0;
  std::array<uint32_t, kMaxLossRun + 1> runs{};
  Optional<Delta> min_rtt;
  Delta span = max_age;
  for (size_t i = history_.size(); i-- > 0;) {
    const PacketTransmissionInfo& info = history_[i];
    if (!IsSent(info)) continue;
    const Delta age = now - info.sent_time;
    // Reaching max_age ends the walk at once, whereas min_age ends it only when min_packets have
    // been processed, so a quiet path looks further back for samples.
    if (age >= max_age || (processed >= min_packets && age >= min_age)) {
      span = age;
      break;
    }
    // These have no outcome to count. They do not end a run either, so losses on both sides of one
    // form a single run.
    if (info.state == PacketTransmissionInfo::kInFlight || info.state == PacketTransmissionInfo::kNotTracked) continue;
    if (info.state == PacketTransmissionInfo::kLost) {
      // Such a packet still counts as lost and extends the run, but its fate_delay is now that of
      // the acknowledgement and belongs with the acknowledgement delays.
      if (info.second_chance) {
        ++spurious;
        sets[kAck]->AddValue(Ms(info.fate_delay));
      } else {
        sets[kLossDetection]->AddValue(Ms(info.fate_delay));
      }
      ++lost;
      run = std::min(run + 1, kMaxLossRun);
      if (info.bytes() > packet_capacity_) ++above_mtu;
    } else {
      if (run > 0) {
        ++runs[run];
        longest_run = std::max(longest_run, run);
        run = 0;
      }
      sets[kAck]->AddValue(Ms(info.fate_delay));
    }
    const bool receive_known = info.peer_receive_time >= Delta::Zero();
    // The peer's times may be offset from the local ones; a constant offset cancels when
    // ComputeJitter subtracts the minimum. Sent 500 ms after creation with a peer receive time of
    // 530 ms, a packet gives 30 up; with a round trip of 80 ms it gives 50 down, and the two add
    // up to the round trip.
    if (receive_known) sets[kUplink]->AddValue(Ms(info.peer_receive_time + (creation_time_ - info.sent_time)));
    ++processed;
    if (info.round_trip_sample >= Delta::Zero()) {
      if (!min_rtt || info.round_trip_sample < *min_rtt) min_rtt = info.round_trip_sample;
      sets[kRoundTrip]->AddValue(Ms(info.round_trip_sample));
      if (receive_known) {
        sets[kDownlink]->AddValue(
            Ms((info.sent_time - creation_time_) + info.round_trip_sample - info.peer_receive_time));
      }
    }
  }
  if (run > 0) {
    ++runs[run];
    longest_run = std::max(longest_run, run);
  }

  std::array<Optional<GroupSummary>, kGroupCount> summary;
  for (int group = 0; group < kGroupCount; ++group) summary[group] = ComputeJitter(*sets[group]);
  previous_summary_ = summary;

  auto write_group = [](ConnectionStats::JitterStats* stats, const Optional<GroupSummary>& group) {
    if (!group) {
      stats->p100.reset();
      stats->p95.reset();
      stats->p90.reset();
      stats->p80.reset();
      stats->count.reset();
      return;
    }
    stats->p100 = group->max;
    stats->p95 = group->p95;
    stats->p90 = group->p90;
    stats->p80 = group->p80;
    stats->count = group->count;
  };

  // Round trip: the spread above the current minimum, and the average above the first minimum.
  write_group(&out->rtt_jitter, summary[kRoundTrip]);
  if (summary[kRoundTrip]) {
    // Fixed by the first summary and not moved here afterwards: with a base of 40, a current
    // minimum of 45 and a mean 12 above it, the average becomes 17.
    if (!base_rtt_ms_) base_rtt_ms_ = summary[kRoundTrip]->min;
    out->rtt_jitter.smoothed =
        Clamp32(int64_t{summary[kRoundTrip]->min} + summary[kRoundTrip]->mean - *base_rtt_ms_);
  } else {
    out->rtt_jitter.smoothed.reset();
  }
  write_group(&out->uplink_jitter, summary[kUplink]);
  if (summary[kUplink]) {
    const double fresh = summary[kUplink]->p95;
    const Optional<int32_t>& old = out->uplink_jitter.smoothed;
    double smoothed = fresh;
    // Rises faster than it falls: from 20, a fresh 40 gives 26 and a fresh 0 gives 17. Without new
    // samples the earlier value stays.
    if (old) smoothed = fresh > *old ? 0.3 * fresh + 0.7 * *old : 0.15 * fresh + 0.85 * *old;
    out->uplink_jitter.smoothed = static_cast<int32_t>(std::lround(smoothed));
  }
  write_group(&out->downlink_jitter, summary[kDownlink]);
  write_group(&out->loss_detection_jitter, summary[kLossDetection]);
  if (summary[kLossDetection]) {
    // The loss-detection average is the one value of the record kept in microseconds.
    const int64_t average_ms = int64_t{summary[kLossDetection]->min} + summary[kLossDetection]->mean;
    out->loss_detection_jitter.smoothed = static_cast<int32_t>(std::min<int64_t>(average_ms * 1000, INT32_MAX));
  } else {
    out->loss_detection_jitter.smoothed.reset();
  }

  // Acknowledgement jitter: how much later than the round trip acknowledgements come, on top of
  // the downlink's own jitter.
  const int32_t ack_p95 = summary[kAck] ? summary[kAck]->p95 : 0;
  const int32_t rtt_p95 = summary[kRoundTrip] ? summary[kRoundTrip]->p95 : 0;
  // Both values are spreads above their own minimum: 50 against 30 adds 20, and an acknowledgement
  // spread below the round trip's adds nothing.
  ack_jitter_addition_ = std::max(0, ack_p95 - rtt_p95);
  out->ack_jitter.addition = ack_jitter_addition_;
  out->ack_jitter.count = summary[kAck] ? Optional<int32_t>(summary[kAck]->count) : Optional<int32_t>();
  out->ack_jitter.p80 = summary[kAck] ? Optional<int32_t>(summary[kAck]->p80) : Optional<int32_t>();
  // The group's own spread, replaced by the jitter below when the round trip and the downlink
  // have summaries too.
  out->ack_jitter.p95 = summary[kAck] ? Optional<int32_t>(summary[kAck]->p95) : Optional<int32_t>();
  if (summary[kRoundTrip] && summary[kAck] && summary[kDownlink]) {
    const int32_t jitter = ack_jitter_addition_ + summary[kDownlink]->p95;
    out->ack_jitter.p95 = jitter;
    ack_jitter_max_.Update(jitter, now);
    out->ack_jitter.max = ack_jitter_max_.GetBest();
    const Optional<int32_t>& old = out->ack_jitter.smoothed;
    double smoothed = jitter;
    if (old) {
      // From 20, a jitter of 40 gives 26; one of 120 gives 30, since 0.3 of the gap would be 30
      // and the cap holds it to 10. A jitter of 10 gives 18.
      smoothed = jitter > *old ? *old + std::min(0.3 * (jitter - *old), kMaxAckJitterRise) : 0.2 * jitter + 0.8 * *old;
    }
    out->ack_jitter.smoothed = static_cast<int32_t>(std::lround(smoothed));
  }

  // Losses and their runs; the most frequent run length wins ties by being the shorter.
  uint32_t frequent_length = 0;
  uint32_t frequent_count = 0;
  for (uint32_t length = 1; length <= kMaxLossRun; ++length) {
    if (runs[length] > frequent_count) {
      frequent_count = runs[length];
      frequent_length = length;
    }
  }
  out->stats_interval = span;
  out->packet_count = processed;
  out->loss_count = lost;
  out->spurious_loss_count = spurious;
  out->above_mtu_loss_count = above_mtu;
  out->most_often_burst_count = static_cast<int32_t>(frequent_length);
  most_frequent_loss_run_count_ = frequent_count;
  if (processed > 0) {
    const float ratio = static_cast<float>(lost) / static_cast<float>(processed);
    out->loss_ratio = ratio;
    out->burst_loss_ratio = static_cast<float>(longest_run) / static_cast<float>(processed);
    const float old = out->smoothed_loss_ratio;
    // From 0.10, a ratio of 0.20 gives 0.12 and one of 0.02 gives 0.09: a rise weighs one fifth, a
    // fall one eighth.
    out->smoothed_loss_ratio = ratio > old ? 0.2f * ratio + 0.8f * old : (ratio + 7 * old) / 8;
  }
  if (min_rtt) out->delay_value_ms = Ms(*min_rtt);
  out->link_stats_time = now;
  return true;
}

std::ostream& operator<<(std::ostream& os, const OutgoingPacketStream& stream) {
  os << "least unacked: " << stream.least_unacked_ << ", largest acked: " << stream.largest_acked_
     << ", bytes in flight: " << stream.bytes_in_flight_ << ", packets in flight: " << stream.packets_in_flight_
     << ", packets:";
  for (int64_t index = stream.IndexOf(stream.least_unacked_);
       index >= 0 && static_cast<size_t>(index) < stream.history_.size(); ++index) {
    const OutgoingPacketStream::PacketTransmissionInfo& info = stream.history_[static_cast<size_t>(index)];
    os << " " << (stream.first_packet_number_ + static_cast<uint32_t>(index)) << ":" << int{info.state};
  }
  return os;
}

}  // namespace quaro::kvt
