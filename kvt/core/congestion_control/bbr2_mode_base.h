// One mode of the BBRv2 sender (STARTUP, DRAIN, PROBE_BW, PROBE_RTT): it updates the model's gains
// on each congestion event, names the next mode and bounds the window while it is current.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "kvt/core/congestion_control/bbr2_network_model.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

class Bbr2Sender;

enum class Bbr2Mode : uint8_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };

// Returns the mode's name, "<Invalid Mode>" for any other value.
std::string Bbr2ModeToString(Bbr2Mode mode);

// The window bounds a mode imposes.
struct Limits {
  uint32_t min = 0;
  uint32_t max = std::numeric_limits<uint32_t>::max();

  // Writes "[" min ", " max "]".
  friend std::ostream& operator<<(std::ostream& os, const Limits& limits) {
    return os << "[" << limits.min << ", " << limits.max << "]";
  }
};

class Bbr2ModeBase {
 public:
  // A mode of |sender| over its |model|; neither is owned.
  Bbr2ModeBase(const Bbr2Sender* sender, Bbr2NetworkModel* model) : sender_(sender), model_(model) {}
  virtual ~Bbr2ModeBase() = default;
  Bbr2ModeBase(const Bbr2ModeBase&) = delete;
  Bbr2ModeBase& operator=(const Bbr2ModeBase&) = delete;

  // Becomes the current mode during |event|.
  virtual void Enter(const Bbr2CongestionEvent& event) = 0;
  // Takes one congestion event (|prior_in_flight|, |event_time|, |acked|, |lost|, |event|) and
  // returns the mode to be in next.
  virtual Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, time::Time event_time,
                                     const SendAlgorithmInterface::AckedPacketVector& acked,
                                     const SendAlgorithmInterface::LostPacketVector& lost,
                                     const Bbr2CongestionEvent& event) = 0;
  virtual Limits GetCwndLimits() const = 0;
  virtual bool IsProbingForBandwidth() const = 0;

 protected:
  const Bbr2Sender* sender_;
  Bbr2NetworkModel* model_;
};

}  // namespace quaro::kvt
