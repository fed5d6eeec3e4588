/*
 * Turns arriving packets into ACK frames. A packet that needs acknowledging enters pending_ (not
 * yet reported), received_ (what a frame may report) and, when times are recorded, receive_times_;
 * it then arms the alarm or lets MaybeSendAckFrame check what is due. The alarm, the flushes and
 * piggybacking lead to ComposeAckFrameInternal, which writes one frame and only then takes the
 * reported range out of the records. With ack-ack on, reported numbers can stay in received_ until
 * DropBeforeLargestAcked sees the peer's proof, so pending_ is what tells whether something new
 * waits.
 */
#include "kvt/network/ack_collector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kvt/base/data_writer.h"
#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;

namespace {

constexpr AckCollector::Delta kAlarmGranularity = AckCollector::Delta::FromMilliseconds(1);
// A shorter ack delay flushes at once when it shortens the delay by more than this.
constexpr AckCollector::Delta kFlushOnShorterDelay = AckCollector::Delta::FromMilliseconds(30);
// With ack-ack on, the received set is trimmed beyond this many intervals so that one ACK frame
// (at most 256 range pairs) can still report it.
constexpr size_t kMaxReceivedIntervals = 250;

}  // namespace

AckCollector::PendingInstantAckFrame::PendingInstantAckFrame(AckCollector* collector, Time now)
    : collector_(collector), now_(now) {
  // The flag is a plain bool, not a count, so at most one guard per collector may be alive at a
  // time.
  collector_->instant_ack_deferred_ = true;
}

AckCollector::PendingInstantAckFrame::~PendingInstantAckFrame() {
  collector_->instant_ack_deferred_ = false;
  collector_->MaybeSendAckFrame(now_);
}

AckCollector::AckCollector(base::Alarm* alarm, const Clock* clock, Delegate* delegate,
                           const IncomingPacketStreamInterface* incoming, bool enable_ack_ack, Delta ack_delay)
    : alarm_(alarm),
      clock_(clock),
      delegate_(delegate),
      incoming_(incoming),
      ack_delay_(ack_delay),
      creation_time_(clock->Now()),
      ack_ack_enabled_(enable_ack_ack) {
  // The alarm now holds a raw pointer to this collector until the destructor takes it back.
  alarm_->SetCallback(&AckCollector::OnDelayAckTimeout, this);
}

AckCollector::~AckCollector() {
  // The path keeps the alarm longer than the collector: it must not call into a dead object.
  alarm_->Cancel();
  alarm_->SetCallback(nullptr);
}

void AckCollector::OnDataPacketRecevied(Time now, const DataPacket& packet) {
  // A keep-alive ping asks for an acknowledgement, so that a quiet path hears its peer.
  OnDataPacketRecevied(now, packet.pkt_no(), packet.largest_acked(),
                       packet.IsRetransmittable() || packet.ping() ? kHasRetransmittableData : kNoRetransmittableData);
}

void AckCollector::OnDataPacketRecevied(Time now, PacketNumber number, PacketNumber peer_largest_acked,
                                        HasRetransmittableData retransmittable) {
  if (ack_ack_enabled_) {
    // A packet's largest-acknowledged field proves the peer got our ACK of it only when it is
    // older than the packet itself (before any acknowledgement it carries its own number).
    if (peer_largest_acked.IsInitialized() && peer_largest_acked < number) {
      peer_largest_acked_ = peer_largest_acked;
    } else if (peer_largest_acked_.IsInitialized()) {
      // A field that proves nothing also withdraws the earlier proof, so DropBeforeLargestAcked
      // does nothing for this packet.
      peer_largest_acked_ = PacketNumber();
    }
  }
  if (next_ack_boundary_.IsInitialized()) {
    // A late packet pulls the boundary down to its own number, which shields it from being dropped
    // as already acknowledged.
    if (number < next_ack_boundary_) next_ack_boundary_ = number;
  } else {
    next_ack_boundary_ = number;
  }
  if (ack_ack_enabled_) DropBeforeLargestAcked();
  // Packets that need no acknowledgement have still updated the proof and the boundary above, but
  // they enter no record and arm no alarm.
  if (retransmittable == kNoRetransmittableData) return;

  pending_.Add(number);
  received_.Add(number);
  // An uninitialised number is logged and skipped by the record.
  if (record_receive_times_) receive_times_.Record(number, now - creation_time_);
  last_received_time_ = now;

  // Only the first packet of a batch arms the alarm; later ones leave the deadline alone, so the
  // delay counts from the oldest. With aggregation on, the early deadline lies at three quarters
  // of the delay: 25 ms gives now + 18.75 ms.
  if (!ack_delay_.IsZero() && !alarm_->IsSet()) {
    early_ack_deadline_ =
        ack_aggregation_when_piggybacking_
            ? now + Delta::FromMicroseconds(std::llround(0.75 * static_cast<double>(ack_delay_.ToMicroseconds())))
            : Time();
    ArmAlarm(now + ack_delay_);
    return;
  }
  // Reached with a zero delay or an alarm already running. While a PendingInstantAckFrame is alive
  // its destructor makes this check instead.
  if (!instant_ack_deferred_) MaybeSendAckFrame(now);
}

