// A kvt session: it sits on one established connection, owns every stream of it, decides which
// stream writes next and what becomes of a frame for an unknown stream id, and reports to one
// SessionVisitor. It is the connection's ConnectionVisitor and every stream's StreamBaseVisitor.
// Streams and closing live in session.cc, frames and connection events in session_frames.cc.
// Event-loop thread only; every entry point holds the destruction guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kvt/base/clock.h"
#include "kvt/base/delayed_destructor.h"
#include "kvt/network/bidirectional_stream.h"
#include "kvt/network/connection_interface.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/session_interface.h"
#include "kvt/network/stream_id_manager.h"
#include "kvt/network/stream_map.h"
#include "kvt/network/time_wait_streams.h"
#include "kvt/network/uninitialized_stream_cache.h"
#include "kvt/network/write_scheduler.h"
#include "kvt/stream/stream_base_visitor.h"
#include "kvt/stream/stream_factory_interface.h"
#include "kvt/stream/tracer.h"
#include "transport/base/alarm.h"

namespace quaro::kvt {

// A single close of a stream: drop the callbacks and do not wait for queued data.
inline constexpr DestroyStreamOption kCloseStreamOption{true, true, false};

namespace test {
class SessionPeer;
}  // namespace test

class Session : public SessionInterface,
                public DelayedDestructor,
                public ConnectionVisitor,
                public StreamBaseVisitor,
                public UninitializedStreamCache::Delegate,
                public BidirectionalStream::Delegate,
                public TimeWaitStreams::Delegate {
 public:
  using ConnectionPtr = std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter>;
  using Delta = time::Time::Delta;

  // Metas longer than this are refused.
  static constexpr size_t kMaxMetaSize = 512;
  // The close delay for a negative delay with no error, and the longest delay.
  static constexpr Delta kMaxCloseDelay = Delta::FromSeconds(300);
  // Each bidirectional stream the peer opens takes one of this side's own stream ids for its
  // outgoing half: the peer's streams may hold at most half of them, so that this side can always
  // open streams of its own.
  static constexpr int kMaxPeerOpenedBidirectionalStreams = StreamIdManager::kMaxIdsPerSide / 2;

  Session(ConnectionPtr connection, StreamFactoryInterface* factory, SessionVisitor* visitor,
          PlatformInterface* platform, const KvtConfig* config, Tracer* tracer);

  // SessionInterface.
  StreamInterface* GetStream(uint16_t stream_id) override;
  StreamInterface* CreateBidirectionalStream(uint16_t type_id, std::vector<uint8_t> meta, uint64_t context) override;
  void DestroyBidirectionalStream(uint16_t stream_id, ErrorCode code, const std::string& detail, Direction directions,
                                  DestroyStreamOption option) override;
  StreamInterface* CreateOutgoingStream(uint16_t type_id, std::vector<uint8_t> meta, uint64_t context) override;
  PathInterface* CreatePath(const NetworkAddress& local, const NetworkAddress& remote) override;
  void DestroyOutgoingStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                             DestroyStreamOption option) override;
  void DestroyIncomingStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                             DestroyStreamOption option) override;
  void RegisterVisitor(SessionVisitor* visitor) override { visitor_ = visitor; }
  void CloseSession(ErrorCode code, const std::string& detail, Delta delay) override;
  void SetFromConfig(const KvtConfig& config) override;
  void SetContext(uint64_t context) override;
  uint64_t GetContext() const override;
  void SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) override;
  void SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate) override;
  void SetCongestionControlType(CongestionControlType type) override;
  void SetLossDetectionType(LossDetectionType type) override;
  NetworkAddress remote() const override;
  NetworkAddress local() const override;
  Delta LinkRtt() const override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  const ConnectionStats& GetStats() const override;
  uint64_t QueueingBytes() const override { return queueing_bytes_; }
  uint32_t MaxFrameSize() const override { return max_frame_payload_; }
  bool IsHandshakeComplete() const override;
  bool IsMultipathEnabled() const override;
  void Destroy() override;

  // ConnectionVisitor.
  void OnFrameAckedInBulk(uint16_t stream_id, const ConnectionVisitor::StreamFrameList& frames,
                          time::Time now) override;
  void OnFrameLostInBulk(uint16_t stream_id, const ConnectionVisitor::StreamFrameList& frames) override;
  void OnFrameLost(const StreamFrame& frame) override;
  void OnStreamFrameReceived(const StreamFrame& frame) override;
  void OnControlFrameReceived(const ControlFrame& frame) override;
  void OnMaxStreamFrameLengthChanged(uint32_t length) override;
  void OnStreamClosed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) override;
  void OnConnectionClosed(Source source, ErrorCode code, const std::string& detail) override;
  void OnWriteBlocked() override;
  void OnCanWrite(uint32_t* queueing_bytes) override;
  void OnNetworkEvent(NetworkEvent event) override;
  void OnRemoteAddressChanged(const NetworkAddress& old_address, const NetworkAddress& new_address) override;
  bool WillingToWrite() override;
  void OnPathValidated(PathInterface* path) override;
  void OnPathCreatedByRemote(PathInterface* path) override;
  void OnPathClosed(PathInterface* path, Source source, ErrorCode code, const std::string& detail) override;
  uint32_t QueueingBytes() override { return static_cast<uint32_t>(queueing_bytes_); }
  void OnPaddingPacket(StreamFrame* frame, uint32_t max_payload) override;
  void OnHandshakeComplete() override;

  // StreamBaseVisitor.
  WriteResult WriteData(const StreamFrame& frame) override;
  WriteResult WriteDataGroup(const std::vector<const StreamFrame*>& frames) override;
  void SendBlocked(uint16_t stream_id, uint64_t offset) override;
  void SendWindowUpdate(uint16_t stream_id, uint64_t offset) override;
  void SendFinish(uint16_t stream_id, uint64_t offset) override;
  void SendOption(uint16_t stream_id, const Options& options) override;
  std::unique_ptr<base::Timer> CreateTimer() override { return platform_->CreateTimer(); }
  std::unique_ptr<base::Alarm> CreateAlarm() override { return platform_->CreateAlarm(nullptr); }
  void OnStreamDestroyed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) override;
  void OnUnrecoverableError(ErrorCode code, const std::string& detail) override;
  void OnQueueingBytesUpdated(int64_t delta) override;
  void OnHandshakeFinish(uint16_t stream_id, Delta network_delay, Delta write_delay) override;
  void UpdateStreamPriority(uint16_t stream_id, Priority priority) override;
  void MarkStreamReady(uint16_t stream_id, uint32_t bytes) override;
  uint64_t TraceId() const override;

  // UninitializedStreamCache::Delegate.
  void OnUninitializedStreamExpired(const std::vector<uint16_t>& ids) override;

  // BidirectionalStream::Delegate.
  void DestroyOutgoingStreamByBidirectional(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                            DestroyStreamOption option) override;
  void DestroyIncomingStreamByBidirectional(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                            DestroyStreamOption option) override;
  void OnBidirectionalStreamCurrentDirectionChanged(uint16_t bidirectional_id, ErrorCode code,
                                                    const std::string& detail, BidirectionalStream::NotifyMode mode,
                                                    Direction closed) override;
  void OnBidirectionalStreamDestruct(const StreamRef& outgoing) override;

  Perspective perspective() const { return perspective_; }
  bool closed() const { return closed_; }
  bool write_blocked() const { return write_blocked_; }

 protected:
  ~Session() override;

 private:
  friend class test::SessionPeer;

  // The session's own options: the write-blocked flag follows the congestion-control limit.
  void SetLocalConfig(const KvtConfig* config);

  // Streams.
  StreamRef CreateOutgoingStreamInternal(uint16_t type_id, std::vector<uint8_t> meta, uint8_t mode, uint64_t context,
                                         std::optional<uint16_t> bidirectional_id);
  BidirectionalStream* CreateBidirectionalStreamInternal(uint16_t type_id, std::vector<uint8_t> meta,
                                                         uint64_t context, std::optional<uint16_t> bidirectional_id);
  bool GetAvailableOutgoingStreamId(uint16_t* id);
  // Whether |stream| is one half of a bidirectional stream the session holds.
  BidirectionalStream* BidirectionalOf(const StreamBase* stream) const;
  void MoveOutgoingStreamToClosingList(uint16_t id, Source source, ErrorCode code, const std::string& detail,
                                       DestroyStreamOption option);
  void MoveIncomingStreamToClosingList(uint16_t id, Source source, ErrorCode code, const std::string& detail,
                                       DestroyStreamOption option);
  void DestroyClosingStream(uint16_t id, Source source, ErrorCode code, const std::string& detail);
  void DestroyClosingOutgoingStream(uint16_t id, Source source, ErrorCode code, const std::string& detail);
  void DestroyClosingIncomingStream(uint16_t id, Source source, ErrorCode code, const std::string& detail);
  void NotifyVisitorOutgoingStreamClosed(const StreamRef& stream, ErrorCode code, const std::string& detail);
  void NotifyVisitorIncomingStreamClosed(const StreamRef& stream, ErrorCode code, const std::string& detail);
  // Takes out the outgoing half of a bidirectional stream that could not be made, before anything
  // was sent on it: its id is free again at once.
  void DropUnusedOutgoingStream(const StreamRef& stream);
  // Hands the id of |stream| (an outgoing stream or half) back once only the caller holds it.
  void MaybeOutgoingStreamIdRetired(const StreamRef& stream);
  void EraseUnidirectionalStreamAndNotifyBothSide(uint16_t id, ErrorCode code, const std::string& detail);
  void EraseBidirectionalStreamAndNotifyBothSide(uint16_t id, ErrorCode code, const std::string& detail);
  void DestroyAllStreamsAndNotifyBothSide(ErrorCode code, const std::string& detail);
  void DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode code, const std::string& detail);
  void MaybeAccelerateCloseAlarm();
  void OnCloseAlarm();

  // Frames.
  void OnStreamFrameReceivedWithNewStreamId(uint16_t id, const StreamFrame& frame);
  bool IsValidIncomingStreamId(uint16_t id) const;
  void CacheUninitializedFrame(const StreamFrame& frame);
  StreamBase* FindOutgoingOrClosing(uint16_t id) const;
  WriteResult AfterWrite(bool sent);

  Perspective perspective_;
  bool write_blocked_ = false;
  bool closed_ = false;
  bool destroy_requested_ = false;
  ConnectionPtr connection_;
  StreamFactoryInterface* factory_;
  SessionVisitor* visitor_;
  PlatformInterface* platform_;
  const Clock* clock_;
  std::unique_ptr<base::Alarm> close_alarm_;
  StreamIdManager stream_id_manager_;
  // Ids of outgoing halves whose bidirectional stream has ended while the session still held the
  // half: the bidirectional stream's own reference (its destruction may be deferred) no longer
  // keeps the id from being retired.
  std::unordered_set<uint16_t> halves_of_ended_bidirectional_;
  // This side's ids held by the outgoing halves of bidirectional streams the peer opened, until
  // each is retired.
  int peer_opened_halves_ = 0;
  StreamMap incoming_streams_;
  StreamMap outgoing_streams_;
  std::unordered_map<uint16_t, BidirectionalStreamPtr> bidirectional_streams_;
  std::unique_ptr<WriteScheduler> write_scheduler_;
  std::unique_ptr<UninitializedStreamCache> uninitialized_cache_;
  uint32_t max_frame_payload_ = 0;
  uint64_t queueing_bytes_ = 0;
  Tracer* tracer_;
  StreamMap closing_outgoing_streams_;
  StreamMap closing_incoming_streams_;
  std::unique_ptr<TimeWaitStreams> time_wait_streams_;
  // The delayed close in progress.
  ErrorCode close_code_ = ErrorCode::kNoError;
  std::string close_detail_;
  time::Time close_start_;
  Delta close_delay_;
};

}  // namespace quaro::kvt
