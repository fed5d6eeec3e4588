// The one access-point manager of a program: holds the address table of every server type and
// IP stack, the settings shared by every transport, the operation-id counter and the connection
// layer, and makes access-point clients. Built by CreateAccessPointManager over the platform
// delegate and transport helper; the network runtime, the edge allocator and the proxy-server
// selector make their clients from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/access_point/access_point_factory.h"
#include "transport/access_point/access_point_manager_interface.h"
#include "transport/access_point/connection_helper.h"
#include "transport/access_point/connection_manager.h"
#include "transport/access_point/ip_stack_detector.h"
#include "transport/access_point/server_collections.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::access_point {

class AccessPointManager : public IAccessPointManager, public IConnectionHelper {
 public:
  // A manager over |factory| (owned) and |detector| (not owned; may be null: IPv4 only).
  AccessPointManager(std::unique_ptr<IAccessPointFactory> factory, IIpStackDetector* detector);
  // Tells the clients still registered that they lost their connection layer, then releases it
  // and the factory.
  ~AccessPointManager() override;
  AccessPointManager(const AccessPointManager&) = delete;
  AccessPointManager& operator=(const AccessPointManager&) = delete;

  IAccessPointClient* CreateApClient(IAccessPointClientCallback* callback, const std::string& app_id,
                                     const std::string& requester_id, int connection_number) override;
  void AppendServerList(const std::vector<std::string>& servers, AccessPointServerType type) override;
  void SetDnsResult(const std::string& host, const std::vector<std::string>& servers,
                    AccessPointServerType type) override;
  void CustomizePorts(const std::vector<uint16_t>& ports, AccessPointServerType type) override;
  void SetApLinkType(ApLinkType type) override;
  void SetLongConnectionIdleTimeout(uint32_t ms) override;
  void EnableLongConnection(bool enable) override;
  void EnableAggressiveSelection(bool enable) override;
  void EnableEmbeddedIp(bool enable) override;
  void SetIgnoreCertificate(bool ignore) override { transport_config_.ignoreCertificate = ignore; }
  void SetSni(const std::string& sni) override { transport_config_.sni = sni; }
  void SetTlsVerifyDomain(const std::string& domain) override { transport_config_.tlsVerifyDomain = domain; }

  const IAccessPointFactory::TransportConfig& GetTransportConfig() override { return transport_config_; }
  uint64_t GetAvailableOpId() override { return next_op_id_++; }
  IAccessPointFactory* GetFactory() override { return factory_.get(); }
  IIpStackDetector* GetDetector() override { return detector_; }

  // The address table shared with the connection layer.
  const std::shared_ptr<ServerCollectionMap>& addressTable() const { return address_table_; }

 private:
  // Destroyed in reverse order: settings, table, connection layer, factory last.
  std::unique_ptr<IAccessPointFactory> factory_;
  std::unique_ptr<ConnectionManager> connection_manager_;
  IIpStackDetector* detector_;
  std::shared_ptr<ServerCollectionMap> address_table_;
  uint64_t next_op_id_ = 0;
  IAccessPointFactory::TransportConfig transport_config_;
};

// A new manager over a new AccessPointFactorySdkImpl of |delegate| and |helper| (not owned),
// using |detector| (not owned).
std::unique_ptr<IAccessPointManager> CreateAccessPointManager(
    std::shared_ptr<transport::TransportDelegateInterface> delegate, transport::INetworkTransportHelper* helper,
    IIpStackDetector* detector);

}  // namespace quaro::access_point
