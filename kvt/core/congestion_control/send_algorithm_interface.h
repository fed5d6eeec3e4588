// The congestion-control sender of a path: the path tells it of every sent, acknowledged and lost
// packet and asks it when the next packet may leave and at what rate. Create builds a sender of a
// chosen kind and hands it the window, estimate and settings of the sender it replaces.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ConnectionStats;
class Random;
class RttStats;
class UnackedPacketMapInterface;

// Returns the name of |type| ("CubicBytes" ... "Copa"), "unknown type" beyond 10.
std::string CongestionControlTypeToString(CongestionControlType type);

class SendAlgorithmInterface {
 public:
  using Delta = time::Time::Delta;

  // Windows count bytes in segments of this size.
  static constexpr uint32_t kDefaultTcpMss = 1460;
  // The largest window in segments that the factory gives any sender.
  static constexpr uint32_t kMaxCongestionWindowPackets = 43666;

  // One acknowledged or lost packet. A lost packet carries -1 in both times, and 0 bytes when it
  // was larger than the path's maximum packet size.
  struct CongestionPacket {
    PacketNumber packet_number;
    uint32_t bytes = 0;
    Delta receive_time = Delta::FromMicroseconds(-1);  // the peer's, as its ACK frame reported it
    Delta rtt = Delta::FromMicroseconds(-1);           // ack-delay corrected

    // Writes number "|" bytes "|" receive time "|" RTT, the times in ms.
    friend std::ostream& operator<<(std::ostream& os, const CongestionPacket& packet);
  };

  // The packets one ACK batch acknowledged, in frame order, with the ACK delay the batch's last
  // ACK frame reported (-1 when none).
  class AckedPacketVector : public std::vector<CongestionPacket> {
   public:
    Delta ack_delay = Delta::FromMicroseconds(-1);
  };
  using LostPacketVector = std::vector<CongestionPacket>;

  struct ApplicationParams {
    Bandwidth min_source;
    Bandwidth max_source;
  };
  struct PaddingLimits {
    Bandwidth min_padding;
    Bandwidth max_padding;
  };

  // Settings handed to a sender; each is present or absent.
  struct Config {
    Optional<uint32_t> initial_cwin_in_packet;
    Optional<Bandwidth> initial_bandwidth_estimation;
    Optional<ApplicationParams> application_params;
    Optional<Bandwidth> actual_source_bitrate;
    Optional<uint32_t> private_flags;
    Optional<float> congestion_window_compensation_jitter_gain;
    Optional<bool> enable_congestion_window_jitter_compensation;
    Optional<CongestionWindowCompensationMode> congestion_window_compensation_mode;
    Optional<bool> use_probed_bandwidth_in_slow_start;
    Optional<bool> enable_traffic_shaping_detection;
    Optional<Delta> expire_time_to_reset_shaping_detector;
    Optional<Delta> expire_time_to_reset_shaping_estimate;
    Optional<uint32_t> slowstart_acceleration_max_rtt_num;
    Optional<Delta> slowstart_acceleration_max_duration;
    Optional<bool> allow_quit_slowstart_in_applimited;
    Optional<bool> enable_conservative_probe_rtt_mode;
    Optional<PaddingLimits> padding_limits;

    // Writes the present printable fields, each as ", name: value".
    friend std::ostream& operator<<(std::ostream& os, const Config& config);
  };

  SendAlgorithmInterface() = default;
  virtual ~SendAlgorithmInterface() = default;
  SendAlgorithmInterface(const SendAlgorithmInterface&) = delete;
  SendAlgorithmInterface& operator=(const SendAlgorithmInterface&) = delete;

  // Builds the sender of |type| at |now| over the path's |rtt|, |unacked| map, |random| source and
  // |stats| (may be null). |initial_window_in_packets| is read and written back: taken from
  // |previous|'s window when that has one, then capped at 43666. With |previous|, the new sender
  // inherits its settings and bandwidth estimate. Null for a type without a sender.
  static std::unique_ptr<SendAlgorithmInterface> Create(time::Time now, const RttStats* rtt,
                                                        const UnackedPacketMapInterface* unacked,
                                                        CongestionControlType type, Random* random,
                                                        ConnectionStats* stats, uint32_t* initial_window_in_packets,
                                                        const SendAlgorithmInterface* previous);

