/*
 * Feeds the datagrams of one network binding to a single connection builder and replaces that
 * builder when its attempt or connection ends. A datagram or a Connect makes the builder on
 * demand; data for an established connection goes straight to it, the rest through the builder's
 * handshake path. The builder reports back through the Delegate calls, which drop it, start a new
 * one for a reconnecting peer, or pass an accepted connection to the event visitor. Those calls
 * can arrive while the builder is still running, so the methods that start it or hand it received
 * datagrams hold their own reference.
 */
#include "kvt/network/single_connection_acceptor.h"

#include <cstring>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/protocol/data_packet.h"

namespace quaro::kvt {

SingleConnectionAcceptor::SingleConnectionAcceptor(std::shared_ptr<PlatformInterface> platform,
                                                   std::shared_ptr<NetworkInterface> network, const KvtConfig* config,
                                                   Tracer* tracer, CertHolder* cert_holder,
                                                   ZeroRttHandshakeHelper* zero_rtt_helper,
                                                   KeyExchangePrivateKeySource* private_key_source,
                                                   ConnectionBuilderEvent* event_visitor)
    : helper_(std::move(platform), std::move(network), config, tracer, cert_holder, zero_rtt_helper,
              private_key_source),
      event_visitor_(event_visitor) {
  KVT_LOG(logging::kInfo) << "create single connection acceptor " << static_cast<const void*>(this);
  if (helper_.network() != nullptr) helper_.network()->RegisterEventCallback(this);
}

SingleConnectionAcceptor::~SingleConnectionAcceptor() {
  KVT_LOG(logging::kInfo) << "destroy single connection acceptor " << static_cast<const void*>(this);
  DropBuilder();
}

SingleConnectionBuilder* SingleConnectionAcceptor::EnsureConnectionBuilderExist() {
  if (!builder_) builder_ = scoped_refptr<SingleConnectionBuilder>(new SingleConnectionBuilder(&helper_, this));
  return builder_.get();
}

void SingleConnectionAcceptor::DropBuilder() {
  // The member is emptied before Detach, so a call that comes back here meanwhile finds no builder
  // and cannot detach it twice; the local reference keeps it alive until this returns.
  scoped_refptr<SingleConnectionBuilder> builder = std::move(builder_);
  if (builder) builder->Detach();
}

void SingleConnectionAcceptor::OnPacketReceived(NetworkInterface* network, const NetworkAddress& local,
                                                const NetworkAddress& remote, const memory::MemSliceSpan& datagram) {
  if (datagram.Empty()) return;
  const memory::MemSlice& slice = datagram[0];
  // The datagram may end the connection and so lead to DropBuilder; this reference keeps the
  // builder alive until its method has returned.
  scoped_refptr<SingleConnectionBuilder> builder(EnsureConnectionBuilderExist());
  if (slice.Length() < SingleConnectionBuilder::kMinPacketSize) {
    KVT_LOG(logging::kWarning) << "[remote:" << remote << "] " << "buffer size not enough: " << slice.Length();
    return;
  }
  uint32_t header = 0;
  std::memcpy(&header, slice.Data(), 4);
  // Needs both the data bit and a connection: data that arrives during the handshake falls through
  // to the builder, which passes it to the attempt. The result is ignored, so a datagram the
  // connection refuses here gets no reset.
  if ((header & DataPacket::kDataPacketBit) != 0 && builder->connection() != nullptr) {
    builder->ProcessEstablishedPacket(local, remote, slice, /*update_routing=*/true);
    return;
  }
  builder->OnPacketReceivedInternal(network, local, remote, slice);
}

void SingleConnectionAcceptor::OnPacketSent(NetworkInterface* network, const NetworkAddress& local,
                                            const NetworkAddress& remote, const memory::MemSliceSpan& datagram) {
  if (builder_) builder_->OnPacketSent(network, local, remote, datagram);
}

bool SingleConnectionAcceptor::Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params) {
  DropBuilder();
  scoped_refptr<SingleConnectionBuilder> builder(EnsureConnectionBuilderExist());
  return builder->Connect(remote, std::move(params));
}

void SingleConnectionAcceptor::OnEstablishedError(SingleConnectionBuilder* /*builder*/,
                                                  const NetworkAddress& /*remote*/, ErrorEventType /*event*/) {
  DropBuilder();
}

void SingleConnectionAcceptor::OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& remote,
                                                ErrorEventType event) {
  // The visitor may let the session builder, and with it this acceptor, go: the builder is dropped
  // first and nothing of this object is touched once the visitor has been called.
  const uint64_t context = connection->GetContext();
  // |remote| is a reference that may belong to the attempt, which goes with the builder, so the
  // visitor gets a copy.
  const NetworkAddress peer = remote;
  ConnectionBuilderEvent* visitor = event_visitor_;
  DropBuilder();
  if (visitor != nullptr) visitor->OnHandshakeError(peer, event, context);
}

void SingleConnectionAcceptor::OnClientReconnect(SingleConnectionBuilder* /*builder*/, NetworkInterface* /*network*/,
                                                 NetworkAddress local, NetworkAddress remote, InitialPacket packet) {
  DropBuilder();
  // The addresses and |packet| came by value and outlive the old builder; the new one is given the
  // same hello, so the peer need not send it again.
  scoped_refptr<SingleConnectionBuilder> builder(EnsureConnectionBuilderExist());
  builder->ProcessClientHello(local, remote, packet);
}

void SingleConnectionAcceptor::OnConnectionAccepted(
    std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection, const std::vector<uint8_t>& early_data) {
  if (event_visitor_ != nullptr) event_visitor_->OnConnectionAccepted(std::move(connection), early_data);
}

void SingleConnectionAcceptor::OnConnectionClosed(SingleConnectionBuilder* /*builder*/) { DropBuilder(); }

}  // namespace quaro::kvt
