// A new path of an established connection while it is being validated: it exchanges path-event
// frames with the peer over its own address pair until both sides have shown they hear each
// other, then builds the full Path and hands it over; otherwise it closes and lingers 2 s to
// answer late validations with an abandon. The path acceptor owns every dangling path.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/network/packet_writer_interface.h"
#include "kvt/network/path.h"
#include "kvt/network/path_handler.h"
#include "kvt/network/path_interface.h"
#include "kvt/network/platform_interface.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/data_packet.h"
#include "kvt/protocol/path_event_frame.h"
#include "kvt/stream/tracer.h"
#include "transport/base/alarm.h"
#include "transport/memory/mem_slice.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class DanglingPathPeer;
}  // namespace test

class DanglingPath : public PathInterface {
 public:
  using Delta = time::Time::Delta;

  enum State : uint8_t { kValidating = 0, kAccepted = 1, kClosing = 2, kClosed = 3 };

  // A data packet that arrived before the new path existed: the datagram and its parsed packet.
  struct CachedDataPacket {
    CachedDataPacket() = default;
    CachedDataPacket(CachedDataPacket&&) = default;
    CachedDataPacket& operator=(CachedDataPacket&&) = default;
    CachedDataPacket(const CachedDataPacket&) = delete;
    CachedDataPacket& operator=(const CachedDataPacket&) = delete;

    memory::MemSlice datagram;
    std::unique_ptr<DataPacket> packet;
  };

  class EventVisitor {
   public:
    // Validation succeeded: |path| (owned by the callee) and the data packets that came early.
    // The callee destroys the dangling path inside this call.
    virtual void OnPathAccepted(Path* path, std::vector<CachedDataPacket> cached) = 0;
    // |path| starts closing for |source|'s reason |code| and |detail|.
    virtual void OnPathClosing(DanglingPath* path, Source source, ErrorCode code, const std::string& detail) = 0;
    // |path|'s linger time is over: the callee destroys it inside this call.
    virtual void OnPathClosed(DanglingPath* path) = 0;
    virtual ~EventVisitor() = default;
  };

  // Makes the dangling path of (|local|, |remote|) for |visitor| (not owned) on connection
  // |connection_id| with |path_id| (unknown on the server until the peer names it), opened by
  // |source| (kSelf sends its validation at once), writing through a clone of |writer|, over
  // |platform| with |crypters|, |tracer|, |config| (copied; may be null) and |trace_text|.
  DanglingPath(EventVisitor* visitor, const NetworkAddress& local, const NetworkAddress& remote, uint64_t connection_id,
               Optional<uint8_t> path_id, Source source, const PacketWriterInterface& writer,
               std::shared_ptr<PlatformInterface> platform, std::shared_ptr<CrypterPair> crypters, Tracer* tracer,
               const KvtConfig* config, std::string trace_text);
  ~DanglingPath() override;
  DanglingPath(const DanglingPath&) = delete;
  DanglingPath& operator=(const DanglingPath&) = delete;

  // PathInterface.
  // Drops the path handler and closes as this side's decision.
  void ClosePath(ErrorCode code, const std::string& detail) override;
  // Merges |config| into the configuration the new path will get.
  void SetFromConfig(const KvtConfig& config) override;
  // Keeps |ratio| for the new path, for this side (kSelf) or the peer.
  void SetPreferenceRatioWithSpecifiedEndPoint(double ratio, Source source) override;
  NetworkAddress remote() const override { return remote_; }
  NetworkAddress local() const override { return local_; }
  // The local address (the peer's view is learnt only on acceptance).
  NetworkAddress local_public_address() const override { return local_; }
  const ConnectionStats& GetStats() const override;

  // Handles a path event from the peer; false when it was not for this path or not usable. May
  // end in acceptance, after which this object is gone.
  bool HandleEvent(const PathEventFrame& frame);
  // Handles a data packet (|datagram|, parsed as |packet|) that shows the peer already sends on
  // the path; false when refused. May end in acceptance, after which this object is gone.
  bool HandleDataPacket(const memory::MemSlice& datagram, const DataPacket& packet);
  // Whether |frame| names this path (its path id and the peer's syn, where both are known).
  bool Match(const PathEventFrame& frame) const;

  void set_path_handler(std::unique_ptr<PathHandler> handler);
  PathHandler* path_handler() const { return path_handler_.get(); }
  std::unique_ptr<PathHandler> TakePathHandler() { return std::move(path_handler_); }

  State state() const { return state_; }
  // Who started the path: this side (kSelf) or the peer's validation (kPeer).
  Source source() const { return source_; }
  const Optional<uint8_t>& path_id() const { return path_id_; }
  PacketNumber own_syn() const { return own_syn_; }
  const Optional<PacketNumber>& peer_syn() const { return peer_syn_; }
  bool peer_validated() const { return peer_validated_; }
  // "[" connection id "|" local "->" remote "] ".
  std::string Descriptor() const;
  friend std::ostream& operator<<(std::ostream& os, const DanglingPath& path) { return os << path.Descriptor(); }

 private:
  friend class test::DanglingPathPeer;

  void OnRetransmissionAlarm();
  void OnValidationAlarm();
  void SendValidation();
  void SendReset();
  // |first| or the first number after it that the connection's key has not sealed yet (the key
  // seals each number once); an unset number when a long run of them is sealed.
  PacketNumber FirstUnsealedNumberFrom(PacketNumber first) const;
  // Sends |frame| alone in a packet numbered |number|; true when the writer took it.
  bool SendEvent(PacketNumber number, PathEventFrame frame);
  void HandleSyn(const PathEventFrame& frame);
  void Accept(bool reply, const NetworkAddress& local_public_address);
  void Close(Source source, ErrorCode code, const std::string& detail);

  EventVisitor* visitor_;
  NetworkAddress local_;
  NetworkAddress remote_;
  uint64_t connection_id_;
  std::unique_ptr<PacketWriterInterface> writer_;
  std::shared_ptr<PlatformInterface> platform_;
  std::shared_ptr<CrypterPair> crypters_;
  Tracer* tracer_;
  std::string trace_text_;
  std::unique_ptr<KvtConfig> config_;
  std::unique_ptr<base::Alarm> retransmission_alarm_;
  std::unique_ptr<base::Alarm> validation_alarm_;
  time::Time creation_time_;
  Optional<uint8_t> path_id_;
  Source source_;
  PacketNumber own_syn_;
  Optional<PacketNumber> peer_syn_;
  State state_ = kValidating;
  bool peer_validated_ = false;
  uint8_t resets_sent_ = 0;
  uint8_t validation_sends_ = 0;
  std::unique_ptr<PathHandler> path_handler_;
  std::vector<CachedDataPacket> cached_;
  double self_preference_ratio_ = 1.0;
  double peer_preference_ratio_ = 1.0;
};

}  // namespace quaro::kvt
