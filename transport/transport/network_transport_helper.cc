/*
 * Makes transports by filling a NetworkTransportConfiguration, letting the proxy controller adjust
 * it where the kind of transport calls for that, and handing it to the factory. UDP, kvt and
 * server requests first notify the creating observer, which is how the proxy gets started on
 * demand. The constructor wires the shared allocator, controller and fallback manager to each
 * other and to the delegate's events, and the destructor undoes this in a fixed order. Changes to
 * shared settings are announced through SignalConnectionChanged.
 */
#include "transport/transport/network_transport_helper.h"

#include <atomic>

#include "transport/transport/network_transport_group.h"

namespace quaro::transport {

namespace {
// A function-local static is built on first use, so a binder can be registered during the static
// initialization of another source file, whatever the order.
std::atomic<CertCacheBinder>& RegisteredCertCacheBinder() {
  static std::atomic<CertCacheBinder> binder{nullptr};
  return binder;
}
}  // namespace

void NetworkTransportHelper::RegisterCertCacheBinder(CertCacheBinder binder) {
  RegisteredCertCacheBinder().store(binder);
}

// The parts are made in the body, not the initializer list, because ProxyController calls back
// into this object at once: it reads the delegate and registers itself in creating_observer_,
// whose default initializer would otherwise run later and wipe the pointer.
NetworkTransportHelper::NetworkTransportHelper(std::shared_ptr<TransportDelegateInterface> delegate)
    : delegate_(std::move(delegate)) {
  link_allocator_ = std::make_unique<UdpLinkAllocator>(delegate_);
  proxy_controller_ = std::make_unique<ProxyController>(this);
  fallback_manager_ = std::make_unique<AutoFallbackManager>(this);
  SignalChannelJoined.connect(this, &NetworkTransportHelper::OnChannelJoined);
  delegate_->events().AddNetworkPreChangEventHandler(this, [this] { link_allocator_->DisableAllCurrentUdpSockets(); });
  // The pointer is loaded once into a local, so a concurrent RegisterCertCacheBinder(nullptr)
  // cannot turn it null between the test and the call.
  if (CertCacheBinder binder = RegisteredCertCacheBinder().load()) binder(delegate_);
}

// The event handler goes first because it uses link_allocator_. The fallback manager lets go of
// its executor, which may be the proxy controller, before that controller is destroyed. The
// controller's destructor still calls back into this object to unregister itself.
NetworkTransportHelper::~NetworkTransportHelper() {
  delegate_->events().RemoveNetworkPreChangEventHandler(this);
  fallback_manager_->SetExecutor(nullptr);
  fallback_manager_.reset();
  proxy_controller_.reset();
  creating_observer_ = nullptr;
  link_allocator_.reset();
  disconnect_all();
}

// Emits reason 11 so that connections get re-examined, except while the controller reports a TCP
// proxy.
void NetworkTransportHelper::SetPortAllocator(std::shared_ptr<PortAllocatorInterface> allocator) {
  link_allocator_->SetPortAllocator(std::move(allocator));
  if (!proxy_controller_->IsTcpProxy()) SignalConnectionChanged.emit(11);
}

// An explicit proxy replaces automatic fallback, so the fallback is reset to a default
// configuration first. The result is true even when the controller finds the configuration
// unchanged and discards the new client.
bool NetworkTransportHelper::SetProxyConfiguration(const ProxyConfiguration& config) {
  fallback_manager_->SetAutoFallback(AutoFallbackConfiguration{});
  proxy_controller_->SetProxyConfiguration(config, ProxyController::ApClientPtr(delegate_->CreateAp()));
  return true;
}

void NetworkTransportHelper::SetAutoFallbackConfiguration(const AutoFallbackConfiguration& config) {
  // The executor is set before the configuration so that it is already in place when the fallback
  // manager receives it. Type 0 leaves the current executor alone.
  if (config.type != 0) fallback_manager_->SetExecutor(proxy_controller_.get());
  fallback_manager_->SetAutoFallback(config);
}

void NetworkTransportHelper::SetLocalIP(const std::string& ip) {
  delegate_->GetLogger()->Write(kLogInfo, "set local ip for binding: %s", commons::ip::to_desensitize_string(ip).c_str());
  link_allocator_->SetLocalIP(ip);
  SignalConnectionChanged.emit(18);
}

void NetworkTransportHelper::SetLocalNetworkInterface(const std::string&) {
  delegate_->GetLogger()->Write(kLogWarning, "current os not support for setting local network interface");
}

INetworkTransport* NetworkTransportHelper::CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                                              std::shared_ptr<Sock5ClientInterface> udp_proxy,
                                                              bool share_link) {
  // Must precede ConfigureProxy: the notification may start the proxy, and ConfigureProxy fills in
  // the proxy details only once it has been started. A direct transport does not trigger the
  // start.
  if (!direct && creating_observer_) creating_observer_->OnTransportCreating();
  NetworkTransportConfiguration config;
  config.client_type = 0;
  config.link_allocator = link_allocator_.get();
  config.delegate = delegate_;
  config.direct = direct;
  config.udp_proxy = std::move(udp_proxy);
  config.share_link = share_link;
  proxy_controller_->ConfigureProxy(&config);
  return factory_.CreateNetworkTransportClient(observer, config);
}

