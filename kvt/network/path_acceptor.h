// The validation of new paths of one multipath connection: it owns every dangling path (and the
// closing ones while they linger), routes to them the datagrams that belong to no open path,
// creates locally initiated paths (choosing path ids on the client), and hands accepted paths and
// failures to the connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/base/small_map.h"
#include "kvt/network/dangling_path.h"
#include "kvt/network/packet_writer_interface.h"
#include "kvt/network/path.h"
#include "kvt/network/platform_interface.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/data_packet.h"
#include "kvt/stream/tracer.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

namespace test {
class PathAcceptorPeer;
}  // namespace test

// The local and remote address of a path.
struct AddressTuple {
  NetworkAddress local;
  NetworkAddress remote;

  struct Hasher {
    size_t operator()(const AddressTuple& tuple) const {
      return static_cast<size_t>(tuple.local.GetHash() ^ tuple.remote.GetHash());
    }
  };
  friend bool operator==(const AddressTuple& a, const AddressTuple& b) {
    return a.local == b.local && a.remote == b.remote;
  }
};

class PathAcceptor : public DanglingPath::EventVisitor {
 public:
  // The connection's paths by path id.
  using PathMap = SmallMap<std::map<uint8_t, std::unique_ptr<Path, Path::Deleter>>, 4>;

  class EventVisitor {
   public:
    // |path| (owned by the callee) was validated; |cached| are its early data packets, in order.
    virtual void OnPathAccepted(Path* path, std::vector<DanglingPath::CachedDataPacket> cached) = 0;
    // The dangling |path| closed for |source|'s reason |code| and |detail|.
    virtual void OnPathClosed(DanglingPath* path, Source source, ErrorCode code, const std::string& detail) = 0;
    virtual ~EventVisitor() = default;
  };

  // Makes the acceptor of connection |connection_id| seen from |perspective|, reporting to
  // |visitor| (may be null), cloning |writer| (owned) for each path, reading the connection's
  // |open_paths| and |closing_paths| (not owned) to keep path ids unique, with |crypters|,
  // |platform|, |tracer| (not owned) and |trace_text| for the paths it makes.
  PathAcceptor(EventVisitor* visitor, uint64_t connection_id, Perspective perspective,
               std::unique_ptr<PacketWriterInterface> writer, const PathMap* open_paths, const PathMap* closing_paths,
               std::shared_ptr<CrypterPair> crypters, std::shared_ptr<PlatformInterface> platform, Tracer* tracer,
               std::string trace_text);
  ~PathAcceptor() override;
  PathAcceptor(const PathAcceptor&) = delete;
  PathAcceptor& operator=(const PathAcceptor&) = delete;

  // Parses |datagram| from |remote| to |local| and routes it; false when it does not parse.
  bool OnPacketReceived(const NetworkAddress& local, const NetworkAddress& remote, const memory::MemSlice& datagram);
  // Routes the parsed |packet| of |datagram| to the dangling path it concerns (or makes one for
  // a peer's validation); always true.
  bool OnPacketReceived(const NetworkAddress& local, const NetworkAddress& remote, const memory::MemSlice& datagram,
                        const DataPacket& packet);
  // Starts validating a path for (|local|, |remote|); returns the dangling path of the pair, or
  // null when none could be made (no free path id).
  DanglingPath* CreatePath(const NetworkAddress& local, const NetworkAddress& remote);
  // The dangling path of (|local|, |remote|), or null.
  DanglingPath* GetDanglingPath(const NetworkAddress& local, const NetworkAddress& remote) const;
  // Keeps |config| (null is ignored) for new paths and applies later ones to every dangling path.
  void SetFromConfig(const KvtConfig* config);
  // Closes every dangling path at once, telling the visitor of each (the connection closes).
  void DestroyAllDanglingPathAndNotifyVisitor();

  // DanglingPath::EventVisitor.
  void OnPathAccepted(Path* path, std::vector<DanglingPath::CachedDataPacket> cached) override;
  void OnPathClosing(DanglingPath* path, Source source, ErrorCode code, const std::string& detail) override;
  void OnPathClosed(DanglingPath* path) override;

  size_t dangling_count() const { return dangling_paths_.size(); }
  size_t closing_count() const { return closing_paths_.size(); }

 private:
  friend class test::PathAcceptorPeer;

  using DanglingMap = std::unordered_map<AddressTuple, std::unique_ptr<DanglingPath>, AddressTuple::Hasher>;

  // Makes the dangling path of (|local|, |remote|) opened by |source|; false when one exists or
  // no path id is free.
  bool CreateDanglingPath(const NetworkAddress& local, const NetworkAddress& remote, Source source);
  bool IsPathIdInUse(uint8_t id) const;
  // Whether a path of the connection, open or in its closing wait, has |id|: a peer's path may not
  // be accepted under it, or it would replace that path in the connection's maps.
  bool IsPathIdTakenByPath(uint8_t id) const;
  // The dangling paths, validating or lingering, that the peer's validations started.
  size_t PeerDanglingPathCount() const;

  EventVisitor* visitor_;
  std::unique_ptr<PacketWriterInterface> writer_;
  std::shared_ptr<CrypterPair> crypters_;
  std::shared_ptr<PlatformInterface> platform_;
  Tracer* tracer_;
  std::string trace_text_;
  std::unique_ptr<KvtConfig> config_;
  uint64_t connection_id_;
  uint8_t path_id_counter_ = 0;
  Perspective perspective_;
  DanglingMap dangling_paths_;
  std::unordered_map<PacketNumber, std::unique_ptr<DanglingPath>> closing_paths_;
  const PathMap* open_paths_;
  const PathMap* closing_open_paths_;
};

}  // namespace quaro::kvt
