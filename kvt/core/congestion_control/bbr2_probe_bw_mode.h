// BBRv2's PROBE_BW: a cycle of PROBE_DOWN (drain what the last probe queued), PROBE_CRUISE (hold
// the estimate), PROBE_REFILL (one round at the estimate) and PROBE_UP (probe with growing
// inflight until loss, a queue or a risky level says stop), learning the upper inflight bound.
#pragma once

#include <cstdint>
#include <string>

#include "kvt/core/congestion_control/bbr2_mode_base.h"

namespace quaro::kvt {

class Bbr2ProbeBwMode : public Bbr2ModeBase {
 public:
  enum class CyclePhase : uint8_t {
    PROBE_NOT_STARTED = 0,
    PROBE_UP = 1,
    PROBE_DOWN = 2,
    PROBE_CRUISE = 3,
    PROBE_REFILL = 4,
  };
  enum AdaptUpperBoundsResult : uint8_t {
    ADAPTED_OK = 0,
    ADAPTED_PROBED_TOO_HIGH = 1,
    NOT_ADAPTED_INFLIGHT_HIGH_NOT_SET = 2,
    NOT_ADAPTED_INVALID_SAMPLE = 3,
  };

  // Returns the phase's name, "<Invalid CyclePhase>" for any other value.
  static std::string CyclePhaseToString(CyclePhase phase);

  using Bbr2ModeBase::Bbr2ModeBase;

  // Starts the first cycle in PROBE_DOWN, or resumes the interrupted phase after PROBE_RTT.
  void Enter(const Bbr2CongestionEvent& event) override;
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, time::Time event_time,
                             const SendAlgorithmInterface::AckedPacketVector& acked,
                             const SendAlgorithmInterface::LostPacketVector& lost,
                             const Bbr2CongestionEvent& event) override;
  Limits GetCwndLimits() const override;
  bool IsProbingForBandwidth() const override {
    return phase_ == CyclePhase::PROBE_UP || phase_ == CyclePhase::PROBE_REFILL;
  }

  CyclePhase phase() const { return phase_; }
  time::Time cycle_start_time() const { return cycle_start_time_; }
  time::Time phase_start_time() const { return phase_start_time_; }
  uint64_t rounds_since_probe() const { return rounds_since_probe_; }
  time::Time::Delta probe_wait_time() const { return probe_wait_time_; }

 private:
  void UpdateProbeUp(uint32_t prior_in_flight, const Bbr2CongestionEvent& event);
  void UpdateProbeDown(uint32_t prior_in_flight, const Bbr2CongestionEvent& event);
  void UpdateProbeCruise(const Bbr2CongestionEvent& event);
  void UpdateProbeRefill(const Bbr2CongestionEvent& event);
  AdaptUpperBoundsResult MaybeAdaptUpperBounds(const Bbr2CongestionEvent& event);
  bool IsTimeToProbeBandwidth(const Bbr2CongestionEvent& event) const;
  bool HasStayedLongEnoughInProbeDown(const Bbr2CongestionEvent& event) const;
  bool HasCycleLasted(time::Time::Delta duration, const Bbr2CongestionEvent& event) const;
  bool IsTimeToProbeForRenoCoexistence(double fraction) const;
  void RaiseInflightHighSlope();
  void ProbeInflightHighUpward(const Bbr2CongestionEvent& event);
  void EnterProbeDown(bool probed_too_high, bool stopped_risky_probe, const Bbr2CongestionEvent& event);
  void EnterProbeCruise(const Bbr2CongestionEvent& event);
  void EnterProbeRefill(uint64_t probe_up_rounds, const Bbr2CongestionEvent& event);
  void EnterProbeUp(const Bbr2CongestionEvent& event);
  void ExitProbeDown();
  float PacingGainForPhase(CyclePhase phase) const;

  time::Time cycle_start_time_;
  CyclePhase phase_ = CyclePhase::PROBE_NOT_STARTED;
  uint64_t rounds_in_phase_ = 0;
  time::Time phase_start_time_;
  uint64_t rounds_since_probe_ = 0;
  time::Time::Delta probe_wait_time_;
  uint64_t probe_up_rounds_ = 0;
  uint32_t probe_up_bytes_ = UINT32_MAX;
  uint32_t probe_up_acked_ = 0;
  bool has_advanced_max_bw_ = false;
  bool is_sample_from_probing_ = false;
  bool last_cycle_probed_too_high_ = false;
  bool last_cycle_stopped_risky_probe_ = false;
};

}  // namespace quaro::kvt
