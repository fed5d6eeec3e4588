#include "kvt/network/path_acceptor.h"

#include <utility>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

constexpr uint8_t kNoPathId = Path::kNoPathId;
// Path ids have 4 bits; 15 means none.
constexpr uint8_t kPathIdSpace = 16;
// The most dangling paths, validating and lingering together, that the peer's validations may
// start. The peer holds at most 15 path ids at once and gives one to each path it validates;
// an attempt validating here with an id whose previous attempt still lingers counts twice. A
// captured validation replayed from many addresses must not make a path (with its alarms and
// its validations sent to that address) for each of them.
constexpr size_t kMaxPeerDanglingPaths = 2 * kNoPathId;

// Whether |frame| names a path id that no path can have.
bool HasBogusPathId(const PathEventFrame& frame) {
  return (frame.flags() & PathEventFrame::kPathIdFlag) != 0 && frame.path_id() >= kNoPathId;
}

// The id |dangling| is accepted under once it has taken |frame|'s (the larger one wins; 15 when
// neither names one).
uint8_t PathIdAfter(const DanglingPath& dangling, const PathEventFrame& frame) {
  const uint8_t own = dangling.path_id().value_or(kNoPathId);
  if ((frame.flags() & PathEventFrame::kPathIdFlag) == 0) return own;
  const auto named = static_cast<uint8_t>(frame.path_id());
  return !dangling.path_id() || own < named ? named : own;
}

}  // namespace

PathAcceptor::PathAcceptor(EventVisitor* visitor, uint64_t connection_id, Perspective perspective,
                           std::unique_ptr<PacketWriterInterface> writer, const PathMap* open_paths,
                           const PathMap* closing_paths, std::shared_ptr<CrypterPair> crypters,
                           std::shared_ptr<PlatformInterface> platform, Tracer* tracer, std::string trace_text)
    : visitor_(visitor),
      writer_(std::move(writer)),
      crypters_(std::move(crypters)),
      platform_(platform),
      tracer_(tracer),
      trace_text_(std::move(trace_text)),
      connection_id_(connection_id),
      perspective_(perspective),
      open_paths_(open_paths),
      closing_open_paths_(closing_paths) {
  dangling_paths_.max_load_factor(1.0f);
}

PathAcceptor::~PathAcceptor() {
  dangling_paths_.clear();
  closing_paths_.clear();
  config_.reset();
  writer_.reset();
}

bool PathAcceptor::OnPacketReceived(const NetworkAddress& local, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram) {
  DataPacket packet(crypters_.get());
  if (!packet.SerializeFrom(datagram)) return false;
  OnPacketReceived(local, remote, datagram, packet);
  return true;
}

bool PathAcceptor::OnPacketReceived(const NetworkAddress& local, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram, const DataPacket& packet) {
  if (packet.path_event_frames().empty()) {
    DanglingPath* dangling = GetDanglingPath(local, remote);
    if (dangling != nullptr && (packet.header_word() & DataPacket::kPathIdValidBit) != 0 && dangling->path_id() &&
        *dangling->path_id() == packet.path_id() && !IsPathIdTakenByPath(*dangling->path_id())) {
      dangling->HandleDataPacket(datagram, packet);
    }
    return true;
  }
  const PathEventFrame& event = packet.path_event_frames()[0];
  // A path id no path can have names nothing here.
  if (HasBogusPathId(event)) return true;
  const bool has_syn = (event.flags() & PathEventFrame::kSynFlag) != 0;
  const bool has_ack = (event.flags() & PathEventFrame::kAckFlag) != 0;
  if (event.type() == PathEventFrame::kValidate && has_ack) {
    const auto closing = closing_paths_.find(event.ack());
    if (closing != closing_paths_.end()) {
      closing->second->HandleEvent(event);
      return true;
    }
  }
  if (event.type() == PathEventFrame::kValidate && has_syn && !has_ack && GetDanglingPath(local, remote) == nullptr) {
    if (PeerDanglingPathCount() < kMaxPeerDanglingPaths) {
      CreateDanglingPath(local, remote, Source::kPeer);
    } else {
      KVT_LOG_LIMITED(logging::kWarning) << "[" << connection_id_ << "] too many dangling paths from the peer, "
                                         << "ignore validation from " << remote;
    }
  }
  DanglingPath* dangling = GetDanglingPath(local, remote);
  if (dangling == nullptr) return true;
  // A validation that would end under the id of an open path, or of one still in its closing wait,
  // is not taken: the connection keeps its paths by id, and that path must not be replaced under
  // it. The dangling path runs out.
  if (event.type() == PathEventFrame::kValidate && IsPathIdTakenByPath(PathIdAfter(*dangling, event))) {
    return true;
  }
  // Handling may accept the path, which destroys the dangling path: nothing touches it after.
  dangling->HandleEvent(event);
  return true;
}

bool PathAcceptor::IsPathIdTakenByPath(uint8_t id) const {
  return (open_paths_ != nullptr && open_paths_->count(id) != 0) ||
         (closing_open_paths_ != nullptr && closing_open_paths_->count(id) != 0);
}

