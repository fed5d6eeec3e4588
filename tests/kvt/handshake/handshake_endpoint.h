// One side of a handshake test: a platform on the shared virtual event loop, a network on the
// shared in-memory link, a handshake helper, and the builder's part of the work (routing each
// datagram to the connection under handshake, making a server-side attempt for a new client
// hello, releasing an attempt when it reports) with a record of every report.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/base/data_reader.h"
#include "kvt/crypto/cert_holder.h"
#include "kvt/handshake/dangling_client_connection.h"
#include "kvt/handshake/dangling_server_connection.h"
#include "kvt/handshake/handshake_helper.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/handshake/fake_network.h"

namespace quaro::kvt::test {

// Holds at most one attempt at a time. Connect() or StartServer() creates it, OnPacketReceived()
// feeds it, and the delegate callbacks record what it reports and, for most outcomes, release it
// through DropAttempt(). Tests read the recorded vectors and counters, which stay filled after the
// attempt itself is gone.
class HandshakeEndpoint : public NetworkInterface::EventCallback, public DanglingConnectionInterface::Delegate {
 public:
  // One OnHandshakeFinished() report. It is filled by position there, so a field added or moved
  // here needs the same change in that initializer. The writer makes it move-only, which is why
  // finished() hands out a mutable reference.
  struct Finished {
    HandshakeType type;
    Connection::InitialInfo info;
    std::unique_ptr<PacketWriterInterface> writer;
    std::vector<memory::MemSlice> cached_datagrams;
    KvtConfig received_config;
    std::vector<uint8_t> sent_early_data;
    std::vector<uint8_t> received_early_data;
    InitialPacket own_packet;
    InitialPacket peer_packet;
    std::shared_ptr<CrypterPair> crypters;
    uint64_t context;
  };

  // A defaulted |config| is a temporary that ends with the constructing expression, so Connect()
  // takes its configuration from helper_.config() and not from this argument.
  HandshakeEndpoint(VirtualEventLoop* loop, FakeLink* link, uint64_t address, uint32_t seed,
                    const KvtConfig& config = KvtConfig(), CertHolder* holder = nullptr,
                    ZeroRttHandshakeHelper* zero_rtt_helper = nullptr,
                    KeyExchangePrivateKeySource* private_key_source = nullptr)
      : platform_(std::make_shared<FakePlatform>(loop, seed)),
        network_(std::make_shared<FakeNetwork>(link, NetworkAddress(address))),
        helper_(platform_, network_, &config, nullptr, holder, zero_rtt_helper, private_key_source) {
    // Registered in the body, once every member has been initialized, so a callback finds a
    // complete endpoint.
    network_->RegisterEventCallback(this);
  }
  ~HandshakeEndpoint() override {
    // The attempt holds raw pointers to this endpoint and to helper_, so it has to go while both
    // still exist.
    DropAttempt();
    // The network is handed on as a shared pointer and can outlive the endpoint; clearing the
    // callback keeps it from calling a destroyed object.
    network_->RegisterEventCallback(nullptr);
  }
  // The network and the attempt keep the address of this object, so a copy would not receive their
  // callbacks.
  HandshakeEndpoint(const HandshakeEndpoint&) = delete;
  HandshakeEndpoint& operator=(const HandshakeEndpoint&) = delete;

  // Starts a client attempt toward |remote|.
  bool Connect(const HandshakeEndpoint& remote, SessionBuilderInterface::ConnectParams params = {}) {
    DropAttempt();
    auto* client = new DanglingClientConnection(platform_, network_, this, &helper_, &helper_.config(),
                                                helper_.zero_rtt_helper(), helper_.private_key_source());
    // Both pointers are set before client->Connect(), so a report made during that call finds the
    // attempt it has to release.
    attempt_ = client;
    client_ = client;
    const bool ok = client->Connect(remote.address(), std::move(params));
    // If an error report has already released the attempt, DropAttempt() finds nothing left to do.
    if (!ok) DropAttempt();
    return ok;
  }

