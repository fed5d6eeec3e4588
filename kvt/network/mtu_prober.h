// Searches one path's maximum packet size upward: on send opportunities it asks the path for
// padded probe packets of chosen sizes, raises the path's MTU whenever a larger packet is
// acknowledged, and stops at the discovery target or when probes keep getting lost. With
// fall-back detection on it then watches the MTU and lowers it again when the path stops
// carrying it.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/base/clock.h"
#include "kvt/base/packet_number.h"
#include "kvt/network/mtu_fallback_observer.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class DataPacket;

namespace test {
class MtuProberPeer;
}  // namespace test

class MtuProber : public MtuFallbackObserver::Delegate {
 public:
  using Sizes = MtuFallbackObserver::Sizes;

  // No path is probed beyond this size.
  static constexpr uint32_t kMaxMtuDiscoveryTarget = 1450;

  class Delegate {
   public:
    // Send one probe packet of |size| bytes now; returns the bytes sent (0 when nothing went).
    virtual uint32_t TimeToProbeMtu(uint32_t size) = 0;
    // The path's maximum packet size becomes |mtu|.
    virtual void OnPathMtuChanged(uint32_t mtu) = 0;
    // The search ended at |mtu| with the discovery target |target|.
    virtual void OnProbeMtuFinished(uint32_t mtu, uint32_t target) = 0;
    virtual ~Delegate() = default;
  };

  // Makes a prober for |delegate| (not owned) reading |clock|.
  MtuProber(Delegate* delegate, const Clock* clock);
  MtuProber(const MtuProber&) = delete;
  MtuProber& operator=(const MtuProber&) = delete;

  // Sets the discovery target to |target| (at most 1450) and starts the current search step over.
  void set_mtu_discovery_target(uint32_t target);
  // The path's maximum packet size became |size|.
  void set_max_packet_size(uint32_t size);
  // |size| is the size the path was configured with: the floor of any fall-back.
  void MarkAsOriginMaxPacketSize(uint32_t size);
  // Switches fall-back detection on or off (|enable|) at |now|.
  void SetEnbaleMtuFallbackDetection(bool enable, time::Time now);
  // A send opportunity before packet |next_packet_number| at |now|: may ask for a probe.
  void MaybeProbeMtu(PacketNumber next_packet_number, time::Time now);
  // |packet| was sent at |now|.
  void OnPacketSent(const DataPacket& packet, time::Time now);
  // Takes the sizes of the packets newly acknowledged and lost at |now|.
  void OnPacketAckedAndLostInBulk(const Sizes& acked, const Sizes& lost, time::Time now);
  // Searches again toward the discovery target (nothing when it is reached).
  void Restart();

  // MtuFallbackObserver::Delegate.
  void OnMtuFallbackDetected(uint32_t mtu, time::Time now) override;
  void TimeToProbeMtu(uint32_t size) override;

  uint32_t current_mtu() const { return current_mtu_; }
  uint32_t final_target() const { return final_target_; }
  uint32_t current_target() const { return current_target_; }
  uint32_t probe_size() const { return probe_size_; }
  bool finished() const { return finished_; }
  bool fallback_detection() const { return fallback_detection_; }
  const MtuFallbackObserver* fallback_observer() const { return observer_.get(); }

 private:
  friend class test::MtuProberPeer;

  void ResetSearchState();
  void MaybeEnableFallbackDetection(time::Time now);
  void Discover();
  void Finish(time::Time now);

  Delegate* delegate_;
  uint64_t probe_count_ = 0;
  uint64_t probe_losses_ = 0;
  uint32_t current_mtu_ = 1000;
  uint32_t origin_max_packet_size_ = 1000;
  uint32_t final_target_ = kMaxMtuDiscoveryTarget;
  uint32_t probe_size_ = 0;
  uint32_t current_target_ = kMaxMtuDiscoveryTarget;
  uint32_t probe_interval_ = 50;
  PacketNumber next_probe_packet_number_;
  std::unique_ptr<MtuFallbackObserver> observer_;
  const Clock* clock_;
  bool finished_ = false;
  bool fallback_detection_ = false;
};

}  // namespace quaro::kvt
