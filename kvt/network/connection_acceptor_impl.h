// The connection acceptor of the many-connections mode: one network binding shared by many
// connections. It finds the connection builder of every received datagram by its ConnectionKey
// (a builder may stand under several keys), answers the client hellos that start connections
// within the configured admission limits, resets traffic that belongs to nothing, counts errors
// with a periodic statistics line, and makes the outgoing connections of this mode. Event-loop
// thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/optional.h"
#include "kvt/base/scoped_refptr.h"
#include "kvt/handshake/handshake_helper.h"
#include "kvt/network/connection_builder_event.h"
#include "kvt/network/connection_key.h"
#include "kvt/network/network_interface.h"
#include "kvt/network/rate_limiter.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/network/single_connection_builder.h"
#include "transport/base/timer.h"

namespace quaro::kvt {

namespace test {
class ConnectionAcceptorImplPeer;
}  // namespace test

class ConnectionAcceptorImpl : public NetworkInterface::EventCallback, public SingleConnectionBuilder::Delegate {
 public:
  // The period of the error statistics line.
  static constexpr uint32_t kStatsIntervalMs = 10000;
  static constexpr size_t kErrorEventTypes = static_cast<size_t>(ErrorEventType::kErrorEventTypeCount);

  // Builds the handshake helper from |platform|, |network|, |config| (may be null), |tracer|,
  // |cert_holder|, |zero_rtt_helper| and |private_key_source| (optional, not owned), reports to
  // |event_visitor| (not owned; may be null), registers with |network| and starts the
  // statistics timer.
  ConnectionAcceptorImpl(std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
                         const KvtConfig* config, Tracer* tracer, CertHolder* cert_holder,
                         ZeroRttHandshakeHelper* zero_rtt_helper, KeyExchangePrivateKeySource* private_key_source,
                         ConnectionBuilderEvent* event_visitor);
  ~ConnectionAcceptorImpl() override;
  ConnectionAcceptorImpl(const ConnectionAcceptorImpl&) = delete;
  ConnectionAcceptorImpl& operator=(const ConnectionAcceptorImpl&) = delete;

  // NetworkInterface::EventCallback.
  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& peer,
                        const memory::MemSliceSpan& datagram) override;
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& peer,
                    const memory::MemSliceSpan& datagram) override;

  // Makes |visitor| (not owned; may be null) the receiver of connections and errors.
  void RegisterEventVisitor(ConnectionBuilderEvent* visitor) { event_visitor_ = visitor; }
  // Starts a client attempt toward |remote| with |params|; false when refused (a connection to
  // |remote| exists and duplicates are not allowed) or it could not start.
  bool Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params);
  // From now on answers no client hello that belongs to no connection of this side: only the
  // attempts started with Connect become connections (a client's acceptor).
  void RefuseIncomingAttempts() { accepts_incoming_ = false; }
  // Applies the admission limits, statistics and silent refusal of |config| once the handshake
  // helper took it; when the helper reports problems, returns them and changes nothing else.
  ConfigErrorMap SetFromConfig(const KvtConfig::BuilderConfig& config);

  // SingleConnectionBuilder::Delegate.
  void OnEstablishedError(SingleConnectionBuilder* builder, const NetworkAddress& remote,
                          ErrorEventType event) override;
  void OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& remote,
                        ErrorEventType event) override;
  void OnClientReconnect(SingleConnectionBuilder* builder, NetworkInterface* network, NetworkAddress local,
                         NetworkAddress remote, InitialPacket packet) override;
  void OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                            const std::vector<uint8_t>& early_data) override;
  void OnConnectionClosed(SingleConnectionBuilder* builder) override;
  void OnOneRttHandshakeFinished(SingleConnectionBuilder* builder) override;
  void OnPathAccepted(SingleConnectionBuilder* builder, const NetworkAddress& remote) override;
  void OnPathClosed(SingleConnectionBuilder* builder, const NetworkAddress& remote) override;
  void OnRemoteAddressChanged(SingleConnectionBuilder* builder, const NetworkAddress& old_remote,
                              const NetworkAddress& new_remote) override;
  void OnRoutingTypeChanged(SingleConnectionBuilder* builder, const SingleConnectionBuilder::RoutingType& old_type,
                            const SingleConnectionBuilder::RoutingType& new_type) override;
  // A builder started the one-RTT part of its handshake.
  void OnOneRttHandshakeStarted(SingleConnectionBuilder* builder);

  // Writes the error statistics line and resets the counters.
  void OnStatsTimer();
  // Routes |datagram| from |peer| with the valid |key| when no builder stands under the key or it
  // is a routed data packet: routed data by the peer's address (then the key), else the answer
  // for traffic without a builder (a reset, a new attempt, or a counted drop). OnPacketReceived
  // already counts the datagram and routes known keys before this.
  void OnPacketReceivedInternal(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& peer,
                                const memory::MemSlice& datagram, const ConnectionKey& key);

  size_t builder_entries() const { return builders_.size(); }
  uint64_t dangling_count() const { return dangling_count_; }
  uint32_t error_count(ErrorEventType type) const { return error_counters_[static_cast<size_t>(type)]; }
  // The builder stored under |key|, or null.
  SingleConnectionBuilder* FindBuilder(const ConnectionKey& key) const;
  HandshakeHelper& helper() { return helper_; }

 private:
  friend class test::ConnectionAcceptorImplPeer;

  using BuilderMap = std::unordered_map<ConnectionKey, scoped_refptr<SingleConnectionBuilder>, ConnectionKeyHasher>;

  void DeliverToBuilder(SingleConnectionBuilder* builder, NetworkInterface* network, const NetworkAddress& local,
                        const NetworkAddress& peer, const memory::MemSlice& datagram);
  void OnPacketWithoutBuilder(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& peer,
                              const memory::MemSlice& datagram, const ConnectionKey& key);
  bool ProcessClientHello(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& peer,
                          const ConnectionKey& key, const InitialPacket& packet);
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& peer,
                       const ConnectionKey& key, const InitialPacket* packet);
  void RemoveConnection(const ConnectionKey& key);
  // Removes |builder| (stored under its id or |remote|, or else wherever it stands).
  void RemoveBuilder(SingleConnectionBuilder* builder, const NetworkAddress& remote);
  void AddRoutingItem(const ConnectionKey& key, SingleConnectionBuilder* builder);
  // Erases |key| when it names |builder| (any builder when null).
  void RemoveRoutingItem(const ConnectionKey& key, const SingleConnectionBuilder* builder = nullptr);
  // The key a builder is first stored under: its connection id, else |remote|.
  static ConnectionKey KeyOf(const SingleConnectionBuilder* builder, const NetworkAddress& remote);
  void CountError(ErrorEventType type) { ++error_counters_[static_cast<size_t>(type)]; }
  void DecrementDangling() {
    if (dangling_count_ > 0) --dangling_count_;
  }
  const KvtConfig::BuilderConfig* builder_config() const;

  ConnectionBuilderEvent* event_visitor_;
  HandshakeHelper helper_;
  BuilderMap builders_;
  Optional<RateLimiter> rate_limiter_;
  std::array<uint32_t, kErrorEventTypes> error_counters_{};
  uint64_t received_packets_ = 0;
  uint32_t received_bytes_ = 0;
  std::unique_ptr<base::Timer> stats_timer_;
  time::Time last_stats_time_;
  bool connection_stats_enabled_ = false;
  bool silent_refusal_ = true;
  bool accepts_incoming_ = true;
  uint64_t dangling_count_ = 0;
};

}  // namespace quaro::kvt
