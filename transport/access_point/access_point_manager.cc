/*
 * Builds the address table and the connection layer, and passes the shared settings on to them.
 * Address, port and selection setters write to the table, which the connection layer shares, so
 * they need no further call to reach it; link type, idle timeout and the long-connection switch go
 * to the connection layer itself. Only a changed DNS result is also announced to the clients.
 */
#include "transport/access_point/access_point_manager.h"

#include <utility>

#include "transport/access_point/access_point_client_impl.h"
#include "transport/access_point/access_point_factory_sdk_impl.h"
#include "transport/access_point/random_generator.h"
#include "transport/access_point/utils.h"

namespace quaro::access_point {

AccessPointManager::AccessPointManager(std::unique_ptr<IAccessPointFactory> factory, IIpStackDetector* detector)
    : factory_(std::move(factory)),
      detector_(detector),
      address_table_(std::make_shared<ServerCollectionMap>()),
      next_op_id_(transport::getUniformRandomNum(0, 4294967295ull)) {
  ServerCollecions::InitializeServerAddresses(address_table_.get());
  // Made in the body because connection_manager_ is declared before address_table_: in the
  // initializer list it would be built first, from a table pointer not yet constructed. It also
  // receives this manager as its helper, whose factory, detector and id counter are set by now.
  connection_manager_ = std::make_unique<ConnectionManager>(this, address_table_);
}

AccessPointManager::~AccessPointManager() {
  transport_config_ = IAccessPointFactory::TransportConfig{};
  // Gives up only the manager's reference; the connection layer holds its own until the next step.
  address_table_.reset();
  // Clients get OnConnectionManagerDestroyed() inside this call, so the factory has to be released
  // after it.
  connection_manager_.reset();
  factory_.reset();
}

IAccessPointClient* AccessPointManager::CreateApClient(IAccessPointClientCallback* callback, const std::string& app_id,
                                                       const std::string& requester_id, int connection_number) {
  return new AccessPointClient(factory_.get(), connection_manager_.get(), callback, app_id, requester_id,
                               connection_number);
}

void AccessPointManager::AppendServerList(const std::vector<std::string>& servers, AccessPointServerType type) {
  (*address_table_)[kIpStackV4][type].SetEmbeddedServers(Utils::FilterIpv4(servers));
  (*address_table_)[kIpStackV6][type].SetEmbeddedServers(Utils::FilterIpv6(servers));
}

void AccessPointManager::SetDnsResult(const std::string& host, const std::vector<std::string>& servers,
                                      AccessPointServerType type) {
  // Both results are stored before they are tested; calling the setters inside the || would skip
  // the IPv6 update whenever IPv4 had changed.
  const bool ipv4_changed = (*address_table_)[kIpStackV4][type].SetDnsServers(host, Utils::FilterIpv4(servers));
  const bool ipv6_changed = (*address_table_)[kIpStackV6][type].SetDnsServers(host, Utils::FilterIpv6(servers));
  if (ipv4_changed || ipv6_changed) connection_manager_->SetDnsResult(type);
}

void AccessPointManager::CustomizePorts(const std::vector<uint16_t>& ports, AccessPointServerType type) {
  (*address_table_)[kIpStackV4][type].SetPortList(ports);
  (*address_table_)[kIpStackV6][type].SetPortList(ports);
}

void AccessPointManager::SetApLinkType(ApLinkType type) { connection_manager_->SetApLinkType(type); }

void AccessPointManager::SetLongConnectionIdleTimeout(uint32_t ms) {
  connection_manager_->SetLongConnectionIdleTimeout(ms);
}

void AccessPointManager::EnableLongConnection(bool enable) { connection_manager_->EnableLongConnection(enable); }

void AccessPointManager::EnableAggressiveSelection(bool enable) {
  // Reaches the collections of the shared table only; a request that brings a separate table of
  // servers is not affected.
  ServerCollecions::ActionOnAllCollections(address_table_.get(), [enable](ServerAddressCollection* collection) {
    collection->EnableAggressiveSelection(enable);
  });
}

void AccessPointManager::EnableEmbeddedIp(bool enable) {
  ServerCollecions::ActionOnAllCollections(
      address_table_.get(), [enable](ServerAddressCollection* collection) { collection->EnableEmbeddedIp(enable); });
}

std::unique_ptr<IAccessPointManager> CreateAccessPointManager(
    std::shared_ptr<transport::TransportDelegateInterface> delegate, transport::INetworkTransportHelper* helper,
    IIpStackDetector* detector) {
  return std::make_unique<AccessPointManager>(std::make_unique<AccessPointFactorySdkImpl>(std::move(delegate), helper),
                                              detector);
}

}  // namespace quaro::access_point
