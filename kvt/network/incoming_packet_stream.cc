#include "kvt/network/incoming_packet_stream.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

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
  received_.EmplaceAnyOrder(number, now);
}

IncomingPacketStream::Validity IncomingPacketStream::IsValidPktNoToBeReceived(PacketNumber number) const {
  if (least_acceptable_.IsInitialized() && number < least_acceptable_) return kInsane;
  if (!largest_received_.IsInitialized()) return kNew;
  if (number > largest_received_ && number - largest_received_ > window_) return kInsane;
  if (number < largest_received_ && largest_received_ - number > window_) return kInsane;
  return received_.GetEntry(number) != nullptr ? kDuplicate : kNew;
}

void IncomingPacketStream::EraseExpiredPackets(time::Time now, time::Time::Delta age) {
  while (!received_.IsEmpty()) {
    const PacketNumber oldest = received_.first_packet();
    const time::Time* received_at = received_.GetEntry(oldest);
    if (received_at == nullptr || now < *received_at + age) break;
    received_.Remove(oldest);
    if (least_acceptable_.IsInitialized()) least_acceptable_ = oldest + 1;
  }
}

std::optional<time::Time> IncomingPacketStream::GetReceiveTime(PacketNumber number) const {
  const time::Time* received_at = received_.GetEntry(number);
  if (received_at == nullptr) return std::nullopt;
  return *received_at;
}

}  // namespace quaro::kvt
