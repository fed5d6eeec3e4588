// How a path decides which of its in-flight packets are lost, and when the next one would be:
// a replaceable algorithm, by sequence (AdaptiveSequenceLossAlgorithm) or by time
// (AdaptiveTimeLossAlgorithm). The path runs it after ACKs and timeouts; the retransmission
// manager arms its loss timeout.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvt/base/clock.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/packet_number.h"
#include "kvt/network/outgoing_packet_stream_interface.h"
#include "kvt/network/rtt_stats.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// "AdaptiveSequence", "AdaptiveTime", or "unknown type" for any other value.
std::string LossDetectionTypeToString(LossDetectionType type);

class LossDetectionInterface {
 public:
  using Delta = time::Time::Delta;
  // Packet numbers, oldest first, each once.
  using LostPackets = std::vector<PacketNumber>;

  // Makes the algorithm of |type| reading |clock|, with |max_loss_delay| and the path's
  // statistics |stats| (may be null; the sequence algorithm ignores them); null for an unknown type.
  static std::unique_ptr<LossDetectionInterface> Create(LossDetectionType type, const Clock* clock,
                                                        const Delta& max_loss_delay, const ConnectionStats* stats);

  // The time after which a packet counts as lost: the larger of the latest and smoothed (or
  // initial) RTT of |rtt| times |multiplier|, plus half the mean deviation, at most
  // |max_loss_delay| and at least 5 ms.
  static Delta LossDelay(const RttStats& rtt, double multiplier, Delta max_loss_delay);

  virtual ~LossDetectionInterface() = default;
  virtual LossDetectionType GetLossDetectionType() const = 0;
  // Returns the in-flight packets of |stream| up to |largest| that are lost at |now| given |rtt|.
  // A negative |forced_delay| applies the algorithm's own rules and recomputes the loss timeout;
  // otherwise every packet sent |forced_delay| or longer ago counts as lost too.
  virtual LostPackets DetectLostPackets(const OutgoingPacketStreamInterface& stream, time::Time now,
                                        const RttStats& rtt, PacketNumber largest, const Delta& forced_delay) = 0;
  // Learns that packet |number|, sent at |sent_time| and declared lost earlier, was acknowledged
  // at |now|.
  virtual void SpuriousLossDetected(const OutgoingPacketStreamInterface& stream, const RttStats& rtt, time::Time now,
                                    time::Time sent_time, PacketNumber number) = 0;
  // When the next in-flight packet would become lost; 0 when no loss timer is needed.
  virtual time::Time GetLossTimeout() const = 0;
  // Applies the loss-detection options of |config| that are set.
  virtual void SetFromConfig(const KvtConfig& config) = 0;
  // Sets the longest loss delay to |max_loss_delay|.
  virtual void SetMaxLossDelay(const Delta& max_loss_delay) = 0;
};

}  // namespace quaro::kvt
