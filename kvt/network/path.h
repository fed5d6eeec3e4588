// The packet engine of one network path of a kvt connection: one local/remote address pair with
// its own packet numbers, acknowledgements, loss detection, congestion controller, pacer, MTU
// prober, padding, keep-alive, bandwidth probes and statistics. The connection owns its paths and
// hears from each through Path::EventVisitor; everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/clock.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/delayed_destructor.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/core/congestion_control/loss_detection_interface.h"
#include "kvt/core/congestion_control/pacing_sender.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "kvt/network/abnormal_network_detector.h"
#include "kvt/network/ack_algorithm.h"
#include "kvt/network/ack_collector.h"
#include "kvt/network/alive_keeper.h"
#include "kvt/network/bandwidth_limit_detector.h"
#include "kvt/network/congestion_feedback_manager.h"
#include "kvt/network/control_frame_manager_interface.h"
#include "kvt/network/incoming_packet_stream.h"
#include "kvt/network/incoming_reordering_tracker.h"
#include "kvt/network/loss_differentiation_algorithm.h"
#include "kvt/network/mtu_prober.h"
#include "kvt/network/network_event.h"
#include "kvt/network/outgoing_packet_stream.h"
#include "kvt/network/packet_writer_interface.h"
#include "kvt/network/padding_generator.h"
#include "kvt/network/path_handler.h"
#include "kvt/network/path_interface.h"
#include "kvt/network/pending_frames.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/probe_manager.h"
#include "kvt/network/reordering_tracker.h"
#include "kvt/network/retransmission_manager.h"
#include "kvt/network/rtt_stats.h"
#include "kvt/network/sent_packet_manager.h"
#include "kvt/network/traffic_policing_detector.h"
#include "kvt/network/trendline_estimator.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/data_packet.h"
#include "kvt/stream/tracer.h"
#include "transport/base/alarm.h"
#include "transport/base/timer.h"
#include "transport/container/small_vector.h"
#include "transport/memory/mem_slice.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class PathPeer;
}  // namespace test

