// One established kvt connection between two endpoints. It owns its paths (path 0 alone, or a
// map by path id with multipath), sends the session's stream and control frames over the paths
// the path scheduler picks, hands every received datagram to its path, and turns the events of
// its paths into the events of its single upper visitor, the session. The connection builder
// makes it once the handshake produced the packet writer and the crypter pair, and hears of its
// close through Connection::EventVisitor. Event-loop thread only; no locks.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/delayed_destructor.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/network/connection_interface.h"
#include "kvt/network/control_frame_manager.h"
#include "kvt/network/dangling_path.h"
#include "kvt/network/forged_protocol_serializer.h"
#include "kvt/network/packet_writer_interface.h"
#include "kvt/network/path.h"
#include "kvt/network/path_acceptor.h"
#include "kvt/network/path_scheduler.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/sent_frame_manager.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/data_packet.h"
#include "kvt/stream/tracer.h"
#include "transport/base/alarm.h"
#include "transport/memory/mem_slice.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class ConnectionPeer;
}  // namespace test

class Connection : public DelayedDestructor,
                   public ConnectionInterface,
                   public ControlFrameManager::Delegate,
                   public Path::EventVisitor,
                   public PathAcceptor::EventVisitor {
 public:
  using Delta = time::Time::Delta;
  using PathMap = PathAcceptor::PathMap;

  // The last-ack and time-wait waits.
  static constexpr Delta kCloseWaitDuration = Delta::FromMilliseconds(2000);
  // The session's queued bytes are read at most this often.
  static constexpr Delta kQueueingBytesInterval = Delta::FromMilliseconds(10);
  // The probe-reset period of every path while more than one path is open.
  static constexpr uint8_t kMultipathProbeResetPeriod = 8;

  // What a finished handshake tells the new connection.
  struct InitialInfo {
    // The first packet number the peer sends data with; invalid while unknown (zero RTT).
    PacketNumber peer_initial_packet_number;
    // The first packet number this side sends data with.
    PacketNumber self_initial_packet_number;
    // The round trip of the handshake; negative while the one-RTT handshake has not finished.
    time::Time::Delta handshake_rtt = time::Time::Delta::Zero();
    // A hint for the first RTT estimate; -1 when none.
    time::Time::Delta initial_rtt = time::Time::Delta::FromMicroseconds(-1);
    Optional<uint64_t> connection_id;
    // The client's address as the server sees it (client), or the server's local address (server).
    NetworkAddress local_public_address;
    Perspective perspective = Perspective::kClient;
    // The disguise header kind before data packets (0 none).
    uint8_t forged_protocol_type = 0;
    std::string trace_id;
    bool enable_connection_stats = true;
    bool enable_multipath = false;
  };

  // The connection builder's side: the close waits and the end of the connection, and the
  // addresses its paths come and go on.
  class EventVisitor {
   public:
    // |connection| received the peer's close and waits 2 s before it ends.
    virtual void OnStartTimeWait(Connection* connection) = 0;
    // |connection| sent its close and waits up to 2 s for the acknowledgement.
    virtual void OnStartLastAck(Connection* connection) = 0;
    // |connection| is over; the builder may destroy it.
    virtual void OnConnectionClosed(Connection* connection) = 0;
    // A path to |remote| joined |connection|.
    virtual void OnPathAccepted(Connection* connection, const NetworkAddress& remote) = 0;
    // The path to |remote| of |connection| closed.
    virtual void OnPathClosed(Connection* connection, const NetworkAddress& remote) = 0;
    // A path's peer address moved from |old_address| to |new_address|.
    virtual void OnRemoteAddressChanged(Connection* connection, const NetworkAddress& old_address,
                                        const NetworkAddress& new_address) = 0;
    virtual ~EventVisitor() = default;
  };

  // Makes a connection over |platform| (a counted reference, held until the connection is gone,
  // so a host may let its builder go from any callback) from |info|, sending through |writer|
  // (owned), sealing with |crypters| (shared; null: plain), reporting to |event_visitor| and
  // |visitor| (not owned; may be null), with |tracer| (may be null) and |config| (may be null).
  // The count of holders starts at 1 (the builder's); each holder lets go with DestroyFromLower
  // or DestroyFromUpper.
  static Connection* Create(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
                            std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters,
                            EventVisitor* event_visitor, ConnectionVisitor* visitor, Tracer* tracer,
                            const KvtConfig* config);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ConnectionInterface.
  ConnectionVisitor* RegisterVisitor(ConnectionVisitor* visitor) override;
  bool SendStreamData(const StreamFrame& frame) override;
  bool SendStreamDataGroup(const std::list<const StreamFrame*>& frames) override;
  void SendControlFrame(const ControlFrame& frame) override;
  void CloseConnection(ErrorCode code, const std::string& detail) override;
  void CloseStream(uint16_t stream_id, ErrorCode code, const std::string& detail) override;
  PathInterface* CreatePath(const NetworkAddress& local, const NetworkAddress& remote) override;
  void SetFromConfig(const KvtConfig& config) override;
  void SetContext(uint64_t context) override { context_ = context; }
  uint64_t GetContext() const override { return context_; }
  void SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) override;
  void SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate) override;
  void SetCongestionControlType(CongestionControlType type) override;
  void SetLossDetectionType(LossDetectionType type) override;
  void SetMtuDiscoveryTarget(uint32_t target) override;
  NetworkAddress remote() const override;
  NetworkAddress local() const override;
  Delta LinkRtt() const override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  const ConnectionStats& GetStats() const override;
  Perspective perspective() const override { return perspective_; }
  std::string Descriptor() const override;
  const std::string& TraceId() const override { return trace_id_; }
  bool IsHandshakeComplete() const override { return handshake_complete_; }
  bool IsMultipathEnabled() const override { return path_acceptor_ != nullptr; }
  void DestroyFromUpper() override;

  // ControlFrameManager::Delegate.
  bool CanSendControlFrame() override;
  void OnNeedToSendControlFrame(ControlFrame frame) override;

  // Path::EventVisitor.
  void OnCloseFrameAcked(time::Time now, const CloseFrame& frame) override;
  void OnCloseFrameLost(time::Time now, const CloseFrame& frame) override;
  void OnCloseFrameReceived(time::Time now, const std::vector<CloseFrame>& frames) override;
  void OnPathEventFrameAcked(time::Time now, const PathEventFrame& frame) override;
  void OnPathEventFrameReceived(time::Time now, const PathEventFrame& frame) override;
  void OnPathEventFrameLost(time::Time now, const PathEventFrame& frame) override;
  void OnControlFrameAcked(const ControlFrame& frame) override;
  void OnControlFrameLost(const ControlFrame& frame) override;
  void OnControlFrameReceived(Path* path, const ControlFrame& frame) override;
  void OnStreamFrameAckedInBulk(Path* path, uint16_t stream_id, const Path::StreamFrameList& frames,
                                Delta latest_rtt, time::Time now) override;
  void OnStreamFrameLostInBulk(Path* path, uint16_t stream_id, const Path::StreamFrameList& frames) override;
  void OnStreamFrameReceived(Path* path, const StreamFrame& frame) override;
  void OnMaxStreamFrameLengthChanged(Path* path, uint32_t length) override;
  void OnWriteBlocked(Path* path) override;
  void OnCanWrite(Path* path, time::Time now, uint32_t* queueing_bytes) override;
  void OnNetworkEvent(Path* path, NetworkEvent event) override;
  void OnRemoteAddressChanged(Path* path, const NetworkAddress& old_address,
                              const NetworkAddress& new_address) override;
  void OnHeadInflightStuck(Path* path, time::Time now, bool stuck) override;
  void OnTailLossProbeTimeout(Path* path, time::Time now, uint64_t consecutive_count) override;
  void OnTailLossProbeFinished(Path* path, time::Time now, RetransmissionTimeoutMode new_mode) override;
  void OnPathClosed(Path* path) override;
  void OnPathClosing(Path* path, Source source, ErrorCode code, const std::string& detail) override;
  uint32_t QueueingBytes(time::Time now) override;
  void OnPaddingPacket(Path* path, StreamFrame* frame, uint32_t capacity) override;
  void DisableFrameWriting() override { frame_writing_enabled_ = false; }
  void EnableFrameWriting() override { frame_writing_enabled_ = true; }

  // PathAcceptor::EventVisitor.
  void OnPathAccepted(Path* path, std::vector<DanglingPath::CachedDataPacket> cached) override;
  void OnPathClosed(DanglingPath* path, Source source, ErrorCode code, const std::string& detail) override;

  // Makes |visitor| (not owned; may be null) the builder's side; returns the previous one.
  EventVisitor* RegisterEventVisitor(EventVisitor* visitor);
  // Takes a datagram of this connection received at |self| from |peer|; false when it was
  // dropped (it does not unwrap, parse or decrypt).
  bool OnPacketReceived(const NetworkAddress& self, const NetworkAddress& peer, const memory::MemSlice& datagram);
  // Parses and decrypts |datagram| and hands it to its path; false when it does not parse.
  bool OnPacketReceivedInternalSlowPath(const NetworkAddress& self, const NetworkAddress& peer,
                                        const memory::MemSlice& datagram);
  // A datagram of this connection left; nothing to do.
  void OnPacketSent() {}
  // The session's queued bytes at |now|, read from it at most every 10 ms.
  uint32_t QueueingBytesAt(time::Time now);
  // The peer addresses of the closing paths, then of the open ones, each in path id order.
  std::vector<NetworkAddress> GetAllRemoteAddresses() const;
  // The one-RTT handshake of a connection made before it finished is complete: |info|, the
  // packet |writer| and the |crypters| replace the provisional ones. False (nothing changes) when
  // |info| names the other perspective.
  bool OnOneRttHandshakeFinished(const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
                                 std::shared_ptr<CrypterPair> crypters);
  // Both sides opened at once; |peer_initial| is the peer's first packet number.
  void OnSimultaneousOpen(PacketNumber peer_initial);
  // The builder lets go: the connection closes locally with |code| and |detail|.
  void DestroyFromLower(ErrorCode code, const std::string& detail);

  // Another holder of the connection.
  void AddRef() { ++ref_count_; }
  // One holder less; the last one destroys the connection (after the running dispatch).
  void Release();

  // The path the frames go to first (path 0 without multipath); null when none is open.
  Path* best_path() const;
  const PathMap& paths() const { return paths_; }
  const PathMap& closing_paths() const { return closing_paths_; }
  PathAcceptor* path_acceptor() const { return path_acceptor_.get(); }
  ForgedProtocolSerializer* forged_protocol_serializer() const { return forged_protocol_serializer_.get(); }
  const std::shared_ptr<CrypterPair>& crypters() const { return crypters_; }
  Tracer* tracer() const { return tracer_; }
  ErrorCode close_code() const { return close_code_; }
  bool closed_locally() const { return closed_locally_; }
  // Whether a last-ack or time wait runs.
  bool IsDelayClosing() const { return close_alarm_ != nullptr && close_alarm_->IsSet(); }
  friend std::ostream& operator<<(std::ostream& os, const Connection& connection) {
    return os << connection.Descriptor();
  }

 protected:
  ~Connection() override;

 private:
  friend class test::ConnectionPeer;

  enum class CloseWait : uint8_t { kNone, kLastAck, kTimeWait };

  Connection(std::shared_ptr<PlatformInterface> platform, const InitialInfo& info,
             std::unique_ptr<PacketWriterInterface> writer, std::shared_ptr<CrypterPair> crypters,
             EventVisitor* event_visitor, ConnectionVisitor* visitor, Tracer* tracer, const KvtConfig* config);

  time::Time Now() const { return clock_->Now(); }
  // The path form of |info| (path id 0 in multipath).
  Path::InitialInfo ToPathInfo(const InitialInfo& info) const;
  void OnOneRttHandshakeFinishedInternal(const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
                                         std::shared_ptr<CrypterPair> crypters);
  void OnPathZeroAlarm();
  void OnCloseAlarm();
  PathScheduler::PathList GetSendingPaths(time::Time now);
  void MaybeUpdateQueueingBytes(time::Time now);
  void SendCloseFrame(time::Time now, const CloseFrame& frame);
  void StartWaitForLastAck();
  void StartTimeWait();
  void CloseConnectionLocally(ErrorCode code, const std::string& detail);
  // Reports |path|'s closing to the visitor with its handle, which is then deleted.
  template <typename PathT>
  void NotifyUpperPathClosed(PathT* path, Source source, ErrorCode code, const std::string& detail);
  void UpdateTailLossProbeConfig();
  // Re-sends the in-flight frames of |source| on |target|; false when |target| refused one.
  bool ReinjectInflightPackets(time::Time now, Path* source, Path* target);
  // The path id a raw data packet names in its header (0 without one, 15 when too short).
  static uint8_t PathIdOfDatagram(const memory::MemSlice& datagram);
  // Drops the visitor and tells it the connection closed.
  void NotifyVisitorClosed(Source source, ErrorCode code, const std::string& detail);
  // Takes the visitor (the caller tells it the end): it hears nothing more.
  ConnectionVisitor* TakeVisitor();
  // Tells the builder, once, that the connection is over.
  void NotifyEventVisitorClosed();

  Perspective perspective_;
  bool closed_locally_ = false;
  bool frame_writing_enabled_ = true;
  ReinjectionStrategy reinjection_strategy_ = ReinjectionStrategy::kReinjectIfPossible;
  PathSchedulingStrategy path_scheduling_strategy_ = PathSchedulingStrategy::kDynamic;
  uint64_t context_ = 0;
  int ref_count_ = 1;
  EventVisitor* event_visitor_;
  ConnectionVisitor* visitor_;
  std::shared_ptr<PlatformInterface> platform_;
  const Clock* clock_;
  std::shared_ptr<CrypterPair> crypters_;
  DataPacket receive_packet_;
  Tracer* tracer_;
  std::string trace_id_;
  std::unique_ptr<base::Alarm> close_alarm_;
  CloseWait close_wait_ = CloseWait::kNone;
  std::unique_ptr<base::Alarm> path_zero_alarm_;
  std::unique_ptr<ForgedProtocolSerializer> forged_protocol_serializer_;
  InitialInfo initial_info_;
  PathMap paths_;
  PathMap closing_paths_;
  std::unique_ptr<PathAcceptor> path_acceptor_;
  SentFrameManager sent_frame_manager_{SentFrameManager::FrameManagerStrategy::kReportLastLoss};
  PathScheduler path_scheduler_;
  Optional<ControlFrameManager> control_frame_manager_;
  bool handshake_complete_ = false;
  uint32_t queueing_bytes_ = 0;
  time::Time queueing_bytes_time_;
  ErrorCode close_code_ = ErrorCode::kReset;
  bool close_reported_ = false;
};

}  // namespace quaro::kvt
