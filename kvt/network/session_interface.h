// A kvt session as its user (the transport adapter) sees it: the streams of one established
// connection, created, found and closed here, and the session's events, told to one
// SessionVisitor. Session implements it; the session builders create it. Event-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/network/connection_interface.h"
#include "kvt/network/network_event.h"
#include "kvt/network/path_interface.h"
#include "kvt/stream/stream_interface.h"
#include "kvt/stream/stream_types.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class PlatformInterface;
class StreamFactoryInterface;
class SessionInterface;
class Tracer;

// The session's events. Every default does nothing unless it says otherwise.
class SessionVisitor {
 public:
  // Why and in which directions a bidirectional stream closed.
  struct CloseDetail {
    ErrorCode code = ErrorCode::kNoError;
    std::string detail;
    Direction directions = kDirectionNone;
  };

  virtual ~SessionVisitor() = default;

  // The peer opened the bidirectional |stream|.
  virtual void OnBidirectionalStreamCreated(StreamInterface* /*stream*/) {}
  // Directions of |stream| closed as |detail| says; by default reported through
  // OnBidirectionalStreamClosed once both directions are closed.
  virtual void OnBidirectionalStreamClosedWithDetail(StreamInterface* stream, const CloseDetail& detail) {
    if (stream->StreamFlowStatus() == kDirectionNone) OnBidirectionalStreamClosed(stream, detail.code, detail.detail);
  }
  virtual void OnBidirectionalStreamClosed(StreamInterface* /*stream*/, ErrorCode /*code*/,
                                           const std::string& /*detail*/) {}
  // The peer opened the one-way |stream|.
  virtual void OnIncomingStreamCreated(StreamInterface* /*stream*/) {}
  // The incoming |stream| was closed by the peer with |code| and |detail|.
  virtual void OnIncomingStreamClosedWithError(StreamInterface* stream, ErrorCode /*code*/,
                                               const std::string& /*detail*/) {
    OnIncomingStreamClosed(stream);
  }
  // The outgoing |stream| was closed by the peer (or the session) with |code| and |detail|.
  virtual void OnOutgoingStreamClosedWithError(StreamInterface* stream, ErrorCode /*code*/,
                                               const std::string& /*detail*/) {
    OnOutgoingStreamClosed(stream);
  }
  // The largest stream payload became |length| bytes.
  virtual void OnMaxStreamFrameLengthChanged(uint32_t /*length*/) {}
  // The bytes queued in the session's streams became |bytes|.
  virtual void OnQueueingBytesUpdated(uint64_t /*bytes*/) {}
  virtual void OnWriteBlocked() {}
  // The connection may write and no stream has anything to write.
  virtual void OnCanWrite() {}
  // |session| closed for |source|'s reason |code| and |detail|; nothing follows.
  virtual void OnSessionClosed(SessionInterface* /*session*/, Source /*source*/, ErrorCode /*code*/,
                               const std::string& /*detail*/) {}
  virtual void OnRemoteAddressChanged(const NetworkAddress& /*old_address*/, const NetworkAddress& /*new_address*/) {}
  virtual void OnPathValidated(PathInterface* /*path*/) {}
  virtual void OnPathCreatedByRemote(PathInterface* /*path*/) {}
  virtual void OnPathClosed(PathInterface* /*path*/, Source /*source*/, ErrorCode /*code*/,
                            const std::string& /*detail*/) {}
  virtual void OnHandshakeComplete() {}
  virtual void OnNetworkEvent(NetworkEvent /*event*/) {}
  virtual void OnIncomingStreamClosed(StreamInterface* /*stream*/) {}
  virtual void OnOutgoingStreamClosed(StreamInterface* /*stream*/) {}
};

class SessionInterface {
 public:
  // A new session over |connection| (owned), making streams with |factory| (not owned), telling
  // |visitor| (not owned; may be null), timed by |platform| (not owned), set up from |config|
  // (may be null), handing |tracer| (may be null) to its streams. Ended with Destroy.
  static SessionInterface* Create(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                                  StreamFactoryInterface* factory, SessionVisitor* visitor,
                                  PlatformInterface* platform, const KvtConfig* config, Tracer* tracer);

  // The stream |stream_id| (a bidirectional one by its bidirectional id), or null.
  virtual StreamInterface* GetStream(uint16_t stream_id) = 0;
  // Opens a bidirectional stream of |type_id| with |meta| and the caller's |context|; null on failure.
  virtual StreamInterface* CreateBidirectionalStream(uint16_t type_id, std::vector<uint8_t> meta,
                                                     uint64_t context) = 0;
  // Closes |directions| of bidirectional stream |stream_id| with |code| and |detail|, without
  // telling this session's visitor.
  virtual void DestroyBidirectionalStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                          Direction directions, DestroyStreamOption option) = 0;
  // Opens an outgoing stream of |type_id| with |meta| and the caller's |context|; null on failure.
  virtual StreamInterface* CreateOutgoingStream(uint16_t type_id, std::vector<uint8_t> meta, uint64_t context) = 0;
  // Opens a path between |local| and |remote| (multipath); null when none could be made.
  virtual PathInterface* CreatePath(const NetworkAddress& local, const NetworkAddress& remote) = 0;
  // Closes the outgoing stream |stream_id| with |code| and |detail| as |option| says.
  virtual void DestroyOutgoingStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                     DestroyStreamOption option) = 0;
  // Closes the incoming stream |stream_id| with |code| and |detail| as |option| says.
  virtual void DestroyIncomingStream(uint16_t stream_id, ErrorCode code, const std::string& detail,
                                     DestroyStreamOption option) = 0;
  // Makes |visitor| (not owned; may be null) the receiver of the session's events.
  virtual void RegisterVisitor(SessionVisitor* visitor) = 0;
  // Closes the session with |code| and |detail|: at once for a zero |delay|, or for a negative
  // one with an error code; otherwise once the outgoing streams have finished, at most |delay|
  // (300 s for a negative delay) later.
  virtual void CloseSession(ErrorCode code, const std::string& detail, time::Time::Delta delay) = 0;
  // Applies |config| to the session and its connection.
  virtual void SetFromConfig(const KvtConfig& config) = 0;
  virtual void SetContext(uint64_t context) = 0;
  virtual uint64_t GetContext() const = 0;
  virtual void SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) = 0;
  virtual void SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate) = 0;
  virtual void SetCongestionControlType(CongestionControlType type) = 0;
  virtual void SetLossDetectionType(LossDetectionType type) = 0;
  virtual NetworkAddress remote() const = 0;
  virtual NetworkAddress local() const = 0;
  virtual time::Time::Delta LinkRtt() const = 0;
  virtual Bandwidth PacingRate() const = 0;
  virtual Bandwidth BandwidthEstimate() const = 0;
  virtual const ConnectionStats& GetStats() const = 0;
  // The bytes queued in the session's streams.
  virtual uint64_t QueueingBytes() const = 0;
  // The largest stream payload a frame can carry.
  virtual uint32_t MaxFrameSize() const = 0;
  virtual bool IsHandshakeComplete() const = 0;
  virtual bool IsMultipathEnabled() const = 0;
  // Drops every callback and ends the session (after a delayed close, once that is over).
  virtual void Destroy() = 0;

 protected:
  virtual ~SessionInterface() = default;
};

// Releases a session through its Destroy.
struct SessionInterfaceDeleter {
  void operator()(SessionInterface* session) const {
    if (session != nullptr) session->Destroy();
  }
};
using SessionPtr = std::unique_ptr<SessionInterface, SessionInterfaceDeleter>;

}  // namespace quaro::kvt
