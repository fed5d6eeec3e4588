/*
 * Datagrams rise from one UDP socket to the callback registered on KvtUdpSocketNetwork, and
 * outgoing ones leave through its SendBuffer. LoopbackKvtServer hands that network to a session
 * builder, keeps every accepted session and puts a visitor on incoming streams that counts,
 * reports and optionally echoes their data. Nothing here locks, so the counters and maps rely on
 * all calls coming from the one loop thread.
 */
#include "tests/support/LoopbackKvtServer.h"

#include <sys/socket.h>

#include <utility>

#include "kvt/crypto/cert_holder.h"
#include "kvt/network/session_builder.h"
#include "kvt/transport/kvt_transport.h"
#include "tests/kvt/test_proof_source.h"
#include "transport/transport/udp_server_interface.h"
#include "transport/utils/crypto/root_certificates.h"

namespace xq::test {

using quaro::commons::ip::sockaddr_t;
namespace kvt = quaro::kvt;
namespace transport = quaro::transport;

KvtUdpSocketNetwork::KvtUdpSocketNetwork(transport::TransportDelegateInterface* delegate, const std::string& ip) {
  transport::UdpServerCallback callback;
  callback.on_datagram = [this](transport::UdpServerInterface*, const sockaddr_t& from, const char* data,
                                size_t length) {
    // Datagrams that arrive before a callback is registered are dropped.
    if (callback_ == nullptr) return;
    const kvt::NetworkAddress remote{quaro::network::GeneralSocketAddress(from)};
    callback_->OnPacketReceived(this, local_, remote, quaro::memory::MemSliceSpan(data, length));
  };
  callback.on_error = [](transport::UdpServerInterface*, int) {};
  socket_ = delegate->CreateUdpServer(std::move(callback));
  if (socket_ && socket_->bind(AF_INET, ip)) {
    // The port is known only after the bind; local_ is then passed along with each received packet
    // as the local address.
    local_ = kvt::NetworkAddress(quaro::network::GeneralSocketAddress(ip, socket_->local_port()));
  }
}

KvtUdpSocketNetwork::~KvtUdpSocketNetwork() = default;

bool KvtUdpSocketNetwork::SendBuffer(const kvt::NetworkAddress&, const kvt::NetworkAddress& to,
                                     const quaro::memory::MemSliceSpan& datagram) {
  // The source address can be ignored because a single socket sends everything.
  return SendBuffer(to, datagram);
}

bool KvtUdpSocketNetwork::SendBuffer(const kvt::NetworkAddress& to, const quaro::memory::MemSliceSpan& datagram) {
  if (!socket_) return false;
  // The span is gathered into one contiguous buffer, since a datagram has to leave in one send.
  const std::vector<uint8_t> bytes = datagram.ToRawBuffer();
  const sockaddr_t& address = to.socket_address().address();
  return socket_->send_buffer(quaro::commons::ip::from_address(address), quaro::commons::ip::address_to_port(address),
                              reinterpret_cast<const char*>(bytes.data()), bytes.size()) >= 0;
}

uint16_t KvtUdpSocketNetwork::port() const { return socket_ ? socket_->local_port() : 0; }

LoopbackKvtServer::LoopbackKvtServer(std::shared_ptr<LibeventTransportDelegate> delegate, Options options)
    : options_(std::move(options)) {
  // The network comes first because the builder takes it at creation, along with pointers to
  // factory_ and to this object, which must therefore outlive the builder.
  network_ = std::make_shared<KvtUdpSocketNetwork>(delegate.get(), options_.ip);
  kvt::KvtConfig config;
  if (options_.encrypted) config.crypto_config = kvt::KvtConfig::CryptoConfig();
  builder_.reset(kvt::SessionBuilderInterface::Create(std::make_shared<transport::KvtPlatform>(delegate), network_,
                                                      &factory_, this, &config, nullptr,
                                                      kvt::CertHolder::SharedInstance(), nullptr, nullptr,
                                                      kvt::SessionBuilderInterface::kMultipleConnections));
  if (builder_ && !options_.chain.empty()) {
    // The cast relies on the kMultipleConnections mode passed to Create above; whoever changes the
    // mode must change the cast as well.
    auto* builder = static_cast<kvt::MultipleSessionBuilderImpl*>(builder_.get());
    builder->acceptor().helper().SetProofSource(
        std::make_shared<kvt::test::TestProofSource>(options_.chain, options_.key_pem));
  }
}

LoopbackKvtServer::~LoopbackKvtServer() {
  // Sessions go before the builder that accepted them, and both while the network, the stream
  // factory and the echo map still exist.
  sessions_.clear();
  builder_.reset();
}

uint16_t LoopbackKvtServer::port() const { return network_->port(); }

void LoopbackKvtServer::OnSessionAccepted(kvt::SessionPtr session, const std::vector<uint8_t>& data) {
  // A session without early data still adds an empty string, so the entries stay in step with the
  // order of acceptance.
  early_data.push_back(std::string(data.begin(), data.end()));
  session->RegisterVisitor(this);
  sessions_.push_back(std::move(session));
}

void LoopbackKvtServer::OnHandshakeError(const kvt::NetworkAddress&, kvt::ErrorEventType) { ++handshake_errors; }

void LoopbackKvtServer::OnIncomingStreamCreated(kvt::StreamInterface* stream) {
  ++incoming_streams;
  kvt::SessionInterface* session = sessions_.back().get();
  kvt::IncomingStreamVisitor visitor;
  visitor.on_data = [this, session](const quaro::memory::MemSlice& data) {
    received_bytes += data.Length();
    // The byte count is raised first, so on_bytes sees a total that includes its piece. A slice
    // may begin inside its buffer, hence the offset.
    if (options_.on_bytes && data.Buffer() != nullptr) {
      options_.on_bytes(reinterpret_cast<const char*>(data.Buffer()->Data() + data.BeginOffset()), data.Length());
    }
    if (!options_.echo) return true;
    // The reference points into the map, so the first piece opens the session's echo stream and
    // later ones reuse it. If opening failed, the entry stays null and the next piece tries again.
    kvt::StreamInterface*& echo = echo_streams_[session];
    if (echo == nullptr) echo = session->CreateOutgoingStream(transport::KvtTransport::kStreamType, {}, 0);
    if (echo != nullptr) echo->SendStreamData(quaro::memory::MemSliceSpan(data), 0, 4, 0);
    return true;
  };
  stream->RegisterIncomingStreamVisitor(std::move(visitor), kvt::StreamInterface::TriggerMode::kLevelTriggered);
}

// No earlier root is saved here, so nested instances do not stack; keep one alive at a time.
ScopedTrustedRoot::ScopedTrustedRoot(const TestCa& root) {
  quaro::utils::crypto::internal::SetOnPremisesRootCA(root.certificate().cert_pem);
}

ScopedTrustedRoot::~ScopedTrustedRoot() { quaro::utils::crypto::internal::SetOnPremisesRootCA(""); }

}  // namespace xq::test
