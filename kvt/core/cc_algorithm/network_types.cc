/*
 * Splits the results of one feedback event into received and lost packets, copying those that
 * carry send information in their original order.
 */
#include "kvt/core/cc_algorithm/network_types.h"

namespace quaro {

std::vector<PacketResult> TransportPacketsFeedback::ReceivedWithSendInfo() const {
  std::vector<PacketResult> results;
  for (const PacketResult& result : packet_feedbacks) {
    if (result.receive_time.IsFinite() && result.sent_packet.has_value()) results.push_back(result);
  }
  return results;
}

std::vector<PacketResult> TransportPacketsFeedback::LostWithSendInfo() const {
  std::vector<PacketResult> results;
  for (const PacketResult& result : packet_feedbacks) {
    // A receive time of minus infinity counts as neither received nor lost.
    if (result.receive_time.IsPlusInfinity() && result.sent_packet.has_value()) results.push_back(result);
  }
  return results;
}

}  // namespace quaro
