#include "transport/transport/proxy_controller.h"

namespace quaro::transport {

ProxyController::ProxyController(INetworkTransportHelper* registry) : delegate_(registry->GetIoDelegate()) {
  registry->RegisterTransportCreatingObserver(this);
}

ProxyController::~ProxyController() = default;

void ProxyController::ConfigureProxy(NetworkTransportConfiguration*) {}

void ProxyController::SetProxyConfiguration(const ProxyConfiguration& config, ApClientPtr) {
  last_ = config;
  ++applied_;
}

void ProxyController::SetProxy(const ProxyConfiguration& config, ApClientPtr client) {
  SetProxyConfiguration(config, std::move(client));
}

}  // namespace quaro::transport