class Path : public DelayedDestructor,
             public CongestionFeedbackManager::Delegate,
             public PathInterface,
             public AliveKeeper::Delegate,
             public PaddingGenerator::Delegate,
             public SentPacketManager::Delegate,
             public RetransmissionManager::Delegate,
             public MtuProber::Delegate,
             public ProbeManager::Delegate,
             public AckCollector::Delegate,
             public IncomingReorderingTracker::Delegate,
             public PendingFrames::Delegate {
 public:
  using Delta = time::Time::Delta;
  // Stream frames of one stream handed back together; the pointers live for the call.
  using StreamFrameList = container::SmallVector<const StreamFrame*, 10>;

  static constexpr Delta kDefaultRemoteTimeout = Delta::FromSeconds(7);
  static constexpr Delta kDefaultLinkStatsInterval = Delta::FromSeconds(1);
  // RTTs up to this are small: the path may switch to its small-RTT strategy.
  static constexpr Delta kDefaultSmallRtt = Delta::FromMilliseconds(30);
  static constexpr Delta kMaxInflightExpiredDelayLowerBound = Delta::FromSeconds(2);
  static constexpr Delta kMaxInflightExpiredDelayUpperBound = Delta::FromSeconds(10);
  // The path id written into packets of a path without one.
  static constexpr uint8_t kNoPathId = 15;

  // What a frame the pacer refuses becomes: refused (kDirect), or queued in the pending frames.
  enum class SendMode : uint8_t { kDirect = 0, kQueueWhenBlocked = 1 };
  enum State : uint8_t { kOpen = 0, kClosing = 1, kClosed = 2 };
  // What padding packets carry: filler bytes, or application data the connection offers.
  enum class PaddingType : uint8_t { kPlain = 0, kApplicationData = 1 };

  struct InitialInfo {
    PacketNumber peer_initial_packet_number;  // the peer's first packet number; invalid while unknown
    PacketNumber self_initial_packet_number;
    Delta initial_rtt;  // measured by the handshake; negative while the handshake has not finished
    Delta estimated_rtt = Delta::FromMicroseconds(-1);      // a fallback estimate; negative when unknown
    Optional<uint64_t> connection_id;
    Optional<uint8_t> path_id;
    NetworkAddress local_public_address;
    uint8_t forged_protocol = 0;
    std::string trace_text;
    bool enable_connection_stats = true;
  };

  // The connection's side of a path: everything that concerns streams, control frames and the
  // path's own life. Every call is skipped while the path has no visitor.
  class EventVisitor {
   public:
    virtual void OnCloseFrameAcked(time::Time now, const CloseFrame& frame) = 0;
    virtual void OnCloseFrameLost(time::Time now, const CloseFrame& frame) = 0;
    // The close frames of one received packet (possibly none).
    virtual void OnCloseFrameReceived(time::Time now, const std::vector<CloseFrame>& frames) = 0;
    virtual void OnPathEventFrameAcked(time::Time now, const PathEventFrame& frame) = 0;
    virtual void OnPathEventFrameReceived(time::Time now, const PathEventFrame& frame) = 0;
    virtual void OnPathEventFrameLost(time::Time now, const PathEventFrame& frame) = 0;
    virtual void OnControlFrameAcked(const ControlFrame& frame) = 0;
    virtual void OnControlFrameLost(const ControlFrame& frame) = 0;
    virtual void OnControlFrameReceived(Path* path, const ControlFrame& frame) = 0;
    // The |frames| of |stream_id| were acknowledged at |now|; |latest_rtt| is the path's newest sample.
    virtual void OnStreamFrameAckedInBulk(Path* path, uint16_t stream_id, const StreamFrameList& frames,
                                          Delta latest_rtt, time::Time now) = 0;
    virtual void OnStreamFrameLostInBulk(Path* path, uint16_t stream_id, const StreamFrameList& frames) = 0;
    virtual void OnStreamFrameReceived(Path* path, const StreamFrame& frame) = 0;
    // The largest stream payload that fits one packet of |path| became |length|.
    virtual void OnMaxStreamFrameLengthChanged(Path* path, uint32_t length) = 0;
    virtual void OnWriteBlocked(Path* path) = 0;
    // |path| may send at |now|; the connection writes and stores its queued bytes in
    // |queueing_bytes| (null when the path keeps no statistics).
    virtual void OnCanWrite(Path* path, time::Time now, uint32_t* queueing_bytes) = 0;
    virtual void OnNetworkEvent(Path* path, NetworkEvent event) = 0;
    virtual void OnRemoteAddressChanged(Path* path, const NetworkAddress& old_address,
                                        const NetworkAddress& new_address) = 0;
    // The oldest in-flight packets of |path| are stuck (|stuck|) or moving again.
    virtual void OnHeadInflightStuck(Path* path, time::Time now, bool stuck) = 0;
    virtual void OnTailLossProbeTimeout(Path* path, time::Time now, uint64_t consecutive_count) = 0;
    virtual void OnTailLossProbeFinished(Path* path, time::Time now, RetransmissionTimeoutMode new_mode) = 0;
    // |path| is closed; the connection may destroy it.
    virtual void OnPathClosed(Path* path) = 0;
    // |path| starts closing for |source|'s reason |code| and |detail|.
    virtual void OnPathClosing(Path* path, Source source, ErrorCode code, const std::string& detail) = 0;
    // The bytes queued above the path at |now|.
    virtual uint32_t QueueingBytes(time::Time now) = 0;
    // Fills the padding |frame| with up to |capacity| bytes of application data, or leaves it empty.
    virtual void OnPaddingPacket(Path* path, StreamFrame* frame, uint32_t capacity) = 0;
    // Frames handed back in a batch follow: hold new writes until EnableFrameWriting.
    virtual void DisableFrameWriting() = 0;
    virtual void EnableFrameWriting() = 0;
    virtual ~EventVisitor() = default;
  };

  // Destroys a path through its delayed destructor after detaching its visitor.
  struct Deleter {
    void operator()(Path* path) const;
  };

  // Makes a path over |platform| (a counted reference, held until the path is gone) from |info|,
  // sending through |writer| (owned) sealed with |crypters| (shared; null: plain), reporting to
  // |visitor| (may be null) through the handle |handler| (owned, pointed back at the path), with
  // |tracer| (not used for packets) and |config| (may be null). The caller owns the path and
  // destroys it with Destroy or a Deleter.
  static Path* Create(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
                      std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters,
                      EventVisitor* visitor, std::unique_ptr<PathHandler> handler, Tracer* tracer,
                      const KvtConfig* config);

  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  // PathInterface.
  void ClosePath(ErrorCode code, const std::string& detail) override;
  void SetFromConfig(const KvtConfig& config) override;
  void SetPreferenceRatioWithSpecifiedEndPoint(double ratio, Source source) override;
  NetworkAddress remote() const override;
  NetworkAddress local() const override;
  NetworkAddress local_public_address() const override { return local_public_address_; }
  const ConnectionStats& GetStats() const override;

  // Lifecycle (path.cc).
  // Takes the handshake's results: the initial numbers and RTT of |info|, the path's |writer|
  // (owned) and |crypters|.
  void OnOneRttHandshakeFinished(const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
                                 std::shared_ptr<CrypterPair> crypters);
  // Both sides opened at once: |peer_initial| is the peer's first packet number.
  void OnSimultaneousOpen(PacketNumber peer_initial);
  // Processes, on the next loop turn, the datagrams that arrived before the peer's first packet
  // number was known.
  void ProcessCachedPacketsBeforeHandshakeCompleted();
  // The peer's address became |new_remote|.
  void OnConnectionMigration(const NetworkAddress& new_remote);
  // Starts closing (refused, false, unless open): no more data, feedback or padding.
  bool StartClosingState();
  // A path event for this path arrived at |now|.
  void OnPathEventFrameReceived(time::Time now, const PathEventFrame& frame);
  // A path event of this path sent earlier was acknowledged at |now|.
  void OnPathEventFrameAcked(time::Time now, const PathEventFrame& frame);
  // Sets the packet size limit to |size| and tells the connection the stream payload limit.
  void SetMaxPacketSize(uint32_t size);
  // As SetMaxPacketSize, only when |size| differs from the current limit.
  void MaybeMaxPacketSizeChanged(uint32_t size);
  // Sets the MTU discovery target to |size|.
  void SetMtuDiscoveryTarget(uint32_t size);

  // Sending (path_sending.cc).
  // Sends the stream |frame| at |now|; when the pacer refuses, queues it (kQueueWhenBlocked) or
  // refuses it (false). Refused on a path that is not open.
  bool SendStreamData(time::Time now, const StreamFrame& frame, SendMode mode);
  // Sends |frames| at |now| packed into as few packets as possible, or queues or refuses them all.
  bool SendStreamDataGroup(time::Time now, std::span<const StreamFrame* const> frames, SendMode mode);
  // Sends the control |frame| now, or queues it (kQueueWhenBlocked) when the pacer refuses.
  void SendControlFrame(ControlFrame frame, SendMode mode);
  // Sends the close |frame| at |now|, in every state.
  bool SendCloseFrame(time::Time now, CloseFrame frame);
  // Sends the path event |frame| at |now|; nothing on a closed path.
  void SendPathEventFrame(time::Time now, PathEventFrame frame);
  // Whether a packet with |retransmittable| data may leave an open path at |now|.
  bool CanWrite(time::Time now, HasRetransmittableData retransmittable);
  // The application's minimum and maximum sending rates.
  void SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate);
  // The sender's minimum and maximum padding rates.
  void SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate);
  // Switches pacing on or off (|enable|), restarting the pacer's burst on a change.
  void EnablePacingSender(bool enable);

  // Receiving (path_receiving.cc).
  // Takes an unencrypted datagram from |remote| to |local|; true when it was accepted.
  bool OnPacketReceivedFastPath(const NetworkAddress& local, const NetworkAddress& remote,
                                const memory::MemSlice& datagram);
  // Takes a datagram the connection parsed into |packet|; true when it was accepted.
  bool OnPacketReceivedSlowPath(const NetworkAddress& local, const NetworkAddress& remote,
                                const memory::MemSlice& datagram, const DataPacket& packet);
  // A datagram left from |local| to |remote| as |number|; nothing to do.
  void OnPacketSent(const NetworkAddress& local, const NetworkAddress& remote, PacketNumber number);
  // Packet |number| sent at |sent_time| and declared lost was acknowledged at |now|.
  void OnSpuriousLostDetected(PacketNumber number, time::Time sent_time, time::Time now);

  // Timers and recovery (path_timers.cc).
  // Sets the low-resolution tick to |interval| (whole milliseconds) and re-arms it.
  void SetLowResolutionTimerInterval(Delta interval);
  // Starts a probe of this idle path toward half of |rate| for multipath scheduling; false while
  // an application or idle-path probe exists.
  bool ProbeIdlePath(Bandwidth rate);
  // Applies |config| to |controller| (nothing without one).
  void SetProbeFromConfig(const KvtConfig::ProbeConfig& config, ProbeController* controller);

  // Statistics and congestion control (path_statistics.cc).
  // Replaces the congestion controller by one of |type|, unless it already is one.
  void SetCongestionControlType(CongestionControlType type);
  // Replaces the loss detection by one of |type|, unless it already is one.
  void SetLossDetectionType(LossDetectionType type);
  // Writes a debug report every |interval| (positive and finite; anything else switches it off).
  void EnableDebugStats(Delta interval);

  // SentPacketManager::Delegate (path_sending.cc).
  void OnPacketSent(time::Time now, DataPacket* packet) override;
  void OnPacketNotSent(time::Time now, const DataPacket& packet) override;
  void OnWriteBlocked() override;
  void OnCanWrite(time::Time now) override;
  // AckCollector::Delegate.
  void OnComposedAckFrame(time::Time now, AckCollector::SerializedBytes frame) override;
  // CongestionFeedbackManager::Delegate.
  void OnComposedCongestionFeedback(time::Time now, CongestionFeedbackFrame frame) override;
  // AliveKeeper::Delegate.
  void OnRemoteTimeout() override;
  void TimeToPing(time::Time now) override;
  void OnExitLowPowerMode(time::Time now) override;
  // PaddingGenerator::Delegate.
  uint32_t TimeToSendPadding(time::Time now, uint32_t bytes) override;
  // MtuProber::Delegate.
  uint32_t TimeToProbeMtu(uint32_t size) override;
  void OnPathMtuChanged(uint32_t mtu) override;
  void OnProbeMtuFinished(uint32_t mtu, uint32_t target) override;
  // PendingFrames::Delegate.
  void OnFramesInvalid(std::vector<Frame> frames) override;
  // RetransmissionManager::Delegate (path_timers.cc).
  void OnNormalLossTimeout(time::Time now) override;
  void OnTailLossProbeTimeout(time::Time now, uint64_t consecutive_count, uint64_t probe_count) override;
  void OnAckStuckTimeout(time::Time now) override;
  std::unique_ptr<base::Timer> CreateTimer() override;
  void OnRetransmissionModeChanged(RetransmissionTimeoutMode old_mode, RetransmissionTimeoutMode new_mode) override;
  // ProbeManager::Delegate (path_timers.cc).
  void OnStartProbing(Bandwidth bandwidth) override;
  void OnStopProbing() override;
  void OnProbeEstimatedBandwidthUpdated(ProbeController* controller) override;
  void OnProbeControllerDestroyed(ProbeController* controller) override;
  // IncomingReorderingTracker::Delegate (path_receiving.cc).
  void OnIncomingReorderStateChanged(time::Time now, IncomingReorderingTracker::ReorderState state) override;

  // The connection's links.
  void set_visitor(EventVisitor* visitor) { visitor_ = visitor; }
  EventVisitor* visitor() const { return visitor_; }
  // The connection's control frame manager (not owned; may be null), from which packets
  // piggyback control frames.
  void set_control_frame_manager(ControlFrameManagerInterface* manager) { control_frames_.target = manager; }
  // Every how many consecutive probe timeouts loss detection runs instead of probes (0: never).
  void set_probe_reset_period(uint8_t period) { probe_reset_period_ = period; }
  PathHandler* path_handler() const { return path_handler_.get(); }
  // Takes the handle out of the path (the connection reports the path's closing with it).
  std::unique_ptr<PathHandler> TakePathHandler() { return std::move(path_handler_); }
  // Gives the path a handle, pointed back at it.
  void set_path_handler(std::unique_ptr<PathHandler> handler);

  State state() const { return state_; }
  // The path id, or 15 when the path has none.
  uint8_t path_id_or_default() const { return path_id_.value_or(kNoPathId); }
  const Optional<uint8_t>& path_id() const { return path_id_; }
  const Optional<uint64_t>& connection_id() const { return connection_id_; }
  OutgoingPacketStream& outgoing_packet_stream() { return outgoing_; }
  const OutgoingPacketStream& outgoing_packet_stream() const { return outgoing_; }
  const RttStats& rtt_stats() const { return rtt_stats_; }
  const SendAlgorithmInterface* send_algorithm() const { return sender_.get(); }
  Bandwidth PacingRate() const { return pacer_.PacingRate(); }
  Bandwidth BandwidthEstimate() const { return sender_ != nullptr ? sender_->BandwidthEstimate() : Bandwidth::Zero(); }
  uint32_t max_packet_size() const { return max_packet_size_; }
  double preference_ratio() const { return preference_ratio_; }
  // The transit time the path scheduler expects for a packet on this path; infinite until known.
  Delta predicted_transit_time() const { return predicted_transit_time_; }
  // The retransmission manager's count of probe timeouts since the last acknowledgement.
  uint64_t consecutive_pto_count() const { return retransmission_manager_.consecutive_count(); }
  // Whether the path's writer cannot take datagrams for now.
  bool IsWriteBlocked() const { return writer_ != nullptr && writer_->IsWriteBlocked(); }
  // Whether the oldest in-flight packets were reported stuck and have not moved since.
  bool head_inflight_stuck() const { return head_inflight_stuck_; }
  RetransmissionTimeoutMode retransmission_mode() const { return retransmission_manager_.mode(); }
  Tracer* tracer() const { return tracer_; }
  // The path's log tag: "[" connection id "|" path id "|" local "->" remote "] ".
  std::string Descriptor() const;
  friend std::ostream& operator<<(std::ostream& os, const Path& path) { return os << path.Descriptor(); }

 protected:
  ~Path() override;

 private:
  friend class test::PathPeer;

  // The connection's control frame manager, set after the sent-packet manager was made.
  struct ControlFrameManagerLink : public ControlFrameManagerInterface {
    bool WillingToWrite() const override { return target != nullptr && target->WillingToWrite(); }
    ControlFrame GetNextFrameForPiggybacking() override { return target->GetNextFrameForPiggybacking(); }
    uint32_t NextFrameSizeForPiggybacking() const override { return target->NextFrameSizeForPiggybacking(); }
    ControlFrameManagerInterface* target = nullptr;
  };

  // A timer lent to the retransmission manager: each run holds the path's destruction back
  // until the manager's own code has returned.
  class GuardedTimer;

  // The settings that low-power mode slows down, as they were.
  struct NormalPowerSettings {
    Optional<Delta> congestion_feedback_interval;
    Optional<Delta> low_resolution_timer_interval;
    Optional<Delta> update_stats_interval;
  };

  Path(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
       std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters, EventVisitor* visitor,
       std::unique_ptr<PathHandler> handler, Tracer* tracer, const KvtConfig* config);

  // path.cc
  void ClosePathLocally(const std::string& reason, Source source, ErrorCode code, const std::string& detail);
  void StartTimeWait();
  void OnTimeWaitAlarm();
  // Closes the path with kPacketNumbersExhausted: its key has only the reserved numbers left.
  void OnPacketNumbersUsedUp();
  void OnReplayAlarm();
  // The send and ACK alarms, run with the path's destruction held back.
  void OnSendAlarm();
  void OnAckAlarm();
  // Rebuilds the receive packet, empty and bound to the current crypter pair.
  void ResetReceivePacket();
  // Whether |frame| names this path (its path id, 15 for none).
  bool IsOwnPathEvent(const PathEventFrame& frame) const;
  // Whether |number| is the peer's first packet number, compared in that number's space.
  bool IsPeerInitialPacketNumber(PacketNumber number) const;
  // Whether |frame| is a validate request naming the peer's first packet number (one to answer).
  bool IsValidateToAnswer(const PathEventFrame& frame) const;

  // path_sending.cc
  // Arms the close of OnPacketNumbersUsedUp when only the reserved numbers are left under the key.
  void MaybeCloseOnUsedUpNumbers(time::Time now);
  void FlushPendingFrams(time::Time now);
  uint32_t AddPaddingPacket(time::Time now, uint32_t size, PaddingType type);
  void ReinjectAllQueuedAndInflightPkts(const std::string& reason);
  // Hands |frames| back to the connection as lost, stream frames per stream in one call each.
  void ReportFramesLost(time::Time now, std::vector<Frame>& frames);
  // Reports the frames of packets that were not sent (OnPacketNotSent) lost, as expired ones are.
  void ReportUnsentFrames();

  // path_receiving.cc
  bool OnPacketReceivedCommonPath(uint32_t size, PacketNumber number, const memory::MemSlice& datagram);
  // What the single-stream-frame lane did with a datagram.
  enum class FastLane : uint8_t { kNotApplicable, kTaken, kRefused };
  // Delivers a datagram of one plain stream frame without parsing it into a packet.
  FastLane TryFastStreamLane(const NetworkAddress& remote, const memory::MemSlice& datagram, PacketNumber number);
  // Moves the path to |remote| for the new packet |number| that came from there; where the cipher
  // authenticates the number, only when it is the peer's newest (see path_receiving.cc).
  void MaybeMigrate(const NetworkAddress& remote, PacketNumber number);
  void ProcessDataPacket(const DataPacket& packet);
  void UpdateRecvSideStats(uint32_t packet_bytes, uint32_t stream_bytes, uint32_t ack_bytes, uint32_t padding_bytes);
  void DeliverStreamFrame(const StreamFrame& frame);
  void ProcessControlFrames(const std::vector<ControlFrame>& frames);
  void ProcessStreamFrames(const DataPacket::StreamFrames& frames);
  void ProcessAckFrames(time::Time now, const UnclearVector<AckFrame>& acks);
  bool DoAckPackets(const UnclearVector<AckFrame>& acks, time::Time now);
  void ProcessPathEventFrames(time::Time now, const std::vector<PathEventFrame>& frames);
  // Declares lost what the loss detection finds at |now|, measured from the largest acknowledged
  // (|from_largest_acked|) or the largest sent packet; |delay| >= 0 loses every packet that old.
  void InvokeLossDetection(time::Time now, bool from_largest_acked, Delta delay);
  void MaybeInvokeCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time now);
  void DelayCallbackFrames(time::Time now, const SendAlgorithmInterface::AckedPacketVector& acked,
                           const SendAlgorithmInterface::LostPacketVector& lost);

  // path_timers.cc
  void OnLowResolutionTimer();
  void OnProbeTimer();
  void CheckLostPacket(time::Time now);
  void EnterLowPowerMode(time::Time now);

  // path_statistics.cc
  void UpdateStats(time::Time now);
  void OnLinkStatsUpdated(time::Time now);
  void UpdateBandwidthLimitStatus(time::Time now);
  void MaybeDynamicallyChangeLossDetectionAlgorithm();
  void UpdatePredictedTransitTime();
  void MaybeAdjustStrategyInSmallRtt(Delta rtt);
  void RevertCongestionControlToBBR(time::Time now);
  void ShowDebugStats(time::Time now);
  void OnSendAlgorithmUpdated();

  EventVisitor* visitor_;
  std::shared_ptr<PlatformInterface> platform_;
  const Clock* clock_;
  time::Time creation_time_;
  PacketNumber peer_initial_packet_number_;
  Optional<uint64_t> connection_id_;
  Optional<uint8_t> path_id_;
  State state_ = kOpen;
  // Option flags.
  bool pacing_off_ = false;
  bool dynamic_loss_detection_ = true;
  bool head_inflight_stuck_ = false;
  bool adaptive_congestion_control_ = false;
  bool cc_debug_stats_ = false;
  PaddingType padding_type_ = PaddingType::kPlain;
  uint16_t max_pto_count_ = 65535;
  uint8_t probe_reset_period_ = 0;
  uint16_t insane_packet_limit_ = 65535;
  uint16_t insane_packet_count_ = 0;
  // When a repeated first packet of the peer last had its path events honoured.
  Optional<time::Time> last_repeated_first_packet_;
  uint32_t max_packet_size_ = kDefaultMaxPacketSize();
  Delta low_resolution_timer_interval_ = Delta::FromMilliseconds(200);
  Delta update_stats_interval_ = Delta::FromMilliseconds(500);
  Delta link_stats_interval_ = kDefaultLinkStatsInterval;
  Delta max_inflight_expired_delay_ = Delta::FromSeconds(3);
  double preference_ratio_ = 1.0;
  Delta predicted_transit_time_ = Delta::Infinite();
  uint8_t path_prediction_strategy_ = 1;
  Optional<uint32_t> link_stats_packet_count_;
  Delta debug_stats_interval_;
  time::Time last_debug_stats_time_;
  time::Time last_stats_update_time_;
  uint32_t cumulative_acked_bytes_ = 0;
  Delta last_ack_delay_ = Delta::FromMicroseconds(-1);

  RttStats rtt_stats_;
  std::shared_ptr<CrypterPair> crypters_;
  DataPacket receive_packet_;
  PacingSender pacer_;
  std::unique_ptr<SendAlgorithmInterface> sender_;
  std::unique_ptr<LossDetectionInterface> loss_detection_;
  MtuProber mtu_prober_;
  Tracer* tracer_;
  std::string trace_text_;
  IncomingPacketStream incoming_;
  OutgoingPacketStream outgoing_;
  std::unique_ptr<base::Alarm> send_alarm_;
  std::unique_ptr<base::Alarm> ack_alarm_;
  std::unique_ptr<base::Alarm> reorder_alarm_;
  std::unique_ptr<base::Alarm> replay_alarm_;
  std::unique_ptr<base::Alarm> time_wait_alarm_;
  // Set to fire at once when the key's packet numbers run out (created then).
  std::unique_ptr<base::Alarm> used_up_alarm_;
  ControlFrameManagerLink control_frames_;
  std::unique_ptr<AckCollector> ack_collector_;
  PacketWriterInterface* writer_;
  std::unique_ptr<SentPacketManager> sent_packet_manager_;
  PendingFrames pending_frames_;
  // The frames of packets that could not be serialized, reported lost from the send alarm or the
  // tick.
  std::vector<Frame> unsent_frames_;
  ReorderingTracker reordering_tracker_;
  PaddingGenerator padding_generator_;
  AliveKeeper alive_keeper_;
  RetransmissionManager retransmission_manager_;
  ProbeManager probe_manager_;
  IncomingReorderingTracker incoming_reordering_tracker_;
  std::unique_ptr<base::Timer> low_resolution_timer_;
  std::unique_ptr<base::Timer> probing_timer_;
  std::unique_ptr<ConnectionStats> stats_;
  std::unique_ptr<ConnectionStats> previous_stats_;
  std::unique_ptr<CongestionFeedbackManager> feedback_manager_;
  std::unique_ptr<AbnormalNetworkDetector> abnormal_network_detector_;
  std::unique_ptr<LossDifferentiationAlgorithm> loss_differentiation_;
  std::unique_ptr<BandwidthLimitDetector> bandwidth_limit_detector_;
  std::unique_ptr<TrafficPolicingDetector> traffic_policing_detector_;
  std::unique_ptr<TrendlineEstimator> trendline_estimator_;
  std::unique_ptr<AckAlgorithm> ack_algorithm_;
  std::unique_ptr<PathHandler> path_handler_;
  Optional<NormalPowerSettings> normal_power_settings_;
  ProbeController* application_probe_ = nullptr;
  ProbeController* slow_start_probe_ = nullptr;
  ProbeController* idle_path_probe_ = nullptr;
  NetworkAddress local_public_address_;
  std::vector<memory::MemSlice> cached_datagrams_;

  // The packets and sizes of the congestion event being gathered.
  SendAlgorithmInterface::AckedPacketVector acked_packets_;
  SendAlgorithmInterface::LostPacketVector lost_packets_;
  MtuProber::Sizes acked_sizes_;
  MtuProber::Sizes lost_sizes_;
};

}  // namespace quaro::kvt
