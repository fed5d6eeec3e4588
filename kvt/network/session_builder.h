// The two session builders: MultipleSessionBuilderImpl (many connections over one network,
// through ConnectionAcceptorImpl) and SingleSessionBuilderImpl (exactly one connection, through
// SingleConnectionAcceptor). A builder is its network's receiver and hands every datagram to its
// acceptor under its destruction guard, so that its user may destroy it from any callback; each
// connection the acceptor reports becomes a session for the builder's callback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kvt/base/delayed_destructor.h"
#include "kvt/base/kvt_config.h"
#include "kvt/network/connection_acceptor_impl.h"
#include "kvt/network/connection_builder_event.h"
#include "kvt/network/network_interface.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/network/single_connection_acceptor.h"
#include "kvt/stream/stream_factory_interface.h"

namespace quaro::kvt {

template <typename Acceptor>
class SessionBuilderImpl : public SessionBuilderInterface,
                           public DelayedDestructor,
                           public ConnectionBuilderEvent,
                           public NetworkInterface::EventCallback {
 public:
  SessionBuilderImpl(std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
                     StreamFactoryInterface* factory, SessionBuilderCallback* callback, const KvtConfig* config,
                     Tracer* tracer, CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                     KeyExchangePrivateKeySource* private_key_source);

  // SessionBuilderInterface.
  void RegisterEventVisitor(SessionBuilderCallback* callback) override { callback_ = callback; }
  bool Connect(const NetworkAddress& remote, ConnectParams params) override;
  ConfigErrorMap SetFromConfig(const KvtConfig::BuilderConfig& config) override;
  void Destroy() override;

  // ConnectionBuilderEvent.
  void OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                            const std::vector<uint8_t>& early_data) override;
  void OnHandshakeError(const NetworkAddress& remote, ErrorEventType event, uint64_t context) override;

  // NetworkInterface::EventCallback.
  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                        const memory::MemSliceSpan& datagram) override;
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                    const memory::MemSliceSpan& datagram) override;

  Acceptor& acceptor() { return *acceptor_; }
  const KvtConfig& config() const { return config_; }

 protected:
  ~SessionBuilderImpl() override;

 private:
  std::shared_ptr<PlatformInterface> platform_;
  std::shared_ptr<NetworkInterface> network_;
  StreamFactoryInterface* factory_;
  SessionBuilderCallback* callback_;
  KvtConfig config_;
  Tracer* tracer_;
  std::unique_ptr<Acceptor> acceptor_;
};

using MultipleSessionBuilderImpl = SessionBuilderImpl<ConnectionAcceptorImpl>;
using SingleSessionBuilderImpl = SessionBuilderImpl<SingleConnectionAcceptor>;

}  // namespace quaro::kvt
