/*
 * Turns a set of received packet numbers and their arrival times into an ACK frame and back.
 * Initialize() takes one of two paths: a set that spans fewer than 255 numbers and needs no
 * cutting is written at once into pre_serialized_, while another set becomes ranges_, which
 * WriteRegular() turns into bytes on demand. Both paths use the same layout and get their time
 * pairs from CollectTimePairs(), and SerializeFrom() rebuilds the sets from that layout. On the
 * range path packets_ is trimmed to what the ranges cover, so the times and the delay are settled
 * only after the ranges.
 */
#include "kvt/protocol/ack_frame.h"

#include <algorithm>
#include <utility>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/protocol/frame_header.h"
#include "kvt/protocol/frame_util.h"

namespace quaro::kvt {

namespace {

using Delta = AckFrame::Delta;

// A range pair and the exclusive top packet number of the packets it covers.
struct PlacedPair {
  AckRange pair;
  PacketNumber top;
};

// Appends the pairs of one interval of |length| packets below |top|, |gap| packets below the
// next newer interval, newest first: (255, 0) pairs for a long gap, then pieces of at most 255.
void AppendIntervalPairs(uint32_t gap, uint32_t length, PacketNumber top, std::vector<PlacedPair>* out) {
  // A gap of 600 and a length of 600 give (255, 0), (255, 0), (90, 255), (0, 255), (0, 90). Both
  // loops stop at 255 itself, so a length of 510 ends in a full piece and not in an empty one.
  while (gap > 255) {
    out->push_back({{255, 0}, top + gap});
    gap -= 255;
  }
  while (length > 255) {
    out->push_back({{static_cast<uint8_t>(gap), 255}, top});
    top = top - 255;
    length -= 255;
    // The next piece touches this one, so the gap is spent on the first piece alone.
    gap = 0;
  }
  out->push_back({{static_cast<uint8_t>(gap), static_cast<uint8_t>(length)}, top});
}

uint8_t AckDelayMs(Delta delay) {
  const int64_t us = delay.ToMicroseconds();
  // The field has seven bits and 127 means none, so the longest delay sent is 126,999 µs, as 126.
  return (us < 0 || us >= 127000) ? AckFrame::kNoAckDelayMs : static_cast<uint8_t>(us / 1000);
}

// The time byte of a packet that arrived |difference_ms| before the largest; -128 when it does not fit.
int8_t TimeDeltaByte(int64_t difference_ms, PacketNumber packet_number) {
  // A real difference of -128 is refused too, because that byte value marks an invalid time.
  if (difference_ms >= 128 || difference_ms <= -128) {
    KVT_LOG_LIMITED(1) << "drop ts due to delta time from largest " << "too large, pkt no: " << packet_number
                       << ", delta ms: " << difference_ms;
    return AckFrame::kInvalidTimeDelta;
  }
  return static_cast<int8_t>(difference_ms);
}

// The receive-time pairs of |times| below the newest timed packet, newest first, at most |limit|:
// (distance below |largest|, ms before the largest's time). |early| takes both times in whole ms.
std::vector<RecvPktTime> CollectTimePairs(PacketNumber largest, Delta largest_time,
                                         const AckFrame::ReceivedPacketTimes& times, size_t limit,
                                         bool early) {
  std::vector<RecvPktTime> pairs;
  if (times.IsEmpty() || limit == 0) return pairs;
  const PacketNumber first = times.first_packet();
  PacketNumber number = times.last_present_packet();
  // Stepping down before the first read leaves out the newest timed packet; when that is the
  // largest, its time travels in a field of its own. |limit| counts the pairs kept, not the
  // entries visited.
  while (number != first && pairs.size() < limit) {
    --number;
    const Delta* entry = times.GetEntry(number);
    // Numbers above |largest| must go before the subtraction, whose result is unsigned.
    if (entry == nullptr || entry->ToMicroseconds() < 0 || number > largest) continue;
    const uint32_t distance = largest - number;
    if (distance == 0 || distance > 255) continue;
    // One form converts to whole ms and then subtracts, the other subtracts first, so the results
    // can differ by 1 ms.
    const int64_t difference_ms = early ? largest_time.ToMilliseconds() - entry->ToMilliseconds()
                                        : (largest_time - *entry).ToMilliseconds();
    pairs.push_back({static_cast<uint8_t>(distance), TimeDeltaByte(difference_ms, number)});
  }
  return pairs;
}

bool WriteTimePairs(DataWriter* writer, const std::vector<RecvPktTime>& pairs) {
  // Without pairs not even the count byte is written: the flag in the header word is then clear,
  // and SerializeFrom() rejects a count of 0.
  if (pairs.empty()) return true;
  bool ok = writer->WriteValue(static_cast<uint8_t>(pairs.size()));
  for (const auto& [distance, delta] : pairs) ok = ok && writer->WriteValue(distance) && writer->WriteValue(delta);
  return ok;
}

}  // namespace

AckFrame::AckFrame(const IncomingPacketStreamInterface* stream, time::Time now, time::Time reference,
                   PacketNumberQueue packets, ReceivedPacketTimes times, TraverseOrder order, PacketNumber limit) {
  // |limit| becomes the bound on one side; the other stays uninitialized, which Initialize() takes
  // as no bound.
  const PacketNumber lower = order == kKeepOldest ? limit : PacketNumber();
  const PacketNumber upper = order == kKeepNewest ? limit : PacketNumber();
  Initialize(stream, now, reference, std::move(packets), std::move(times), lower, upper, order);
}

AckFrame::AckFrame(const IncomingPacketStreamInterface* stream, time::Time now, time::Time reference,
                   PacketNumberQueue packets, ReceivedPacketTimes times, PacketNumber lower, PacketNumber upper) {
  Initialize(stream, now, reference, std::move(packets), std::move(times), lower, upper, kKeepOldest);
}

void AckFrame::Initialize(const IncomingPacketStreamInterface* stream, time::Time now, time::Time reference,
                          PacketNumberQueue packets, ReceivedPacketTimes times, PacketNumber lower,
                          PacketNumber upper, TraverseOrder order) {
  // Leading entries without a time are dropped so that first_packet() names a packet with a real
  // one; the 255-packet cut below is measured from it.
  while (!times.IsEmpty() && times.GetEntry(times.first_packet())->ToMicroseconds() < 0) {
    times.Remove(times.first_packet());
  }
  if (packets.Empty()) return;
  if ((lower.IsInitialized() && lower > packets.Max()) || (upper.IsInitialized() && packets.Min() >= upper) ||
      (lower.IsInitialized() && upper.IsInitialized() && lower >= upper)) {
    return;
  }

  if (CanEarlySerialize(packets, lower, upper)) {
    // A compact set goes straight to bytes, without range pairs.
    ack_delay_ = CalculateAckDelay(stream, packets.Max(), now);
    largest_receive_time_ = CalculateLargestObserved(stream, packets.Max(), reference);
    // One entry is taken off for the largest packet, whose time has its own field. The result is
    // only a limit, since EarlySerialize() may find fewer usable times.
    const size_t present = times.number_of_present_entries();
    const auto count = static_cast<uint16_t>(std::min<size_t>(present > 1 ? present - 1 : 0, kMaxTimeEntries));
    EarlySerialize(packets, times, count, static_cast<uint32_t>(largest_receive_time_.ToMilliseconds()),
                   AckDelayMs(ack_delay_), &pre_serialized_);
    serialized_size_ = static_cast<uint16_t>(pre_serialized_.size());
    // Reads the number of pairs actually written back from the bytes: bit 0 of byte 2 is the time
    // flag, byte 11 the number of range pairs, and the time count follows those pairs. With three
    // intervals byte 11 is 2 and the count sits at byte 16.
    time_count_ = pre_serialized_.size() > 12 && (pre_serialized_[2] & 1) ? pre_serialized_[12 + 2 * pre_serialized_[11]] : 0;
    packets_ = std::move(packets);
    receive_times_ = std::move(times);
    return;
  }

  packets_ = std::move(packets);
  if (lower.IsInitialized()) {
    packets_.RemoveUpTo(lower);
    times.RemoveUpTo(lower);
  }
  if (upper.IsInitialized()) {
    packets_.RemoveDownTo(upper - 1);
    if (!times.IsEmpty()) times.RemoveRange(upper, times.last_packet() + 1);
  }
  // The checks above compare only the ends, so bounds that fall into a hole still empty the set:
  // {5, 20} cut to [10, 15).
  if (packets_.Empty()) return;
  // Every timed packet must lie within 255 of the largest.
  if (!times.IsEmpty() && packets_.Max() > times.first_packet() + 255) {
    // This drops the newest packets whatever |order| is: with the first time at packet 100,
    // numbers above 355 leave the frame.
    packets_.RemoveDownTo(times.first_packet() + 255);
  }
  // Either builder also shrinks packets_ to what 256 pairs can cover, so the times are cut to the
  // new Min() and Max() afterwards.
  if (order == kKeepNewest) {
    BuildRangesFromNewest();
  } else {
    BuildRangesFromOldest();
  }
  if (!times.IsEmpty()) {
    times.RemoveUpTo(packets_.Min());
    if (!times.IsEmpty()) times.RemoveRange(packets_.Max() + 1, times.last_packet() + 1);
  }
  receive_times_ = std::move(times);
  // Max() may have moved down in the steps above, so the delay and the largest's time are looked
  // up only now.
  ack_delay_ = CalculateAckDelay(stream, packets_.Max(), now);
  largest_receive_time_ = CalculateLargestObserved(stream, packets_.Max(), reference);
  // Counting the pairs here lets SerializedSize() know the length before anything is written;
  // WriteRegular() later uses the count as its limit.
  time_count_ = static_cast<uint16_t>(
      CollectTimePairs(packets_.Max(), largest_receive_time_, receive_times_, kMaxTimeEntries, false).size());
}

void AckFrame::BuildRangesFromNewest() {
  std::vector<PlacedPair> placed;
  PacketNumber newer_min;
  for (auto it = packets_.rbegin(); it != packets_.rend() && placed.size() < kMaxRangePairs; ++it) {
    const uint32_t gap = newer_min.IsInitialized() ? newer_min - it->max() : 0;
    AppendIntervalPairs(gap, it->Length(), it->max(), &placed);
    newer_min = it->min();
  }
  // One interval can add several pairs and overshoot the limit. The cut may also leave (255, 0)
  // pairs at the end, which lead to no packets and are removed as well.
  if (placed.size() > kMaxRangePairs) placed.resize(kMaxRangePairs);
  while (!placed.empty() && placed.back().pair.length == 0) placed.pop_back();
  const PlacedPair& lowest = placed.back();
  // |top| is exclusive, so top minus length is the lowest number still covered; anything older
  // must not appear as acknowledged.
  packets_.RemoveUpTo(lowest.top - lowest.pair.length);
  ranges_.clear();
  for (const PlacedPair& p : placed) ranges_.push_back(p.pair);
}

void AckFrame::BuildRangesFromOldest() {
  // Pairs in oldest-first order; each interval's own pairs are reversed before they are added.
  std::vector<PlacedPair> oldest_first;
  std::vector<PlacedPair> interval_pairs;
  for (auto it = packets_.begin(); it != packets_.end() && oldest_first.size() < kMaxRangePairs; ++it) {
    auto next = it;
    ++next;
    const uint32_t gap = next == packets_.end() ? 0 : next->min() - it->max();
    interval_pairs.clear();
    AppendIntervalPairs(gap, it->Length(), it->max(), &interval_pairs);
    // Packets 1 to 300 with the next run at 310 give (9, 255) and (0, 45); reversed, the piece for
    // 1 to 45 comes first, so a cut at the limit loses the newer numbers.
    for (auto pair = interval_pairs.rbegin(); pair != interval_pairs.rend(); ++pair) oldest_first.push_back(*pair);
  }
  if (oldest_first.size() > kMaxRangePairs) oldest_first.resize(kMaxRangePairs);
  std::vector<PlacedPair> placed(oldest_first.rbegin(), oldest_first.rend());
  // The newest kept pair starts the frame: no gap pairs above it, and its own gap is zero.
  size_t first = 0;
  while (first < placed.size() && placed[first].pair.length == 0) ++first;
  placed.erase(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(first));
  placed.front().pair.gap = 0;
  while (!placed.empty() && placed.back().pair.length == 0) placed.pop_back();
  // The largest packet of the frame is now one below the exclusive top of its first pair.
  packets_.RemoveDownTo(placed.front().top - 1);
  ranges_.clear();
  for (const PlacedPair& p : placed) ranges_.push_back(p.pair);
}

// Expects a set that passes CanEarlySerialize(): its gaps and lengths then fit one byte each, so
// each interval takes exactly one pair. |out| stays empty on failure.
void AckFrame::EarlySerialize(const PacketNumberQueue& packets, const ReceivedPacketTimes& times, uint16_t time_count,
                              uint32_t largest_time_ms, uint8_t ack_delay_ms, SerializedBytes* out) {
  out->clear();
  if (packets.Empty()) return;
  const PacketNumber largest = packets.Max();
  const auto pairs = CollectTimePairs(largest, Delta::FromMilliseconds(largest_time_ms), times,
                                      std::min<size_t>(time_count, kMaxTimeEntries), true);
  const size_t intervals = packets.NumIntervals();
  // Twelve fixed bytes include the newest interval's length, hence 10 plus 2 per interval. Three
  // intervals with two time pairs take 10 + 6 + 5 = 21 bytes.
  const size_t size = 10 + 2 * intervals + (pairs.empty() ? 0 : 1 + 2 * pairs.size());
  out->resize(size);
  DataWriter writer(out->data(), size);
  // Bit 0 tells whether times follow, bits 1 to 7 hold the delay and the upper 24 bits the packet
  // number. Packet 5 with a 20 ms delay and times gives 1 + 40 + 1280 = 1321.
  const uint32_t word = (pairs.empty() ? 0u : 1u) | (static_cast<uint32_t>(ack_delay_ms & 0x7F) << 1) | (largest.value() << 8);
  bool ok = writer.WriteValue(MakeCommonFrameHeader(FrameType::kAckFrame, static_cast<uint16_t>(size))) &&
            writer.WriteValue(word) && writer.WriteValue(largest_time_ms) &&
            writer.WriteValue(static_cast<uint8_t>(packets.rbegin()->Length())) &&
            writer.WriteValue(static_cast<uint8_t>(intervals - 1));
  PacketNumber newer_min = packets.rbegin()->min();
  for (auto it = std::next(packets.rbegin()); ok && it != packets.rend(); ++it) {
    ok = writer.WriteValue(static_cast<uint8_t>(newer_min - it->max())) &&
         writer.WriteValue(static_cast<uint8_t>(it->Length()));
    newer_min = it->min();
  }
  if (!ok || !WriteTimePairs(&writer, pairs)) out->clear();
}

bool AckFrame::CanEarlySerialize(const PacketNumberQueue& packets, PacketNumber lower, PacketNumber upper) {
  // Packets 10 to 264 still qualify, 10 to 265 do not.
  if (packets.Empty() || packets.Max() - packets.Min() >= 255) return false;
  if (lower.IsInitialized() && packets.Min() < lower) return false;
  return !upper.IsInitialized() || packets.Max() < upper;
}

int AckFrame::ComputeAckRangeCount(const PacketNumberQueue& packets) {
  uint64_t count = 0;
  PacketNumber newer_min;
  for (auto it = packets.rbegin(); it != packets.rend() && count < kMaxRangePairs; ++it) {
    const uint32_t gap = newer_min.IsInitialized() ? newer_min - it->max() : 0;
    const uint32_t length = it->Length();
    // Must agree with AppendIntervalPairs(): a gap of 600 adds 599 / 255 = 2 pairs and a length of
    // 600 takes 854 / 255 = 3, five in total.
    count += (gap > 255 ? (gap - 1) / 255 : 0) + (length == 0 ? 1 : (length + 254) / 255);
    newer_min = it->min();
  }
  if (count == 0) return 0;
  return count >= kMaxRangePairs ? 255 : static_cast<int>(count - 1);
}

bool AckFrame::EnoughToFillUp(const PacketNumberQueue& packets) {
  // A set of exactly 256 pairs counts as full too, because the range count is capped at 255.
  return !CanEarlySerialize(packets) && ComputeAckRangeCount(packets) == 255;
}

uint32_t AckFrame::PredictSerializedSizeAtMost(const PacketNumberQueue& packets, uint16_t time_count) {
  if (packets.Empty()) return 0;
  // The 13 is the 12 fixed bytes plus the time count byte. Two further ranges and three times give
  // 5 * 2 + 13 = 23; without times the bound is one byte too high.
  return (static_cast<uint32_t>(time_count) + static_cast<uint32_t>(ComputeAckRangeCount(packets))) * 2 + 13;
}

Delta AckFrame::CalculateAckDelay(const IncomingPacketStreamInterface* stream, PacketNumber packet_number,
                                  time::Time now) {
  const auto received = stream == nullptr ? std::nullopt : stream->GetReceiveTime(packet_number);
  if (!received.has_value()) return Delta::FromMicroseconds(-1);
  const Delta delay = now - *received;
  // The upper limit matches AckDelayMs(), so a delay kept here is never encoded as none.
  if (delay < Delta::Zero() || delay > Delta::FromMicroseconds(126999)) return Delta::FromMicroseconds(-1);
  return delay;
}

Delta AckFrame::CalculateLargestObserved(const IncomingPacketStreamInterface* stream, PacketNumber packet_number,
                                         time::Time reference) {
  const auto received = stream == nullptr ? std::nullopt : stream->GetReceiveTime(packet_number);
  // Zero stands for unknown on the wire as well: SerializeFrom() gives the largest no time when
  // the field is 0.
  return received.has_value() ? *received - reference : Delta::Zero();
}

uint16_t AckFrame::SerializedSize() const {
  if (packets_.Empty()) return 0;
  if (serialized_size_ == 0) {
    // Computed once and kept, with 0 meaning not yet computed, so ranges_ and time_count_ must be
    // final before the first call.
    serialized_size_ = static_cast<uint16_t>(10 + 2 * ranges_.size() + (time_count_ > 0 ? 1 + 2 * time_count_ : 0));
  }
  return serialized_size_;
}

bool AckFrame::SerializeTo(DataWriter* writer) const {
  if (writer == nullptr || packets_.Empty()) return false;
  // Ready bytes go first because a frame built that way has no ranges_.
  if (!pre_serialized_.empty()) return writer->WriteBytes(pre_serialized_.data(), pre_serialized_.size());
  if (ranges_.empty() || writer->remaining() < SerializedSize()) return false;
  return WriteRegular(writer);
}

bool AckFrame::WriteRegular(DataWriter* writer) const {
  const auto pairs = CollectTimePairs(packets_.Max(), largest_receive_time_, receive_times_, time_count_, false);
  const uint32_t word = (pairs.empty() ? 0u : 1u) | (static_cast<uint32_t>(AckDelayMs(ack_delay_)) << 1) |
                        (packets_.Max().value() << 8);
  // The length comes from the pairs collected just now, so the header agrees with the bytes that
  // follow.
  const auto size = static_cast<uint16_t>(10 + 2 * ranges_.size() + (pairs.empty() ? 0 : 1 + 2 * pairs.size()));
  bool ok = writer->WriteValue(MakeCommonFrameHeader(FrameType::kAckFrame, size)) && writer->WriteValue(word) &&
            writer->WriteValue(static_cast<uint32_t>(largest_receive_time_.ToMilliseconds())) &&
            writer->WriteValue(ranges_.front().length) &&
            writer->WriteValue(static_cast<uint8_t>(ranges_.size() - 1));
  for (size_t i = 1; ok && i < ranges_.size(); ++i) {
    ok = writer->WriteValue(ranges_[i].gap) && writer->WriteValue(ranges_[i].length);
  }
  return ok && WriteTimePairs(writer, pairs);
}

bool AckFrame::SerializeTo(memory::MemSlice* out) const {
  const uint16_t size = SerializedSize();
  if (size == 0) return false;
  return internal::SerializeToNewBlock(size, out, [this](DataWriter* w) { return SerializeTo(w); });
}

// Starts from a fresh frame, so nothing of an earlier parse remains. A false return may leave
// ranges_ partly filled, but packets_ stays empty because the sets are rebuilt only after all
// bytes are read and the length matches.
bool AckFrame::SerializeFrom(const memory::MemSlice& slice) {
  *this = AckFrame();
  DataReader reader(slice);
  if (reader.BytesRemaining() < 12) return false;
  uint16_t length = 0;
  if (!internal::ReadFrameHeader(&reader, 12, &length)) return false;
  uint32_t word = 0;
  uint32_t largest_ms = 0;
  uint8_t newest_length = 0;
  uint8_t pair_count = 0;
  if (!reader.ReadValue(&word) || !reader.ReadValue(&largest_ms) || !reader.ReadValue(&newest_length) ||
      !reader.ReadValue(&pair_count) || length < 12 + 2 * pair_count) {
    return false;
  }
  ranges_.reserve(pair_count + 1u);
  ranges_.push_back({0, newest_length});
  for (int i = 0; i < pair_count; ++i) {
    AckRange range;
    if (!reader.ReadValue(&range.gap) || !reader.ReadValue(&range.length)) return false;
    ranges_.push_back(range);
  }
  std::vector<RecvPktTime> time_pairs;
  if (word & 1) {
    uint8_t count = 0;
    if (!reader.ReadValue(&count) || count == 0) return false;
    time_pairs.resize(count);
    for (auto& [distance, delta] : time_pairs) {
      if (!reader.ReadValue(&distance) || !reader.ReadValue(&delta)) return false;
    }
    // The length must match exactly: two range pairs and three times need 13 + 4 + 6 = 23.
    if (length != 13 + 2 * pair_count + 2 * count) return false;
  } else if (length != 12 + 2 * pair_count) {
    return false;
  }

  const uint32_t delay_ms = (word >> 1) & 0x7F;
  ack_delay_ = delay_ms == kNoAckDelayMs ? Delta::FromMicroseconds(-1) : Delta::FromMilliseconds(delay_ms);
  largest_receive_time_ = Delta::FromMilliseconds(largest_ms);
  const PacketNumber largest = PacketNumber::FromHeaderWord(word);

  // The newest range ends with the largest; each pair lies |gap| below the previous one.
  PacketNumber cursor = largest + 1;
  // The largest packet has arrived by definition, so a length of 0 is read as 1; ranges_ keeps the
  // byte as received.
  const uint32_t first_length = newest_length == 0 ? 1 : newest_length;
  packets_.AddRange(cursor - first_length, cursor);
  cursor = cursor - first_length;
  // With largest 100 and first length 3, packets 98 to 100 are in and the cursor is 98. A pair (2,
  // 4) then skips 97 and 96, adds 92 to 95 and moves the cursor to 92. A zero length only moves
  // the cursor, which is how long gaps add up.
  for (size_t i = 1; i < ranges_.size(); ++i) {
    const PacketNumber top = cursor - ranges_[i].gap;
    if (ranges_[i].length > 0) packets_.AddRange(top - ranges_[i].length, top);
    cursor = top - ranges_[i].length;
  }

  // Receive times reach at most 255 below the largest, so only numbers that close get an entry
  // (-1 until a pair names it); older numbers of a wide set have none, which reads the same.
  const PacketNumber oldest_timed = largest - AckFrame::kMaxTimeDistance;
  for (const auto& interval : packets_) {
    // The extra one counts both ends: for largest 1000 the window is 745 to 1000, 256 numbers.
    ForEachNumberWithin(interval.min(), interval.max(), oldest_timed, AckFrame::kMaxTimeDistance + 1,
                        [this](PacketNumber number) { receive_times_.Emplace(number, Delta::FromMicroseconds(-1)); });
  }
  // A positive delta means earlier than the largest, a negative one later: with 5000 ms for the
  // largest, 3 gives 4997 and -3 gives 5003.
  for (const auto& [distance, delta] : time_pairs) {
    const PacketNumber number = largest - distance;
    Delta* entry = receive_times_.GetEntry(number);
    // A pair may name a packet that the ranges do not acknowledge; it has no entry and its time is
    // ignored.
    if (entry == nullptr) continue;
    if (delta == kInvalidTimeDelta) {
      KVT_LOG_LIMITED(1) << "drop invalid ts, pkt no: " << number << ", delta ms: " << static_cast<int>(delta);
      continue;
    }
    *entry = Delta::FromMilliseconds(static_cast<int64_t>(largest_ms) - delta);
  }
  if (largest_ms != 0) {
    if (Delta* entry = receive_times_.GetEntry(largest)) *entry = largest_receive_time_;
  }
  // Counts the pairs as received, including those skipped above.
  time_count_ = static_cast<uint16_t>(time_pairs.size());
  serialized_size_ = length;
  return true;
}

}  // namespace quaro::kvt
