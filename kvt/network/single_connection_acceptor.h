// The connection acceptor of the single-connection mode: exactly one connection builder at a
// time over one network binding. It makes the builder on the first datagram or Connect, drops it
// on any handshake error, established error or close, and hands established connections to the
// session builder that owns it. Event-loop thread only.
#pragma once

#include <memory>
#include <vector>

#include "kvt/base/scoped_refptr.h"
#include "kvt/handshake/handshake_helper.h"
#include "kvt/network/connection_builder_event.h"
#include "kvt/network/network_interface.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/network/single_connection_builder.h"

namespace quaro::kvt {

class SingleConnectionAcceptor : public NetworkInterface::EventCallback, public SingleConnectionBuilder::Delegate {
 public:
  // Builds the handshake helper from |platform|, |network|, |config| (may be null), |tracer|,
  // |cert_holder|, |zero_rtt_helper| and |private_key_source| (optional, not owned), reports to
  // |event_visitor| (not owned; may be null), and registers with |network| for its datagrams.
  SingleConnectionAcceptor(std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
                           const KvtConfig* config, Tracer* tracer, CertHolder* cert_holder,
                           ZeroRttHandshakeHelper* zero_rtt_helper, KeyExchangePrivateKeySource* private_key_source,
                           ConnectionBuilderEvent* event_visitor);
  ~SingleConnectionAcceptor() override;
  SingleConnectionAcceptor(const SingleConnectionAcceptor&) = delete;
  SingleConnectionAcceptor& operator=(const SingleConnectionAcceptor&) = delete;

  // NetworkInterface::EventCallback.
  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                        const memory::MemSliceSpan& datagram) override;
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                    const memory::MemSliceSpan& datagram) override;

  // Makes |visitor| (not owned; may be null) the receiver of connections and errors.
  void RegisterEventVisitor(ConnectionBuilderEvent* visitor) { event_visitor_ = visitor; }
  // Drops the current builder and starts a client attempt toward |remote| with |params|.
  bool Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params);
  // Applies |config| to the handshake helper; false when its proof source is not as configured.
  ConfigErrorMap SetFromConfig(const KvtConfig::BuilderConfig& config) { return helper_.SetFromConfig(config); }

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

  SingleConnectionBuilder* builder() const { return builder_.get(); }
  HandshakeHelper& helper() { return helper_; }

 private:
  SingleConnectionBuilder* EnsureConnectionBuilderExist();
  void DropBuilder();

  scoped_refptr<SingleConnectionBuilder> builder_;
  HandshakeHelper helper_;
  ConnectionBuilderEvent* event_visitor_;
};

}  // namespace quaro::kvt
