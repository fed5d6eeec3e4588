/*
 * Picks a builder for the requested mode and runs its life from construction to delayed
 * destruction. The constructor builds the acceptor with pointers into the builder, then registers
 * the builder with the network, and the destructor unhooks the network before it drops the
 * acceptor. In between, calls from the user and datagrams from the network go down to the
 * acceptor, while its connections and handshake errors come back up to be passed to the callback.
 * Both directions share callback_, which may be null at any time, and config_, the builder's own
 * copy of the settings.
 */
#include "kvt/network/session_builder.h"

#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/cert_holder.h"
#include "kvt/crypto/proof_verifier_certs_cache.h"

namespace quaro::kvt {

SessionBuilderInterface* SessionBuilderInterface::Create(
    std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
    StreamFactoryInterface* factory, SessionBuilderCallback* callback, const KvtConfig* config, Tracer* tracer,
    CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper, KeyExchangePrivateKeySource* private_key_source,
    BuilderMode mode) {
  // The callback, config, tracer and the helpers may be null and are passed on as they are; the
  // factory may not, since every accepted connection needs it to become a session.
  if (!platform || !network || factory == nullptr) return nullptr;
  switch (mode) {
    case kMultipleConnections:
    case kOutgoingConnections: {
      auto* builder = new MultipleSessionBuilderImpl(std::move(platform), std::move(network), factory, callback,
                                                     config, tracer, cert_holder, zero_rtt_helper, private_key_source);
      // Outgoing mode is the multiple-connection builder with one switch thrown, and it is thrown
      // before the caller gets the builder, so no Connect can come ahead of it.
      if (mode == kOutgoingConnections) builder->acceptor().RefuseIncomingAttempts();
      return builder;
    }
    case kSingleConnection:
      return new SingleSessionBuilderImpl(std::move(platform), std::move(network), factory, callback, config, tracer,
                                          cert_holder, zero_rtt_helper, private_key_source);
  }
  // A value outside the enum, such as 3 cast to BuilderMode, matches no case and ends here with
  // nothing allocated.
  return nullptr;
}

void InitializeAllSingleton() {
  CertHolder::SharedInstance();
  ProofVerifierCertsCache::Instance();
}

template <typename Acceptor>
SessionBuilderImpl<Acceptor>::SessionBuilderImpl(std::shared_ptr<PlatformInterface> platform,
                                                 std::shared_ptr<NetworkInterface> network,
                                                 StreamFactoryInterface* factory, SessionBuilderCallback* callback,
                                                 const KvtConfig* config, Tracer* tracer, CertHolder* cert_holder,
                                                 ZeroRttHandshakeHelper* zero_rtt_helper,
                                                 KeyExchangePrivateKeySource* private_key_source)
    : platform_(std::move(platform)),
      network_(std::move(network)),
      factory_(factory),
      callback_(callback),
      config_(config != nullptr ? *config : KvtConfig()),
      tracer_(tracer) {
  // The acceptor gets the address of config_ and this, so both must outlive it. It is made in the
  // body, once the members it borrows from are initialized.
  acceptor_ = std::make_unique<Acceptor>(platform_, network_, &config_, tracer_, cert_holder, zero_rtt_helper,
                                         private_key_source, this);
  KVT_LOG(logging::kInfo) << "create session builder ";
  // Datagrams pass through the builder so that they run under its destruction guard.
  network_->RegisterEventCallback(this);
}

template <typename Acceptor>
SessionBuilderImpl<Acceptor>::~SessionBuilderImpl() {
  KVT_LOG(logging::kInfo) << "destroy session builder ";
  // Unhooked before the acceptor goes, because OnPacketReceived and OnPacketSent use acceptor_
  // without a null check. The network is shared and may live on after the builder.
  network_->RegisterEventCallback(nullptr);
  acceptor_.reset();
  network_->RegisterEventCallback(nullptr);
}

template <typename Acceptor>
bool SessionBuilderImpl<Acceptor>::Connect(const NetworkAddress& remote, ConnectParams params) {
  DestructorGuard guard(this);
  return acceptor_->Connect(remote, std::move(params));
}

template <typename Acceptor>
ConfigErrorMap SessionBuilderImpl<Acceptor>::SetFromConfig(const KvtConfig::BuilderConfig& config) {
  DestructorGuard guard(this);
  config_.builder_config = config;
  return acceptor_->SetFromConfig(config);
}

template <typename Acceptor>
void SessionBuilderImpl<Acceptor>::Destroy() {
  // Cleared first, since the destruction can be put off until a running call returns; events
  // raised in the meantime then find no callback and are dropped.
  callback_ = nullptr;
  DelayedDestructor::Destroy();
}

template <typename Acceptor>
void SessionBuilderImpl<Acceptor>::OnConnectionAccepted(
    std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection, const std::vector<uint8_t>& early_data) {
  if (!connection) return;
  DestructorGuard guard(this);
  // The session takes over the connection, so when no session can be made the connection is not
  // handed on to anyone.
  SessionPtr session(
      SessionInterface::Create(std::move(connection), factory_, nullptr, platform_.get(), &config_, tracer_));
  if (!session) return;
  // A session the callback does not take is destroyed here.
  if (callback_ != nullptr) callback_->OnSessionAccepted(std::move(session), early_data);
}

template <typename Acceptor>
void SessionBuilderImpl<Acceptor>::OnHandshakeError(const NetworkAddress& remote, ErrorEventType event,
                                                    uint64_t context) {
  DestructorGuard guard(this);
  if (callback_ != nullptr) callback_->OnHandshakeErrorWithContext(remote, event, context);
}

template <typename Acceptor>
void SessionBuilderImpl<Acceptor>::OnPacketReceived(NetworkInterface* network, const NetworkAddress& local,
                                                    const NetworkAddress& remote,
                                                    const memory::MemSliceSpan& datagram) {
  DestructorGuard guard(this);
  acceptor_->OnPacketReceived(network, local, remote, datagram);
}

template <typename Acceptor>
void SessionBuilderImpl<Acceptor>::OnPacketSent(NetworkInterface* network, const NetworkAddress& local,
                                                const NetworkAddress& remote, const memory::MemSliceSpan& datagram) {
  DestructorGuard guard(this);
  acceptor_->OnPacketSent(network, local, remote, datagram);
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations named here. A new acceptor type needs its own line.
template class SessionBuilderImpl<ConnectionAcceptorImpl>;
template class SessionBuilderImpl<SingleConnectionAcceptor>;

}  // namespace quaro::kvt