  // Whether the sender wants probing (padding) packets now.
  virtual bool ShouldSendProbingPacket() { return false; }
  // Takes one congestion event at |event_time|: the |acked| and |lost| packets of one ACK batch or
  // loss check, |prior_in_flight| bytes in flight before it, |rtt_updated| when it gave an RTT sample.
  virtual void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                                 const AckedPacketVector& acked, const LostPacketVector& lost) = 0;
  // Records packet |number| of |bytes| sent at |sent_time| with |bytes_in_flight| in flight
  // before it, carrying retransmittable data or not.
  virtual void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                            bool has_retransmittable_data) = 0;
  // Takes a retransmission timeout; |packets_retransmitted| when it resent packets.
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // Returns how long a packet must wait at |now| with |bytes_in_flight|: 0 to send now, infinite
  // while the window is full.
  virtual Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) = 0;
  virtual Bandwidth PacingRate() const { return Bandwidth::Zero(); }
  virtual Bandwidth PaddingRate() const { return Bandwidth::Zero(); }
  virtual Bandwidth BandwidthEstimate() const = 0;
  // The congestion window in bytes.
  virtual uint32_t GetCongestionWindow() const = 0;
  // Extra window bytes granted for reordering and ACK jitter.
  virtual uint32_t GetCongestionWindowCompensation() const { return 0; }
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual std::string GetDebugState() const { return std::string(); }
  virtual uint32_t GetSlowStartThreshold() const = 0;
  virtual CongestionControlType GetCongestionControlType() const = 0;
  // Whether the path may start a bandwidth probe now.
  virtual bool CanProbe() const { return true; }
  // Tells the sender at |now| that the application had nothing to send with |bytes_in_flight|.
  virtual void OnApplicationLimited(time::Time /*now*/, uint32_t /*bytes_in_flight*/) {}
  virtual bool InApplicationLimited() const { return false; }
  // Whether the path runs its pacer for this sender.
  virtual bool ShouldPace() const { return true; }
  // Applies the fields of |config| that the sender itself knows.
  virtual void OnConfigChanged(const Config& config) = 0;

  // The base settings as a Config, for handing over to a successor.
  Config GetLocalConfig() const;
  // Applies |config|: the base settings here, then the sender's own through OnConfigChanged.
  void SetFromConfig(const Config& config);
  // The padding rate kept within the padding limits: 0 without a max padding.
  Bandwidth LimitedPaddingRate() const;

  Bandwidth min_source() const { return min_source_; }
  Bandwidth max_source() const { return max_source_; }
  Bandwidth min_padding() const { return min_padding_; }
  Bandwidth max_padding() const { return max_padding_; }
  float jitter_gain() const { return jitter_gain_; }
  CongestionWindowCompensationMode compensation_mode() const { return compensation_mode_; }
  uint32_t private_flags() const { return private_flags_; }
  bool jitter_compensation() const { return jitter_compensation_; }
  bool use_probed_bandwidth_in_slow_start() const { return use_probed_bandwidth_in_slow_start_; }
  bool traffic_shaping_detection() const { return traffic_shaping_detection_; }

 protected:
  Bandwidth min_source_ = Bandwidth::Infinite();
  Bandwidth max_source_ = Bandwidth::Infinite();
  Bandwidth min_padding_;
  Bandwidth max_padding_;
  float jitter_gain_ = 1.0f;
  CongestionWindowCompensationMode compensation_mode_{};
  uint32_t private_flags_ = 0;
  bool jitter_compensation_ = true;
  bool use_probed_bandwidth_in_slow_start_ = false;
  bool traffic_shaping_detection_ = false;
};

// The segment size that every window of the senders counts in.
inline constexpr uint32_t kMss = SendAlgorithmInterface::kDefaultTcpMss;

}  // namespace quaro::kvt