void AckCollector::MaybeSendAckFrame(Time now) {
  // Tests pending_ and not received_, because with ack-ack on received_ may hold only numbers that
  // were already reported.
  if (pending_.Empty()) return;
  if (ack_delay_.IsZero()) {
    FlushAll();
  } else if (AckFrame::EnoughToFillUp(pending_)) {
    FlushFullAckFrames(now);
  }
}

void AckCollector::FlushAll() {
  const Time now = clock_->Now();
  PacketNumber lower_bound;
  SerializedBytes buffer;
  // Each frame moves lower_bound past its last packet, and that ends the loop even when ack-ack
  // mode keeps the reported numbers in received_.
  while (ComposeAckFrameInternal(now, &buffer, AckFrame::kKeepOldest, &lower_bound)) {
    if (delegate_ != nullptr) delegate_->OnComposedAckFrame(now, std::move(buffer));
    // Without a delegate the buffer still holds the last frame, so it is emptied before the next
    // round.
    buffer.clear();
  }
}

void AckCollector::FlushFullAckFrames(Time now) {
  PacketNumber lower_bound;
  SerializedBytes buffer;
  // Composing shrinks pending_, so the loop stops once less than a full frame is left; that rest
  // waits for the alarm or a piggybacked frame.
  while (AckFrame::EnoughToFillUp(pending_) &&
         ComposeAckFrameInternal(now, &buffer, AckFrame::kKeepOldest, &lower_bound)) {
    if (delegate_ != nullptr) delegate_->OnComposedAckFrame(now, std::move(buffer));
    buffer.clear();
  }
}

// Success already counts the packets in the frame as reported, so the caller has to send the
// buffer it gets.
bool AckCollector::TakeAckFrame(SerializedBytes* buffer, Time now) {
  if (received_.Empty()) return false;
  return ComposeAckFrameInternal(now, buffer, AckFrame::kKeepNewest, nullptr);
}

