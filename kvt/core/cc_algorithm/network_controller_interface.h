// The event interface of a network controller: each event record goes in, and an update with the
// target rate, pacer configuration and congestion window comes out.
#pragma once

#include "kvt/core/cc_algorithm/network_types.h"

namespace quaro {

class NetworkControllerInterface {
 public:
  virtual ~NetworkControllerInterface() = default;

  // Takes a change of the network's availability.
  virtual NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg) = 0;
  // Restarts the estimates for a new route with its constraints.
  virtual NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) = 0;
  // Takes the periodic processing tick.
  virtual NetworkControlUpdate OnProcessInterval(ProcessInterval msg) = 0;
  // Takes the receiver's bandwidth report.
  virtual NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg) = 0;
  // Takes a round-trip-time measurement.
  virtual NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) = 0;
  // Takes one sent packet.
  virtual NetworkControlUpdate OnSentPacket(SentPacket msg) = 0;
  // Takes the streams' pacing and padding settings.
  virtual NetworkControlUpdate OnStreamsConfig(StreamsConfig msg) = 0;
  // Takes new rate constraints.
  virtual NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) = 0;
  // Takes a receiver's loss report.
  virtual NetworkControlUpdate OnTransportLossReport(TransportLossReport msg) = 0;
  // Takes one acknowledgement event.
  virtual NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback msg) = 0;
};

}  // namespace quaro
