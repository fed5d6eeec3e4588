// Finds proxy servers for a cloud-proxy manager: hands out the configured proxy servers in turn,
// or asks an access point for servers of the proxy's service (an edge-allocation request) and
// hands out the servers of the answer one by one before asking again. Made by the proxy factory
// with an access-point client of its own; runs on the transport library's thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "transport/access_point/access_point_client.h"
#include "transport/access_point/access_point_client_callback.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/base/signal_slot.h"
#include "transport/commons/destroy_interface.h"
#include "transport/proxy/proxy_selector.h"
#include "transport/proxy/proxy_type.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::transport {

// Copies |ports| into |target| when |target| exists and |ports| is not empty.
void InitializePorts(std::vector<uint16_t>* target, const std::vector<uint16_t>& ports);

class ApProxySelector : public has_slots<thread::st>,
                        public IProxySelector,
                        public access_point::IAccessPointClientCallback {
 public:
  using ApClientPtr = std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>;

  // One server ready to be handed out.
  struct ServerInfo {
    commons::ip::sockaddr_t server{};
    std::string ticket;
    uint32_t vid = 0;
  };

  // The detail keys of the allocation request and answer.
  static constexpr int kAreaKey = 11;
  static constexpr int kRetryMarkKey = 14;
  static constexpr int kVidKey = 8;
  static constexpr int kExtraKey = 506;

  // A selector for proxies of |type| in environment |proxy_env|, asking through |client| (owned) on
  // |platform|; |helper| (not owned) goes to the platform in the environment record.
  ApProxySelector(std::shared_ptr<TransportDelegateInterface> platform, ProxyType type, INetworkTransportHelper* helper,
                  ApClientPtr client, ProxyEnv proxy_env);
  // Tells the platform the client is done with, then releases it.
  ~ApProxySelector() override;
  ApProxySelector(const ApProxySelector&) = delete;
  ApProxySelector& operator=(const ApProxySelector&) = delete;

  // The service a selector of |type| in |proxy_env| asks for (0: it never asks).
  static uint32_t ServiceIdOf(ProxyType type, ProxyEnv proxy_env);

  void SetObserver(IProxySelectorObserver* listener) override { observer = listener; }
  void InitializeApDomainList(const std::vector<std::string>& list) override;
  void InitializeApTlsDomainList(const std::vector<std::string>& list) override;
  void InitializeApDefaultIpList(const std::vector<std::string>& list) override;
  void InitializeApTlsDefaultIpList(const std::vector<std::string>& list) override;
  void InitializeApDefaultPorts(const std::vector<uint16_t>& ports) override;
  void InitializeApKvtDefaultPorts(const std::vector<uint16_t>& ports) override;
  void InitializeApTlsDefaultPorts(const std::vector<uint16_t>& ports) override;
  void SetSpecificApList(const std::vector<std::string>& list, uint16_t port) override;
  void SetSpecificProxyServers(const std::vector<commons::ip::sockaddr_t>& servers) override;
  void SelectProxyServer(const std::string& request_id, const std::string& token, uint32_t request_value,
                         const std::string& requester_id, bool add_key_506) override;
  void Stop() override;

  void OnPacket(const access_point::AccessPointGenericResponse& response, bool* stop) override;
  // Starts the selection over after a network change.
  void OnNetworkChanged();

  uint32_t ServiceId() const { return serviceId; }

 private:
  void EnsureApAvailable();
  void SendPendingRequest();
  bool SelectAllocatedServer();

  uint32_t serviceId;
  IProxySelectorObserver* observer = nullptr;
  INetworkTransportHelper* transportHelper;
  std::shared_ptr<TransportDelegateInterface> delegate;
  std::vector<std::string> apDomains;
  std::vector<std::string> apTlsDomains;
  std::vector<std::string> apDefaultIps;
  std::vector<std::string> apTlsDefaultIps;
  std::vector<uint16_t> apDefaultPorts;
  std::vector<uint16_t> apKvtDefaultPorts;
  std::vector<uint16_t> apTlsDefaultPorts;
  std::vector<std::string> specificAps;
  uint16_t specificApPort = 0;
  std::vector<commons::ip::sockaddr_t> specificProxyServers;
  size_t nextSpecificProxy = 0;
  std::list<ServerInfo> allocatedServers;
  std::string wanIp;
  bool selecting = false;
  ApClientPtr apClient;
  std::unique_ptr<access_point::protocol::UniLbsRequest> pendingRequest;
  std::string requesterId;
  bool awaitingAnswer = false;
  ProxyEnv env;
  bool preferredSeen = false;
};

}  // namespace quaro::transport
