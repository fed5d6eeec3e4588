// A whole-stack link simulator: two kvt endpoints (connection, path, recovery, loss
// classifier, session, streams) on a virtual clock, joined by a simulated bottleneck with a
// bounded drop-tail queue, a fixed delay and seeded random loss. The client keeps one reliable
// stream always full; the simulator measures the share of the link its data takes, the drops at
// the bottleneck and the bytes sent again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/network/connection.h"
#include "kvt/network/session.h"
#include "kvt/stream/default_stream_factory.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/network/in_memory_link.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {

// A bottleneck: its rate, the round trip without queueing, the share of datagrams lost at
// random (both ways), the drop-tail queue in bandwidth-delay products and the largest datagram
// the link carries (0: any).
struct SimulatedLinkProfile {
  std::string name;
  int64_t rate_bps = 4000000;
  int64_t rtt_ms = 60;
  double loss = 0;
  double queue_bdp = 1.0;
  uint32_t mtu = 0;

  uint64_t bdp_bytes() const { return static_cast<uint64_t>(rate_bps / 8 * rtt_ms / 1000); }
};

// What one run measured over its measured span.
struct SimulatedLinkResult {
  double share = 0;            // application bytes delivered / what the link could carry
  double drops = 0;            // datagrams dropped at the bottleneck (queue and random) / sent
  double queue_drops = 0;      // datagrams the full queue dropped / sent
  double retransmissions = 0;  // stream bytes sent again / new stream bytes sent
  double fec = 0;              // repair bytes sent / new stream bytes sent
  int64_t estimate_bps = 0;    // the sender's bandwidth estimate at the end
  int64_t pacing_bps = 0;      // the sender's pacing rate at the end
  double random_labelled = 0;  // the share of the measured span the path called its loss random
  double mean_datagram = 0;           // the client's mean datagram size over the measured span
  uint32_t max_packet_size = 0;       // the client path's packet size at the end
  uint64_t oversize_dropped = 0;      // client datagrams above the link's MTU, whole run
};

// Counts the bytes the peer's streams deliver.
class DeliveredBytesCounter : public SessionVisitor {
 public:
  void OnIncomingStreamCreated(StreamInterface* stream) override {
    IncomingStreamVisitor visitor;
    visitor.on_data = [this](const memory::MemSlice& data) {
      bytes_ += data.Length();
      return true;
    };
    stream->RegisterIncomingStreamVisitor(std::move(visitor), StreamInterface::TriggerMode::kLevelTriggered);
  }
  void OnSessionClosed(SessionInterface*, Source, ErrorCode code, const std::string&) override {
    closed_ = true;
    close_code_ = code;
  }
  uint64_t bytes() const { return bytes_; }
  // Whether the session closed under the endpoint, and why.
  bool closed() const { return closed_; }
  ErrorCode close_code() const { return close_code_; }

 private:
  uint64_t bytes_ = 0;
  bool closed_ = false;
  ErrorCode close_code_ = ErrorCode::kNoError;
};