DanglingPath* PathAcceptor::CreatePath(const NetworkAddress& local, const NetworkAddress& remote) {
  CreateDanglingPath(local, remote, Source::kSelf);
  return GetDanglingPath(local, remote);
}

DanglingPath* PathAcceptor::GetDanglingPath(const NetworkAddress& local, const NetworkAddress& remote) const {
  const auto it = dangling_paths_.find(AddressTuple{local, remote});
  return it == dangling_paths_.end() ? nullptr : it->second.get();
}

size_t PathAcceptor::PeerDanglingPathCount() const {
  size_t count = 0;
  for (const auto& [tuple, dangling] : dangling_paths_) count += dangling->source() == Source::kPeer ? 1 : 0;
  for (const auto& [syn, dangling] : closing_paths_) count += dangling->source() == Source::kPeer ? 1 : 0;
  return count;
}

bool PathAcceptor::IsPathIdInUse(uint8_t id) const {
  if (id == kNoPathId) return true;
  if (open_paths_ != nullptr && open_paths_->count(id) != 0) return true;
  if (closing_open_paths_ != nullptr && closing_open_paths_->count(id) != 0) return true;
  for (const auto& [tuple, dangling] : dangling_paths_) {
    if (dangling->path_id() && *dangling->path_id() == id) return true;
  }
  for (const auto& [syn, dangling] : closing_paths_) {
    if (dangling->path_id() && *dangling->path_id() == id) return true;
  }
  return false;
}

bool PathAcceptor::CreateDanglingPath(const NetworkAddress& local, const NetworkAddress& remote, Source source) {
  const AddressTuple tuple{local, remote};
  if (dangling_paths_.count(tuple) != 0) return false;
  Optional<uint8_t> path_id;
  if (perspective_ == Perspective::kClient) {
    for (int attempt = 0; attempt < kNoPathId && !path_id; ++attempt) {
      path_id_counter_ = static_cast<uint8_t>((path_id_counter_ + 1) % kPathIdSpace);
      if (!IsPathIdInUse(path_id_counter_)) path_id = path_id_counter_;
    }
    if (!path_id) {
      KVT_LOG(logging::kWarning) << "[" << connection_id_ << "] no available path id"
                                 << ", paths " << (open_paths_ != nullptr ? open_paths_->size() : 0)
                                 << ", closing paths " << (closing_open_paths_ != nullptr ? closing_open_paths_->size() : 0)
                                 << ", dangling paths " << dangling_paths_.size() << ", closing dangling paths "
                                 << closing_paths_.size();
      return false;
    }
  }
  auto dangling = std::make_unique<DanglingPath>(this, local, remote, connection_id_, path_id, source, *writer_,
                                                 platform_, crypters_, tracer_, config_.get(), trace_text_);
  dangling_paths_.emplace(tuple, std::move(dangling));
  return true;
}

void PathAcceptor::SetFromConfig(const KvtConfig* config) {
  if (config == nullptr) return;
  if (config_ == nullptr) {
    config_ = std::make_unique<KvtConfig>(*config);
    return;
  }
  config_->Merge(*config);
  for (auto& [tuple, dangling] : dangling_paths_) dangling->SetFromConfig(*config);
}

void PathAcceptor::DestroyAllDanglingPathAndNotifyVisitor() {
  DanglingMap dangling = std::move(dangling_paths_);
  dangling_paths_.clear();
  if (visitor_ == nullptr) return;
  for (auto& [tuple, path] : dangling) {
    KVT_LOG(logging::kInfo) << "PathAcceptor OnPathClosed " << *path;
    visitor_->OnPathClosed(path.get(), Source::kSelf, ErrorCode::kSessionClosed, "destroy");
  }
}

void PathAcceptor::OnPathAccepted(Path* path, std::vector<DanglingPath::CachedDataPacket> cached) {
  dangling_paths_.erase(AddressTuple{path->local(), path->remote()});
  if (visitor_ == nullptr) {
    // Nobody takes the path: it must not be left behind.
    Path::Deleter()(path);
    return;
  }
  visitor_->OnPathAccepted(path, std::move(cached));
}

void PathAcceptor::OnPathClosing(DanglingPath* path, Source source, ErrorCode code, const std::string& detail) {
  const auto it = dangling_paths_.find(AddressTuple{path->local(), path->remote()});
  if (it != dangling_paths_.end() && it->second.get() == path) {
    std::unique_ptr<DanglingPath> closing = std::move(it->second);
    dangling_paths_.erase(it);
    closing_paths_.erase(path->own_syn());
    closing_paths_.emplace(path->own_syn(), std::move(closing));
  }
  if (visitor_ != nullptr) visitor_->OnPathClosed(path, source, code, detail);
}

void PathAcceptor::OnPathClosed(DanglingPath* path) {
  const auto it = closing_paths_.find(path->own_syn());
  if (it != closing_paths_.end() && it->second.get() == path) closing_paths_.erase(it);
}

}  // namespace quaro::kvt
