// Carries one connection through its whole life for one demultiplexing key: it owns the
// connection under handshake (client or server side), turns the handshake's result into a
// Connection, answers late handshake packets once the connection exists, replays the data
// datagrams that came before it, and reports the connection's life to its Delegate (one of the
// two connection acceptors). Counted: the acceptors hold it by scoped_refptr; the last Release destroys
// it (after the running call). Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/delayed_destructor.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "kvt/handshake/dangling_connection_interface.h"
#include "kvt/handshake/handshake_helper.h"
#include "kvt/handshake/handshake_type.h"
#include "kvt/handshake/initial_packet_processor.h"
#include "kvt/network/connection.h"
#include "kvt/network/connection_interface.h"
#include "kvt/network/connection_key.h"
#include "kvt/network/network_interface.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/protocol/initial_packet.h"
#include "transport/memory/mem_slice.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

namespace test {
class SingleConnectionBuilderPeer;
}  // namespace test

class SingleConnectionBuilder : public DelayedDestructor,
                                public Connection::EventVisitor,
                                public DanglingConnectionInterface::Delegate {
 public:
  // Under which keys an acceptor finds the builder.
  enum RoutingType : uint8_t {
    kByConnectionId = 0,
    kByConnectionIdAndAddress = 1,
    kByAddress = 2,
  };

  // The shortest datagram a builder looks at.
  static constexpr size_t kMinPacketSize = 8;

  class Delegate {
   public:
    // The established connection of |builder| with |remote| failed with |event|.
    virtual void OnEstablishedError(SingleConnectionBuilder* builder, const NetworkAddress& remote,
                                    ErrorEventType event) = 0;
    // The attempt |connection| with |remote| failed with |event|.
    virtual void OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& remote,
                                  ErrorEventType event) = 0;
    // A new client hello |packet| from |remote| arrived for |builder|, which has an attempt or a
    // connection already.
    virtual void OnClientReconnect(SingleConnectionBuilder* builder, NetworkInterface* network, NetworkAddress local,
                                   NetworkAddress remote, InitialPacket packet) = 0;
    // A connection was made; |early_data| came with its handshake.
    virtual void OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                                      const std::vector<uint8_t>& early_data) = 0;
    // The connection of |builder| is over; the delegate drops the builder.
    virtual void OnConnectionClosed(SingleConnectionBuilder* builder) = 0;
    virtual void OnOneRttHandshakeFinished(SingleConnectionBuilder* /*builder*/) {}
    virtual void OnPathAccepted(SingleConnectionBuilder* /*builder*/, const NetworkAddress& /*remote*/) {}
    virtual void OnPathClosed(SingleConnectionBuilder* /*builder*/, const NetworkAddress& /*remote*/) {}
    virtual void OnRemoteAddressChanged(SingleConnectionBuilder* /*builder*/, const NetworkAddress& /*old_remote*/,
                                        const NetworkAddress& /*new_remote*/) {}
    virtual void OnRoutingTypeChanged(SingleConnectionBuilder* /*builder*/, const RoutingType& /*old_type*/,
                                      const RoutingType& /*new_type*/) {}
    virtual ~Delegate() = default;
  };

  // Answers the handshake packets that reach an established connection: repeats of the peer's
  // last packet, a new client hello (reconnection) and anything else (reset).
  class PostOneRttInitialPacketProcessor : public InitialPacketProcessor {
   public:
    PostOneRttInitialPacketProcessor(const InitialPacket& own_packet, const InitialPacket& peer_packet,
                                     SingleConnectionBuilder* builder, Delegate* /*delegate*/)
        : own_packet_(own_packet), peer_packet_(peer_packet), builder_(builder) {}
    // True when |packet| was a repeat (answered or ignored) or came from a host that is not the
    // peer (ignored); false after a reset, a reconnection or a reset reply.
    bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                              const InitialPacket& packet) override;

   private:
    InitialPacket own_packet_;
    InitialPacket peer_packet_;
    // Reports go to the builder's delegate, which the builder clears when it goes.
    SingleConnectionBuilder* builder_;
  };

  // Works with |helper| (not owned; outlives the builder) for |delegate| (not owned; may be null).
  SingleConnectionBuilder(HandshakeHelper* helper, Delegate* delegate);
  SingleConnectionBuilder(const SingleConnectionBuilder&) = delete;
  SingleConnectionBuilder& operator=(const SingleConnectionBuilder&) = delete;

  void AddRef() { ++ref_count_; }
  // One holder less; the last one clears the delegate and destroys the builder (after the
  // running call).
  void Release();
  // The delegate lets go: it hears nothing more (the builder goes with its last holder).
  void Detach() { delegate_ = nullptr; }

  // Starts a client attempt toward |remote| with |params|; false when it could not start.
  bool Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params);
  // Starts a server-side attempt for the client |hello| from |remote| at |local|; always true.
  bool ProcessClientHello(const NetworkAddress& local, const NetworkAddress& remote, const InitialPacket& hello);
  // Takes a datagram that does not go to an established connection.
  void OnPacketReceivedInternal(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                                const memory::MemSlice& datagram);
  // A datagram left on the builder's network.
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                    const memory::MemSliceSpan& datagram);
  // Hands a data |datagram| to the established connection; with |update_routing|, its routing bit
  // is followed when the connection took it. False when the connection refused it (or there is none).
  bool ProcessEstablishedPacket(const NetworkAddress& local, const NetworkAddress& remote,
                                const memory::MemSlice& datagram, bool update_routing);
  // Follows the routing bit of a received data packet's |header| word (types 0 and 1 only).
  void UpdateRoutingTypeOnPacketReceived(uint32_t header);
  // Sends a reset from |local| to |remote| for |key|, answering |packet| when given, and reports
  // the established error.
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                       const ConnectionKey& key, const InitialPacket* packet);
  // The builder options of the helper's configuration, or null.
  const KvtConfig::BuilderConfig* builder_config() const;

  // DanglingConnectionInterface::Delegate.
  void OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& remote,
                        ErrorEventType event) override;
  void OnHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, HandshakeType type,
                           const Connection::InitialInfo& info, std::vector<memory::MemSlice> cached_datagrams,
                           const KvtConfig& received_config, std::vector<uint8_t> sent_early_data,
                           std::vector<uint8_t> received_early_data, const InitialPacket& own_packet,
                           const InitialPacket& peer_packet, std::shared_ptr<CrypterPair> crypters,
                           uint64_t context) override;
  void OnClientReconnect(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                         const InitialPacket& packet) override;
  void OnSimultaneousOpen(PacketNumber peer_syn) override;

  // Connection::EventVisitor.
  void OnStartTimeWait(Connection* connection) override;
  void OnStartLastAck(Connection* connection) override;
  void OnConnectionClosed(Connection* connection) override;
  void OnPathAccepted(Connection* connection, const NetworkAddress& remote) override;
  void OnPathClosed(Connection* connection, const NetworkAddress& remote) override;
  void OnRemoteAddressChanged(Connection* connection, const NetworkAddress& old_address,
                              const NetworkAddress& new_address) override;

  RoutingType routing_type() const { return routing_type_; }
  Connection* connection() const { return connection_.get(); }
  DanglingConnectionInterface* dangling_connection() const { return dangling_connection_.get(); }
  const Optional<HandshakeType>& handshake_type() const { return handshake_type_; }
  const std::string& trace_id() const { return trace_id_; }
  // The connection id of the attempt or the connection, when there is one.
  Optional<uint64_t> connection_id() const;
  // The peer addresses: the connection's (closing paths first), or the attempt's.
  std::vector<NetworkAddress> GetRemoteAddresses() const;
  // True when the builder has a peer and |address| is none of its remote addresses: handshake
  // packets from there must not end or replace what this builder carries.
  bool IsForeignAddress(const NetworkAddress& address) const;

 protected:
  ~SingleConnectionBuilder() override;

 private:
  friend class test::SingleConnectionBuilderPeer;

  // Destroys an attempt through its delayed destructor, a plain processor with delete.
  struct ProcessorDeleter {
    void operator()(InitialPacketProcessor* processor) const;
  };
  struct ConnectionDeleter {
    void operator()(Connection* connection) const;
  };
  using ProcessorPtr = std::unique_ptr<InitialPacketProcessor, ProcessorDeleter>;

  void ResetDanglingConnection(DanglingConnectionInterface* connection);
  // Replays |datagrams| into |connection|; a refused one is answered with a reset (|peer_packet|).
  void ProcessCachedDataPackets(Connection* connection, const std::vector<memory::MemSlice>& datagrams,
                                const InitialPacket& peer_packet);
  void MaybeGenerateTraceId(const NetworkAddress& remote);
  void SetRoutingTypeFromAttempt();

  HandshakeHelper* helper_;
  RoutingType routing_type_ = kByAddress;
  std::unique_ptr<DanglingConnectionInterface, ProcessorDeleter> dangling_connection_;
  ProcessorPtr initial_packet_processor_;
  std::unique_ptr<Connection, ConnectionDeleter> connection_;
  Delegate* delegate_;
  Optional<HandshakeType> handshake_type_;
  std::string trace_id_;
  int ref_count_ = 0;
};

}  // namespace quaro::kvt