// One end of the simulated connection: a real connection and session over one side of the link,
// its packets sealed with |crypters| when given.
class SimulatedLinkEndpoint : public Connection::EventVisitor {
 public:
  SimulatedLinkEndpoint(FakePlatform* platform, InMemoryLink* link, int side, DefaultStreamFactory* factory,
                        const KvtConfig* config, time::Time::Delta rtt,
                        std::shared_ptr<CrypterPair> crypters = nullptr)
      : link_(link), side_(side) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = PacketNumber(side == 0 ? 1000 : 400000);
    info.peer_initial_packet_number = PacketNumber(side == 0 ? 400000 : 1000);
    info.handshake_rtt = rtt;
    info.initial_rtt = rtt;
    info.connection_id = 77;
    info.perspective = side == 0 ? Perspective::kClient : Perspective::kServer;
    connection_ = Connection::Create(Unowned(platform), info, link->MakeWriter(side), std::move(crypters), this,
                                     nullptr, nullptr, config);
    connection_->AddRef();
    link->set_receiver(side, [this](const NetworkAddress& local, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram) {
      if (connection_ != nullptr) connection_->OnPacketReceived(local, remote, datagram);
    });
    session_ = static_cast<Session*>(SessionInterface::Create(Session::ConnectionPtr(connection_), factory,
                                                              &delivered_, platform, config, nullptr));
  }
  ~SimulatedLinkEndpoint() override {
    if (session_ != nullptr) session_->Destroy();
    link_->set_receiver(side_, nullptr);
    if (connection_ != nullptr) std::exchange(connection_, nullptr)->DestroyFromLower(ErrorCode::kReset, "");
  }
  SimulatedLinkEndpoint(const SimulatedLinkEndpoint&) = delete;
  SimulatedLinkEndpoint& operator=(const SimulatedLinkEndpoint&) = delete;

  Session* session() const { return session_; }
  uint64_t received_bytes() const { return delivered_.bytes(); }
  bool session_closed() const { return delivered_.closed(); }
  ErrorCode close_code() const { return delivered_.close_code(); }

  // Connection::EventVisitor.
  void OnStartTimeWait(Connection*) override {}
  void OnStartLastAck(Connection*) override {}
  void OnConnectionClosed(Connection*) override {}
  void OnPathAccepted(Connection*, const NetworkAddress&) override {}
  void OnPathClosed(Connection*, const NetworkAddress&) override {}
  void OnRemoteAddressChanged(Connection*, const NetworkAddress&, const NetworkAddress&) override {}

 private:
  InMemoryLink* link_;
  int side_;
  Connection* connection_ = nullptr;
  DeliveredBytesCounter delivered_;
  Session* session_ = nullptr;
};

// One simulated transfer: the client sends without pause over |profile| with |config|.
class LinkSimulation {
 public:
  using Delta = time::Time::Delta;

  // The engine's reliable stream type.
  static constexpr uint16_t kReliableStream = 2;

  // Reliable stream types with forward error correction: Reed-Solomon and XOR block codes.
  static constexpr uint16_t kReedSolomonStream = 6;
  static constexpr uint16_t kXorStream = 9;

  // A transfer on a reliable stream of |stream_type|.
  LinkSimulation(const SimulatedLinkProfile& profile, const KvtConfig& config, uint32_t seed,
                 uint16_t stream_type = kReliableStream)
      : profile_(profile), config_(config), platform_(&loop_, seed), link_(&loop_, seed * 7919 + 13) {
    const Delta one_way = Delta::FromMicroseconds(profile.rtt_ms * 1000 / 2);
    for (int side = 0; side < 2; ++side) {
      InMemoryLink::Direction& direction = link_.direction(side);
      direction.delay = one_way;
      direction.loss = profile.loss;
      direction.rate = Bandwidth::FromBitsPerSecond(profile.rate_bps);
      direction.queue_limit =
          std::max<uint64_t>(3000, static_cast<uint64_t>(static_cast<double>(profile.bdp_bytes()) * profile.queue_bdp));
      direction.mtu = profile.mtu;
    }
    const Delta rtt = Delta::FromMilliseconds(profile.rtt_ms);
    client_ = std::make_unique<SimulatedLinkEndpoint>(&platform_, &link_, 0, &factory_, &config_, rtt);
    server_ = std::make_unique<SimulatedLinkEndpoint>(&platform_, &link_, 1, &factory_, &config_, rtt);
    stream_ = client_->session()->CreateOutgoingStream(stream_type, {}, 0);
    if (stream_ != nullptr && stream_type != kReliableStream) {
      // Groups of ten source symbols with two repair symbols (one for XOR codes).
      FecParameters fec;
      fec.group = FecParameters::GroupSettings{10, 2, false};
      stream_->SetFecParameters(fec, Source::kSelf);
    }
  }
  ~LinkSimulation() {
    client_.reset();
    server_.reset();
  }
  LinkSimulation(const LinkSimulation&) = delete;
  LinkSimulation& operator=(const LinkSimulation&) = delete;