bool AckCollector::ComposeAckFrameInternal(Time now, SerializedBytes* buffer, AckFrame::TraverseOrder order,
                                           PacketNumber* lower_bound) {
  // With ack-ack on, receive times leave once reported while the numbers may stay, so an empty
  // time record means that nothing new has arrived since the last frame.
  if (received_.Empty() || (record_receive_times_ && receive_times_.IsEmpty()) || buffer == nullptr) return false;
  const PacketNumber lower = lower_bound != nullptr ? *lower_bound : PacketNumber();
  if (lower.IsInitialized() && received_.Max() < lower) return false;
  if (!now.IsInitialized()) now = clock_->Now();

  PacketNumber first;
  PacketNumber boundary;
  // The short path writes the whole received set straight from the records, without building an
  // AckFrame.
  if (AckFrame::CanEarlySerialize(received_, lower, PacketNumber())) {
    const PacketNumber largest = received_.Max();
    const size_t times = receive_times_.size();
    // The count is one less than the number of records, 4 for 5; the test keeps the unsigned
    // subtraction from wrapping at 0.
    const auto time_count = static_cast<uint16_t>(times > 0 ? times - 1 : 0);
    const auto largest_ms = static_cast<uint32_t>(
        AckFrame::CalculateLargestObserved(incoming_, largest, creation_time_).ToMicroseconds() / 1000);
    const Delta ack_delay = AckFrame::CalculateAckDelay(incoming_, largest, now);
    const uint8_t ack_delay_ms =
        ack_delay < Delta::Zero() ? AckFrame::kNoAckDelayMs : static_cast<uint8_t>(ack_delay.ToMilliseconds());
    AckFrame::EarlySerialize(received_, receive_times_.EndingAt(largest), time_count, largest_ms, ack_delay_ms,
                             buffer);
    if (buffer->empty()) return false;
    first = received_.Min();
    boundary = largest + 1;
  } else {
    // This frame may hold only part of the received set, so the range to remove is read back from
    // the frame, and packets outside it stay for a later one.
    const AckFrame frame(incoming_, now, creation_time_, received_,
                         receive_times_.ForFrameFrom(order == AckFrame::kKeepOldest ? lower : PacketNumber()), order,
                         lower);
    if (frame.empty()) return false;
    first = frame.packets().Min();
    buffer->resize(frame.SerializedSize());
    DataWriter writer(buffer->data(), buffer->size());
    // A failed write returns before any record is touched, so the packets can still be reported
    // later.
    if (!frame.SerializeTo(&writer)) {
      buffer->clear();
      return false;
    }
    boundary = frame.packets().Max() + 1;
  }
  if (lower_bound != nullptr) *lower_bound = boundary;

  // From here the frame counts as delivered. The removed range is half-open: a frame reporting 5
  // to 9 has boundary 10.
  next_ack_boundary_ = boundary;
  pending_.RemoveRange(first, boundary);
  receive_times_.RemoveRange(first, boundary);
  // With ack-ack on, reported numbers are reported again only while they fit one frame: numbers
  // spread so far apart that one frame cannot carry them (more intervals than a frame holds, or
  // gaps needing more pairs) leave once reported, so no flush re-sends frame after frame.
  if (!ack_ack_enabled_ || received_.NumIntervals() > kMaxReceivedIntervals || AckFrame::EnoughToFillUp(received_)) {
    received_.RemoveRange(first, boundary);
  }

  // With nothing left to report the alarm is stopped, so the next packet starts a full delay of
  // its own.
  if (alarm_->IsSet() && (received_.Empty() || receive_times_.IsEmpty())) {
    early_ack_deadline_ = Time();
    alarm_->Cancel();
  }
  return true;
}

void AckCollector::OnDelayAckTimeout() {
  // Cleared here because composing clears it only while the alarm is still set, which may no
  // longer hold once it has fired.
  early_ack_deadline_ = Time();
  FlushAll();
}

// Drops up to the lower of the peer's proof and the last number before the boundary. If a frame
// reported up to 10 and packet 7 then arrives late, the boundary is 7; a proof of 10 is cut to 6,
// so 7 survives.
void AckCollector::DropBeforeLargestAcked() {
  if (!peer_largest_acked_.IsInitialized() || !next_ack_boundary_.IsInitialized()) return;
  // Packets received after the last composed frame lowered the boundary, so they are kept.
  PacketNumber limit = next_ack_boundary_ - 1;
  if (peer_largest_acked_ < limit) limit = peer_largest_acked_;
  const PacketNumber end = limit + 1;
  receive_times_.RemoveUpTo(end);
  received_.RemoveUpTo(end);
  pending_.RemoveUpTo(end);
}

void AckCollector::set_ack_delay(Delta ack_delay) {
  const Delta old_delay = ack_delay_;
  ack_delay_ = ack_delay;
  // Going from 100 ms to 60 flushes (90 < 100), going to 70 does not (100 < 100 fails). Without a
  // flush, a running alarm keeps its old deadline and the new delay applies from the next arming.
  if (ack_delay + kFlushOnShorterDelay < old_delay) FlushAll();
}

void AckCollector::SetEnableAckAck(bool enable) {
  const bool was_enabled = ack_ack_enabled_;
  // The mode changes before the flush, so that each frame flushed also takes its numbers out of
  // received_.
  ack_ack_enabled_ = enable;
  if (was_enabled && !enable) FlushAll();
}

uint32_t AckCollector::PredictSerializedSizeAtMost() const {
  if (received_.Empty()) return 0;
  const auto range_count = static_cast<uint8_t>(AckFrame::ComputeAckRangeCount(received_));
  // Three time records and one range give (3 + 1) * 2 + 13 = 21.
  return (static_cast<uint32_t>(receive_times_.size()) + range_count) * 2 + 13;
}

PacketNumber AckCollector::largest_received() const { return received_.Empty() ? PacketNumber() : received_.Max(); }