// Unlike the UDP and kvt paths, this does not notify the creating observer, so a TCP request does
// not start the proxy; it picks up one that is already running.
INetworkTransport* NetworkTransportHelper::CreateTcpTransport(INetworkTransportObserver* observer, bool direct,
                                                              CryptoConfig crypto) {
  NetworkTransportConfiguration config;
  config.client_type = 1;
  config.delegate = delegate_;
  config.direct = direct;
  config.crypto = std::move(crypto);
  if (config.crypto.enable_crypto) {
    config.crypto.ignore_certificate |= delegate_->IgnoreCertificate();
    if (config.crypto.ignore_verify_domain) config.crypto.verify_domain.clear();
  }
  proxy_controller_->ConfigureProxy(&config);
  return factory_.CreateNetworkTransportClient(observer, config);
}

INetworkTransport* NetworkTransportHelper::CreateKvtTransport(INetworkTransportObserver* observer, bool direct,
                                                              bool share_link, CryptoConfig crypto,
                                                              kvt::KvtConfig* kvt_config) {
  if (!direct && creating_observer_) creating_observer_->OnTransportCreating();
  NetworkTransportConfiguration config;
  config.client_type = NetworkTransportFactory::kKvtClientType;
  config.delegate = delegate_;
  // Kvt gets the registry itself in place of a link allocator, and ConfigureProxy is not applied
  // to its configuration.
  config.registry = this;
  config.direct = direct;
  config.share_link = share_link;
  config.crypto = std::move(crypto);
  if (config.crypto.enable_crypto) config.crypto.ignore_certificate |= delegate_->IgnoreCertificate();
  config.kvt_config = kvt_config;
  return factory_.CreateNetworkTransportClient(observer, config);
}

INetworkTransport* NetworkTransportHelper::CreateUdpServerTransport(INetworkTransportObserver* observer,
                                                                    INetworkTransportServerListener* listener) {
  if (creating_observer_) creating_observer_->OnTransportCreating();
  NetworkTransportConfiguration config;
  config.client_type = 0;
  config.link_allocator = link_allocator_.get();
  config.delegate = delegate_;
  config.share_link = false;
  proxy_controller_->ConfigureProxy(&config);
  return factory_.CreateNetworkTransportServer(observer, listener, config);
}

// The group keeps a plain pointer to this registry and makes its members through it.
NetworkTransportGroup* NetworkTransportHelper::CreateTransportGroup(INetworkTransportObserver* observer) {
  return new NetworkTransportGroup(this, delegate_, observer);
}

}  // namespace quaro::transport