  // Runs |warmup|, then measures over |measured|.
  SimulatedLinkResult Run(Delta warmup, Delta measured) {
    RunFor(warmup);
    const uint64_t received = server_->received_bytes();
    const uint64_t sent = link_.sent(0);
    const uint64_t sent_bytes = link_.sent_bytes(0);
    const uint64_t dropped = link_.dropped(0);
    const uint64_t queue_dropped = link_.queue_dropped(0);
    const ConnectionStats before = client_->session()->GetStats();
    steps_ = 0;
    random_steps_ = 0;
    RunFor(measured, true);
    const ConnectionStats& after = client_->session()->GetStats();

    SimulatedLinkResult result;
    const double capacity = static_cast<double>(profile_.rate_bps) / 8 * measured.ToMicroseconds() / 1e6;
    result.share = static_cast<double>(server_->received_bytes() - received) / capacity;
    const double datagrams = static_cast<double>(link_.sent(0) - sent);
    if (datagrams > 0) {
      result.drops = static_cast<double>(link_.dropped(0) - dropped) / datagrams;
      result.queue_drops = static_cast<double>(link_.queue_dropped(0) - queue_dropped) / datagrams;
      result.mean_datagram = static_cast<double>(link_.sent_bytes(0) - sent_bytes) / datagrams;
    }
    result.max_packet_size = after.max_packet_size;
    result.oversize_dropped = link_.oversize_dropped(0);
    const double fresh = static_cast<double>(after.source_bytes_sent - before.source_bytes_sent);
    if (fresh > 0) {
      result.retransmissions = static_cast<double>(after.retransmitted_bytes_sent - before.retransmitted_bytes_sent) / fresh;
      result.fec = static_cast<double>(after.fec_bytes_sent - before.fec_bytes_sent) / fresh;
    }
    result.estimate_bps = after.bandwidth_estimate.ToBitsPerSecond();
    result.pacing_bps = after.pacing_rate.ToBitsPerSecond();
    if (steps_ > 0) result.random_labelled = static_cast<double>(random_steps_) / static_cast<double>(steps_);
    return result;
  }

  Session* client() const { return client_->session(); }
  Session* server() const { return server_->session(); }
  InMemoryLink& link() { return link_; }

 private:
  // Keeps the stream's queue at a few bandwidth-delay products so it never runs dry.
  void TopUp() {
    if (stream_ == nullptr) return;
    const uint64_t target = std::max<uint64_t>(256 * 1024, 4 * profile_.bdp_bytes());
    const SessionInterface* session = client_->session();
    for (int i = 0; i < 64 && session->QueueingBytes() < target; ++i) {
      if (stream_->SendStreamData(memory::MemSliceSpan(chunk_.data(), chunk_.size()), 0, 4, 0).code() !=
          WriteResult::kOk) {
        break;
      }
    }
  }

  void RunFor(Delta span, bool measure = false) {
    const time::Time end = loop_.Now() + span;
    while (loop_.Now() < end) {
      TopUp();
      loop_.AdvanceTo(std::min(end, loop_.Now() + kStep));
      if (!measure) continue;
      const ConnectionStats& stats = client_->session()->GetStats();
      ++steps_;
      if (stats.current_loss_type == 2) ++random_steps_;
    }
  }

  static constexpr Delta kStep = Delta::FromMilliseconds(2);

  SimulatedLinkProfile profile_;
  KvtConfig config_;
  VirtualEventLoop loop_;
  FakePlatform platform_;
  InMemoryLink link_;
  DefaultStreamFactory factory_;
  std::unique_ptr<SimulatedLinkEndpoint> client_;
  std::unique_ptr<SimulatedLinkEndpoint> server_;
  StreamInterface* stream_ = nullptr;
  uint64_t steps_ = 0;
  uint64_t random_steps_ = 0;
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(16 * 1024, 0x5a);
};

}  // namespace quaro::kvt::test