bool AckCollector::ReceiveTimes::Record(PacketNumber number, Delta delta) {
  if (!number.IsInitialized()) {
    KVT_LOG(2) << "Try to insert an uninitialized packet number";
    return false;
  }
  // In-order arrival takes this branch and appends without a search.
  if (entries_.empty() || number > entries_.back().number) {
    entries_.emplace_back(Entry{number, delta});
    return true;
  }
  if (number < entries_.front().number) {
    entries_.emplace_front(Entry{number, delta});
    return true;
  }
  // Neither before nor after the records: inside them, unless it is half the space away.
  if (number - entries_.front().number > entries_.back().number - entries_.front().number) return false;
  // With records 3, 5 and 9, number 7 gets index 2 and goes in before 9, which keeps the order
  // that the searches rely on.
  const size_t index = IndexOf(number);
  if (entries_[index].number == number) {
    entries_[index].delta = delta;
  } else {
    entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(index), Entry{number, delta});
  }
  return true;
}

void AckCollector::ReceiveTimes::RemoveRange(PacketNumber lower, PacketNumber higher) {
  if (!lower.IsInitialized() || !higher.IsInitialized() || entries_.empty()) return;
  const size_t first = IndexNotBelow(lower);
  const size_t last = IndexNotBelow(higher);
  // With records 3, 5 and 9, the range [4, 9) gives indexes 1 and 2 and erases 5; [6, 8) gives 2
  // twice and erases nothing.
  if (first < last) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                   entries_.begin() + static_cast<std::ptrdiff_t>(last));
  }
}

void AckCollector::ReceiveTimes::RemoveUpTo(PacketNumber number) {
  while (!entries_.empty() && entries_.front().number < number) entries_.pop_front();
}

AckFrame::ReceivedPacketTimes AckCollector::ReceiveTimes::ForFrameFrom(PacketNumber lower) const {
  AckFrame::ReceivedPacketTimes times(Delta::FromMicroseconds(-1));
  // A frame skips leading records without a valid time before it applies its lower bound.
  size_t index = 0;
  while (index < entries_.size() && entries_[index].delta < Delta::Zero()) ++index;
  if (lower.IsInitialized()) index = std::max(index, IndexNotBelow(lower));
  if (index == entries_.size()) return times;
  // The window is measured from the first record found, not from the bound: with a bound of 10 and
  // a first record at 40, records up to 295 are copied.
  const PacketNumber first = entries_[index].number;
  for (; index < entries_.size() && entries_[index].number - first <= AckFrame::kMaxTimeDistance; ++index) {
    times.Emplace(entries_[index].number, entries_[index].delta);
  }
  return times;
}

AckFrame::ReceivedPacketTimes AckCollector::ReceiveTimes::EndingAt(PacketNumber largest) const {
  AckFrame::ReceivedPacketTimes times(Delta::FromMicroseconds(-1));
  size_t end = entries_.size();
  while (end > 0 && entries_[end - 1].number > largest) --end;
  size_t begin = end;
  while (begin > 0 && largest - entries_[begin - 1].number <= AckFrame::kMaxTimeDistance) --begin;
  for (size_t index = begin; index < end; ++index) times.Emplace(entries_[index].number, entries_[index].delta);
  return times;
}

// Binary search over distances from the first record, so the order holds where packet numbers
// wrap. For 7 in records 3, 5 and 9 the target is 4 among distances 0, 2 and 6, which gives index
// 2. The records must not be empty.
size_t AckCollector::ReceiveTimes::IndexOf(PacketNumber number) const {
  const PacketNumber front = entries_.front().number;
  const uint32_t target = number - front;
  size_t low = 0;
  size_t high = entries_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (entries_[middle].number - front < target) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

size_t AckCollector::ReceiveTimes::IndexNotBelow(PacketNumber number) const {
  // Handles empty records and numbers outside them, so that IndexOf only sees a number within its
  // range.
  if (entries_.empty() || number <= entries_.front().number) return 0;
  if (number - entries_.front().number > entries_.back().number - entries_.front().number) return entries_.size();
  return IndexOf(number);
}

void AckCollector::ArmAlarm(Time deadline) {
  if (alarm_->IsSet()) {
    alarm_->Update(deadline, kAlarmGranularity);
  } else {
    alarm_->Set(deadline);
  }
}

}  // namespace quaro::kvt