  // NetworkInterface::EventCallback: the builder's routing of one datagram.
  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                        const memory::MemSliceSpan& datagram) override {
    // The datagram may be spread over several slices; it is flattened so that the parser and the
    // attempt see one contiguous slice.
    const auto bytes = datagram.ToRawBuffer();
    memory::MemSlice slice(memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size())),
                           static_cast<uint32_t>(bytes.size()));
    // The low bit of the first byte marks a data packet: 0x41 goes to ProcessDataPacket(), 0x40 is
    // parsed as an initial packet. Data packets are counted even when no attempt is there to take
    // them.
    if (!bytes.empty() && (bytes[0] & 0x01) != 0) {
      ++data_datagrams_;
      if (attempt_ != nullptr) attempt_->ProcessDataPacket(network, local, remote, slice);
      return;
    }
    InitialPacket packet;
    if (!packet.SerializeFrom(slice)) return;
    // Recorded before routing, so received() also holds packets that no attempt took; datagrams
    // that fail to parse leave no trace.
    received_.push_back(packet);
    if (attempt_ != nullptr) {
      // The call can end in a delegate callback that releases the attempt, so attempt_ is not
      // touched again afterwards.
      attempt_->ProcessInitialPacket(network, local, remote, packet);
      return;
    }
    // A new attempt starts with a client hello; late packets of a finished one are dropped here.
    const bool hello = (packet.flags() & (InitialPacket::kSyn | InitialPacket::kAck)) == InitialPacket::kSyn;
    // The mask keeps two flags: kSyn alone starts a server, while kSyn with kAck, or neither of
    // them, does not.
    if (serve_ && hello) StartServer(network, local, remote, packet);
  }
  void OnPacketSent(NetworkInterface*, const NetworkAddress&, const NetworkAddress&,
                    const memory::MemSliceSpan&) override {}

  // DanglingConnectionInterface::Delegate
  void OnHandshakeError(DanglingConnectionInterface*, const NetworkAddress&, ErrorEventType event) override {
    errors_.push_back(event);
    DropAttempt();
  }
  void OnHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, HandshakeType type,
                           const Connection::InitialInfo& info, std::vector<memory::MemSlice> cached_datagrams,
                           const KvtConfig& received_config, std::vector<uint8_t> sent_early_data,
                           std::vector<uint8_t> received_early_data, const InitialPacket& own_packet,
                           const InitialPacket& peer_packet, std::shared_ptr<CrypterPair> crypters,
                           uint64_t context) override {
    finished_.push_back(Finished{type, info, std::move(writer), std::move(cached_datagrams), received_config,
                                 std::move(sent_early_data), std::move(received_early_data), own_packet, peer_packet,
                                 std::move(crypters), context});
    // After any other type the attempt stays in place and goes on receiving packets.
    if (type == HandshakeType::kOneRtt) DropAttempt();
  }
  void OnClientReconnect(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                         const InitialPacket& packet) override {
    ++reconnects_;
    // StartServer() overwrites attempt_ without looking at it, so the old attempt must be released
    // first. With serve_ off, nothing replaces it.
    DropAttempt();
    if (serve_) StartServer(network, local, remote, packet);
  }
  void OnSimultaneousOpen(PacketNumber peer_syn) override { simultaneous_opens_.push_back(peer_syn); }

  // Releases the current attempt as the builder does.
  void DropAttempt() {
    if (attempt_ == nullptr) return;
    // The interface pointer is cast across to the base that offers Destroy(); the attempt is not
    // deleted directly.
    DelayedDestructor* object = dynamic_cast<DelayedDestructor*>(attempt_);
    // Cleared before Destroy(), so a nested DropAttempt() returns at once and no packet is routed
    // to an object being destroyed.
    attempt_ = nullptr;
    client_ = nullptr;
    object->Destroy();
  }

  const NetworkAddress& address() const { return network_->address(); }
  FakePlatform* platform() { return platform_.get(); }
  FakeNetwork* network() { return network_.get(); }
  HandshakeHelper& helper() { return helper_; }
  DanglingConnectionInterface* attempt() { return attempt_; }
  DanglingClientConnection* client() { return client_; }
  const std::vector<ErrorEventType>& errors() const { return errors_; }
  std::vector<Finished>& finished() { return finished_; }
  const std::vector<InitialPacket>& received() const { return received_; }
  int reconnects() const { return reconnects_; }
  int data_datagrams() const { return data_datagrams_; }
  const std::vector<PacketNumber>& simultaneous_opens() const { return simultaneous_opens_; }
  // Whether a client hello from a remote without attempt starts a server-side attempt.
  void set_serve(bool serve) { serve_ = serve; }
  void set_server_handshake_timeout(time::Time::Delta timeout) { server_handshake_timeout_ = timeout; }
  void set_active_rexfer(bool active) { active_rexfer_ = active; }

 private:
  void StartServer(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                   const InitialPacket& packet) {
    // Must precede the constructor call below, which reads the key exchange manager and the server
    // config cache that this sets up.
    helper_.LazyInitKeyExchangeManager();
    auto* server = new DanglingServerConnection(
        this, &helper_, platform_->CreateAlarm(nullptr), platform_->GetClock()->Now(), server_handshake_timeout_,
        remote, platform_, network_, helper_.enforce_crypto(), helper_.key_exchange_manager(), helper_.proof_source(),
        helper_.server_config_cache(), local, true, active_rexfer_);
    attempt_ = server;
    // A callback inside the call may already have released or replaced the attempt; the comparison
    // keeps a failed start from dropping its successor.
    if (!server->ProcessInitialPacket(network, local, remote, packet) && attempt_ == server) DropAttempt();
  }

  // Declared before helper_, whose construction takes both the platform and the network.
  std::shared_ptr<FakePlatform> platform_;
  std::shared_ptr<FakeNetwork> network_;
  HandshakeHelper helper_;
  DanglingConnectionInterface* attempt_ = nullptr;
  // The same object as attempt_ while that is a client, null for a server; DropAttempt() clears
  // both together.
  DanglingClientConnection* client_ = nullptr;
  bool serve_ = true;
  bool active_rexfer_ = true;
  time::Time::Delta server_handshake_timeout_ = time::Time::Delta::FromSeconds(3);
  std::vector<ErrorEventType> errors_;
  std::vector<Finished> finished_;
  std::vector<InitialPacket> received_;
  std::vector<PacketNumber> simultaneous_opens_;
  int reconnects_ = 0;
  int data_datagrams_ = 0;
};

// Whether |packet| carries |tag|.
inline bool HasTag(const InitialPacket& packet, KvtTag tag) {
  // The typed null selects the string_view form and asks only for presence, not for the value.
  return packet.get_tag(tag, static_cast<std::string_view*>(nullptr));
}

}  // namespace quaro::kvt::test
