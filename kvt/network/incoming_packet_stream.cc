#include "kvt/network/incoming_packet_stream.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

// Where the line of keys starts; far from zero, so that numbers before the first stay above it.
constexpr uint64_t kFirstKey = uint64_t{1} << 40;

}  // namespace

IncomingPacketStream::IncomingPacketStream(PacketNumber start) {
  if (start.IsInitialized()) SetStart(start);
}

void IncomingPacketStream::SetStart(PacketNumber start) {
  least_acceptable_ = start;
  largest_received_ = start;
}

void IncomingPacketStream::OnPacketReceived(PacketNumber number, time::Time now) {
  if (!number.IsInitialized()) {
    KVT_LOG(logging::kWarning) << "Try to insert an uninitialized packet number";
    return;
  }
  largest_received_.UpdateMax(number);
  if (in_order_.empty() || number > in_order_.back().number) {
    anchor_key_ = in_order_.empty() ? kFirstKey : Key(number);
    key_anchor_ = number;
    in_order_.push_back(Received{number, now});
    return;
  }
  Received* record = Find(number);
  if (record != nullptr) {
    record->time = now;
    return;
  }
  late_.emplace(Key(number), Received{number, now});
}

const IncomingPacketStream::Received* IncomingPacketStream::Find(PacketNumber number) const {
  if (!number.IsInitialized() || in_order_.empty()) return nullptr;
  const uint64_t key = Key(number);
  auto at = std::partition_point(in_order_.begin(), in_order_.end(),
                                 [&](const Received& record) { return Key(record.number) < key; });
  if (at != in_order_.end() && Key(at->number) == key) return &*at;
  auto late = late_.find(key);
  return late == late_.end() ? nullptr : &late->second;
}

IncomingPacketStream::Validity IncomingPacketStream::IsValidPktNoToBeReceived(PacketNumber number) const {
  if (least_acceptable_.IsInitialized() && number < least_acceptable_) return kInsane;
  if (!largest_received_.IsInitialized()) return kNew;
  // More than the window after or before the largest (the shorter way round, so a number half
  // the space away is judged by its distance too).
  if (std::min(number - largest_received_, largest_received_ - number) > window_) return kInsane;
  return Find(number) != nullptr ? kDuplicate : kNew;
}

void IncomingPacketStream::EraseExpiredPackets(time::Time now, time::Time::Delta age) {
  while (!in_order_.empty()) {
    // The lowest number goes first, from whichever list holds it.
    const bool late_first = !late_.empty() && late_.begin()->first < Key(in_order_.front().number);
    const Received& oldest = late_first ? late_.begin()->second : in_order_.front();
    if (now < oldest.time + age) break;
    const PacketNumber number = oldest.number;
    if (late_first) {
      late_.erase(late_.begin());
    } else {
      in_order_.pop_front();
    }
    if (least_acceptable_.IsInitialized()) least_acceptable_ = number + 1;
  }
}

std::optional<time::Time> IncomingPacketStream::GetReceiveTime(PacketNumber number) const {
  const Received* record = Find(number);
  if (record == nullptr) return std::nullopt;
  return record->time;
}

}  // namespace quaro::kvt
