/*
 * Turns the numeric type of a configuration into a ready proxy manager. Except for type 0, which
 * relays straight through a SOCKS5 client, creation first builds a selector, then primes it in one
 * of three ways (access-point domains, access-point addresses or proxy server addresses), and only
 * then moves it into the manager. A priming step that returns false ends creation with null, and
 * the partly filled selector is destroyed with it. No state is kept between calls.
 */
#include "transport/proxy/proxy_factory.h"

#include <utility>
#include <vector>

#include "transport/proxy/proxy_manager_http.h"
#include "transport/proxy/proxy_manager_tcp.h"
#include "transport/proxy/proxy_manager_tcp_auto.h"
#include "transport/proxy/proxy_manager_udp.h"
#include "transport/proxy/proxy_manager_udp_relay.h"

namespace quaro::transport {
namespace {

// The types that get a selector. Types 3, 12 and 15 name their proxy servers directly but are
// included, because the selector carries that list to the manager. A type handled in
// CreateProxyManager but left out here would get a null selector, and its priming would then fail.
bool AsksAccessPoints(ProxyType type) {
  return (type >= 1 && type <= 3) || (type >= 10 && type <= 17) || type == 19;
}

// Accepts only a host that converts to an IPv4 or IPv6 address.
bool IsAddress(const std::string& host, uint16_t port) {
  const commons::ip::sockaddr_t address = commons::ip::to_address(host, port);
  return commons::ip::is_ipv4(address) || commons::ip::is_ipv6(address);
}

}  // namespace

std::unique_ptr<IProxySelector> ProxyFactory::CreateProxySelector(INetworkTransportHelper* helper, ApClientPtr client,
                                                                  const ProxyConfiguration& config) {
  if (helper == nullptr) return nullptr;
  std::shared_ptr<TransportDelegateInterface> delegate = helper->GetIoDelegate();
  if (!AsksAccessPoints(config.type)) {
    // The platform is given the raw pointer, so the client must still be held here during the
    // call; it is not moved on this path.
    if (delegate) delegate->CleanupApEnvironment(client.get());
    return nullptr;
  }
  return std::make_unique<ApProxySelector>(delegate, config.type, helper, std::move(client), config.env);
}

// Configured servers replace the default domains and fill both the plain and the TLS list, while
// the default addresses are taken from the defaults either way. A false result can leave the
// selector partly primed, so the caller must discard it.
bool ProxyFactory::InitializeApDomains(const ProxyConfiguration& config, IProxySelector* selector,
                                       const ApDefaultConfig& defaults) {
  if (selector == nullptr) return false;
  if (!config.servers.empty()) {
    selector->InitializeApDomainList(config.servers);
    selector->InitializeApTlsDomainList(config.servers);
  } else {
    // One non-empty list of the four is enough: default addresses alone will do without any
    // domain.
    if (defaults.domainList.empty() && defaults.tlsDomainList.empty() && defaults.defaultIpList.empty() &&
        defaults.tlsDefaultIpList.empty()) {
      return false;
    }
    selector->InitializeApDomainList(defaults.domainList);
    selector->InitializeApTlsDomainList(defaults.tlsDomainList);
  }
  selector->InitializeApDefaultIpList(defaults.defaultIpList);
  selector->InitializeApTlsDefaultIpList(defaults.tlsDefaultIpList);
  // A configured port replaces all three default port lists: with port 8443 each of them becomes
  // just {8443}. Port 0 means none was configured.
  if (config.port != 0) {
    const std::vector<uint16_t> ports = {config.port};
    selector->InitializeApDefaultPorts(ports);
    selector->InitializeApKvtDefaultPorts(ports);
    selector->InitializeApTlsDefaultPorts(ports);
    return true;
  }
  if (defaults.defaultPorts.empty() && defaults.kvtDefaultPorts.empty() && defaults.tlsDefaultPorts.empty()) {
    return false;
  }
  selector->InitializeApDefaultPorts(defaults.defaultPorts);
  selector->InitializeApKvtDefaultPorts(defaults.kvtDefaultPorts);
  selector->InitializeApTlsDefaultPorts(defaults.tlsDefaultPorts);
  return true;
}

// Unlike InitializeApDomains, a configured port does not replace the default ports here: the
// defaults are set as they are and the port travels with the server list. It fails only if no
// server is named, or the port is 0 and all three default lists are empty.
bool ProxyFactory::SetSpecificApIps(const ProxyConfiguration& config, IProxySelector* selector,
                                    const ApDefaultConfig& defaults) {
  if (selector == nullptr || config.servers.empty()) return false;
  if (defaults.defaultPorts.empty() && defaults.kvtDefaultPorts.empty() && defaults.tlsDefaultPorts.empty() &&
      config.port == 0) {
    return false;
  }
  selector->InitializeApDefaultPorts(defaults.defaultPorts);
  selector->InitializeApKvtDefaultPorts(defaults.kvtDefaultPorts);
  selector->InitializeApTlsDefaultPorts(defaults.tlsDefaultPorts);
  selector->SetSpecificApList(config.servers, config.port);
  return true;
}

// All servers share the one configured port, so port 0 is refused at once. Entries that are not
// addresses are skipped: of three servers with one host name among them, two are passed on.
bool ProxyFactory::SetSpecificProxyServers(const ProxyConfiguration& config, IProxySelector* selector) {
  if (selector == nullptr || config.servers.empty() || config.port == 0) return false;
  std::vector<commons::ip::sockaddr_t> servers;
  for (const std::string& server : config.servers) {
    if (IsAddress(server, config.port)) servers.push_back(commons::ip::to_address(server, config.port));
  }
  if (servers.empty()) return false;
  selector->SetSpecificProxyServers(servers);
  return true;
}

std::unique_ptr<IProxyManager> ProxyFactory::CreateProxyManager(INetworkTransportHelper* helper, ApClientPtr client,
                                                                const ProxyConfiguration& config,
                                                                IProxyManagerObserver* observer) {
  if (observer == nullptr) return nullptr;
  // Runs before the type is looked at, so for type 0 and unsupported types this call hands the
  // client back to the platform and returns null.
  std::unique_ptr<IProxySelector> selector = CreateProxySelector(helper, std::move(client), config);
  // Stays valid for priming because the selector is moved only in the return statements, after
  // priming has succeeded. It is null without a helper, which makes each priming function return
  // false.
  IProxySelector* primed = selector.get();
  const ProxyConfigAp& ap = config.apConfig;
  switch (config.type) {
    // The relay needs no selector and uses only the first configured server; further ones are
    // ignored.
    case 0: {
      if (helper == nullptr || config.servers.empty() || config.port == 0 ||
          !IsAddress(config.servers.front(), config.port)) {
        return nullptr;
      }
      auto delegate = helper->GetIoDelegate();
      std::shared_ptr<Sock5ClientInterface> socks =
          delegate ? delegate->CreateSock5Client(config.servers.front(), config.port) : nullptr;
      // The relay manager reads its server from the client: without one there is no relay.
      if (!socks) return nullptr;
      return std::make_unique<ProxyManagerUdpRelay>(observer, std::move(socks));
    }
    // Types 1 to 3 build the same UDP manager and differ only in priming: domains, access-point
    // addresses, proxy server addresses.
    case 1:
      if (!InitializeApDomains(config, primed, ap.udpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerUdp>(observer, std::move(selector), helper);
    case 2:
      if (!SetSpecificApIps(config, primed, ap.udpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerUdp>(observer, std::move(selector), helper);
    case 3:
      if (!SetSpecificProxyServers(config, primed)) return nullptr;
      return std::make_unique<ProxyManagerUdp>(observer, std::move(selector), helper);
    // Types 10 to 12 repeat that pattern for TCP without TLS, with environment 0 whatever the
    // configuration says; 13 to 15 do so with TLS and the configured environment.
    case 10:
      if (!InitializeApDomains(config, primed, ap.tcpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerTcp>(observer, false, std::move(selector), helper, 0);
    case 11:
      if (!SetSpecificApIps(config, primed, ap.tcpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerTcp>(observer, false, std::move(selector), helper, 0);
    case 12:
      if (!SetSpecificProxyServers(config, primed)) return nullptr;
      return std::make_unique<ProxyManagerTcp>(observer, false, std::move(selector), helper, 0);
    case 13:
      if (!InitializeApDomains(config, primed, ap.tlsTcpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerTcp>(observer, true, std::move(selector), helper, config.env);
    case 14:
      if (!SetSpecificApIps(config, primed, ap.tlsTcpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerTcp>(observer, true, std::move(selector), helper, config.env);
    case 15:
      if (!SetSpecificProxyServers(config, primed)) return nullptr;
      return std::make_unique<ProxyManagerTcp>(observer, true, std::move(selector), helper, config.env);
    case 16:
      if (!InitializeApDomains(config, primed, ap.tlsTcpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerTcpAuto>(observer, std::move(selector), helper, config.env);
    // Both types are primed alike; the last argument alone tells them apart and makes type 19
    // report transport type 9 instead of 6.
    case 17:
    case 19:
      if (!InitializeApDomains(config, primed, ap.tlsTcpProxyAp)) return nullptr;
      return std::make_unique<ProxyManagerHttp>(observer, std::move(selector), helper, config.env, config.type == 19);
    default:
      return nullptr;
  }
}

}  // namespace quaro::transport
