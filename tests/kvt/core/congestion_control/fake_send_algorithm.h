// A congestion sender whose window, rates and send answer a test sets directly, for the tests of
// what drives or wraps a sender (the factory's hand-over, the pacer, the ACK policy).
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt::test {

class FakeSendAlgorithm : public SendAlgorithmInterface {
 public:
  void OnCongestionEvent(bool, uint32_t, time::Time, const AckedPacketVector&, const LostPacketVector&) override {}
  void OnPacketSent(time::Time, uint32_t, PacketNumber, uint32_t, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  // Blocks (infinite) once |bytes_in_flight| reaches the window.
  Delta TimeUntilSend(time::Time, uint32_t bytes_in_flight, bool) override {
    return bytes_in_flight >= window ? Delta::Infinite() : Delta::Zero();
  }
  Bandwidth PacingRate() const override { return pacing_rate; }
  Bandwidth PaddingRate() const override { return padding_rate; }
  Bandwidth BandwidthEstimate() const override { return estimate; }
  uint32_t GetCongestionWindow() const override { return window; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return type; }
  void OnConfigChanged(const Config& config) override { configs.push_back(config); }

  uint32_t window = 20 * 1460;
  Bandwidth pacing_rate;
  Bandwidth padding_rate;
  Bandwidth estimate;
  CongestionControlType type = CongestionControlType::kBbr;
  std::vector<Config> configs;
};

}  // namespace quaro::kvt::test
