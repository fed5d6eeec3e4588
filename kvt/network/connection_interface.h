// What the upper layer (the session) holds of an established connection, ConnectionInterface,
// and what the connection tells it, ConnectionVisitor. The session implements the visitor; the
// connection never owns it. The upper layer's handle releases the connection through
// ConnectionInterfaceDeleter.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "kvt/base/bandwidth.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/network/network_event.h"
#include "kvt/network/path_interface.h"
#include "kvt/protocol/control_frame.h"
#include "kvt/protocol/stream_frame.h"
#include "transport/container/small_vector.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// The connection's events for the session. Every call runs on the event-loop thread.
class ConnectionVisitor {
 public:
  // Stream frames of one stream handed over together; the pointers live for the call.
  using StreamFrameList = container::SmallVector<const StreamFrame*, 10>;

  // The |frames| of |stream_id| were acknowledged at |now| (once per frame, whatever the copies).
  virtual void OnFrameAckedInBulk(uint16_t stream_id, const StreamFrameList& frames, time::Time now) = 0;
  // The |frames| of |stream_id| were lost (no copy of them is left in flight).
  virtual void OnFrameLostInBulk(uint16_t stream_id, const StreamFrameList& frames) = 0;
  // One lost |frame|; the connection itself reports losses in bulk only.
  virtual void OnFrameLost(const StreamFrame& frame) = 0;
  virtual void OnStreamFrameReceived(const StreamFrame& frame) = 0;
  virtual void OnControlFrameReceived(const ControlFrame& frame) = 0;
  // The largest stream payload every path can carry became |length|.
  virtual void OnMaxStreamFrameLengthChanged(uint32_t length) = 0;
  // |stream_id| closed for |source|'s reason |code| and |detail|.
  virtual void OnStreamClosed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) = 0;
  // The connection closed for |source|'s reason |code| and |detail|; no event follows.
  virtual void OnConnectionClosed(Source source, ErrorCode code, const std::string& detail) = 0;
  virtual void OnWriteBlocked() = 0;
  // The connection may write; the session stores its queued bytes in |queueing_bytes|.
  virtual void OnCanWrite(uint32_t* queueing_bytes) = 0;
  virtual void OnNetworkEvent(NetworkEvent event) = 0;
  // A path's peer address moved from |old_address| to |new_address|.
  virtual void OnRemoteAddressChanged(const NetworkAddress& old_address, const NetworkAddress& new_address) = 0;
  // Whether the session has something to write (asked before OnCanWrite).
  virtual bool WillingToWrite() = 0;
  // |path| can carry data now.
  virtual void OnPathValidated(PathInterface* path) = 0;
  // The peer opened |path| (follows its OnPathValidated).
  virtual void OnPathCreatedByRemote(PathInterface* path) = 0;
  // |path| closed for |source|'s reason |code| and |detail|; the handle is gone after the call.
  virtual void OnPathClosed(PathInterface* path, Source source, ErrorCode code, const std::string& detail) = 0;
  // The bytes the session holds queued for sending.
  virtual uint32_t QueueingBytes() = 0;
  // Fills the padding |frame| with up to |capacity| bytes of application data, or leaves it empty.
  virtual void OnPaddingPacket(StreamFrame* frame, uint32_t capacity) = 0;
  // The one-RTT handshake of a connection made before it finished is now complete.
  virtual void OnHandshakeComplete() = 0;
  virtual ~ConnectionVisitor() = default;
};

// An established connection as its upper layer sees it. Event-loop thread only.
class ConnectionInterface {
 public:
  // Makes |visitor| (not owned; null to detach) the receiver of the events; returns the previous
  // one. A new visitor at once hears the current maximum stream frame length.
  virtual ConnectionVisitor* RegisterVisitor(ConnectionVisitor* visitor) = 0;
  // Sends |frame| on the scheduled path or paths; false when no path took it.
  virtual bool SendStreamData(const StreamFrame& frame) = 0;
  // Sends |frames| together; false when no path took them.
  virtual bool SendStreamDataGroup(const std::list<const StreamFrame*>& frames) = 0;
  // Queues |frame| and sends it when a path can (re-sent until acknowledged).
  virtual void SendControlFrame(const ControlFrame& frame) = 0;
  // Closes the connection with |code| and |detail|, telling the peer; the visitor hears nothing
  // more.
  virtual void CloseConnection(ErrorCode code, const std::string& detail) = 0;
  // Tells the peer that |stream_id| closes with |code| and |detail|.
  virtual void CloseStream(uint16_t stream_id, ErrorCode code, const std::string& detail) = 0;
  // Opens (or finds) the path between |local| and |remote|; null without multipath or when none
  // could be made. The handle lives until the path's closing is reported.
  virtual PathInterface* CreatePath(const NetworkAddress& local, const NetworkAddress& remote) = 0;
  // Applies the options set in |config| to the connection and all its paths.
  virtual void SetFromConfig(const KvtConfig& config) = 0;
  // Stores and returns the upper layer's opaque |context|.
  virtual void SetContext(uint64_t context) = 0;
  virtual uint64_t GetContext() const = 0;
  // The application's minimum and maximum rates, for every path.
  virtual void SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) = 0;
  // The padding limits |min_rate| and |max_rate| (the best path only, in multipath).
  virtual void SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate) = 0;
  virtual void SetCongestionControlType(CongestionControlType type) = 0;
  virtual void SetLossDetectionType(LossDetectionType type) = 0;
  virtual void SetMtuDiscoveryTarget(uint32_t target) = 0;
  // The best path's peer and own address.
  virtual NetworkAddress remote() const = 0;
  virtual NetworkAddress local() const = 0;
  // The best path's smoothed RTT, or its initial RTT before the first sample.
  virtual time::Time::Delta LinkRtt() const = 0;
  virtual Bandwidth PacingRate() const = 0;
  virtual Bandwidth BandwidthEstimate() const = 0;
  // The best path's statistics.
  virtual const ConnectionStats& GetStats() const = 0;
  virtual Perspective perspective() const = 0;
  // The printed form that starts the connection's log lines.
  virtual std::string Descriptor() const = 0;
  virtual const std::string& TraceId() const = 0;
  virtual bool IsHandshakeComplete() const = 0;
  virtual bool IsMultipathEnabled() const = 0;
  // The upper layer lets go of the connection (closing it when still open).
  virtual void DestroyFromUpper() = 0;
  virtual ~ConnectionInterface() = default;
};

// Releases the upper layer's hold on a connection.
struct ConnectionInterfaceDeleter {
  void operator()(ConnectionInterface* connection) const {
    if (connection != nullptr) connection->DestroyFromUpper();
  }
};

}  // namespace quaro::kvt
