// The candidate servers of one server type on one IP stack: the union of an embedded list and of
// host-name results, kept sorted (resolved addresses first), with the ports to combine them with.
// Answers which servers to try now; failed servers are benched, answering ones credited.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "transport/access_point/circular_iter.h"
#include "transport/access_point/server_address.h"
#include "transport/commons/ip.h"

namespace quaro::access_point {

class ServerAddressCollection {
 public:
  // One selected server: its socket address and whether a host-name result names it.
  using Selection = std::pair<commons::ip::sockaddr_t, bool>;

  ServerAddressCollection();
  ServerAddressCollection(const ServerAddressCollection&) = delete;
  ServerAddressCollection& operator=(const ServerAddressCollection&) = delete;

  // Names the server type in log lines.
  void SetServerType(const std::string& name) { server_type_name_ = name; }
  const std::string& ServerTypeName() const { return server_type_name_; }
  // Replaces the ports, in |ports| order.
  void SetPortList(const std::vector<uint16_t>& ports) { ports_ = ports; }
  const std::vector<uint16_t>& Ports() const { return ports_; }

  // Replaces the embedded list with |servers| (positions 1, 2, ...); an address named before and
  // now keeps its failure state. The same list again changes nothing.
  void SetEmbeddedServers(const std::vector<std::string>& servers);
  // Replaces the resolved addresses of |host| with |servers|; returns false, changing nothing,
  // when both hold the same set of texts.
  bool SetDnsServers(const std::string& host, const std::vector<std::string>& servers);
  // Adds a reference to |address| (embedded at |order_id|, resolved for 0), appending it when new.
  void AppendAddress(const std::string& address, int32_t order_id);
  // Drops one resolved (|dns|) or embedded reference of |address|; erases it when none is left.
  void RemoveAddress(const std::string& address, bool dns);
  // Stable sort: resolved addresses first in their order, then the others by position.
  void SortAddresses();
  // Forgets the answer times and failures of every address.
  void ResetAll();

  // Up to |count| accessible servers from the rotating start at |now|, each with a port from the
  // port cycle that starts at a random port; empty when nothing may be selected.
  std::vector<Selection> SelectServers(int count, uint64_t now);

  // Credits the server with the IP of |address| (port ignored) with an answer after |ms|.
  void ReportSuccess(const commons::ip::sockaddr_t& address, uint16_t ms);
  // Records a failure at |now| of the server with the IP of |address| (port ignored).
  void ReportFailure(const commons::ip::sockaddr_t& address, uint64_t now);

  // With |enable|, every selection starts again at the first (best) address.
  void EnableAggressiveSelection(bool enable) { aggressive_selection_ = enable; }
  // Without |enable|, only a collection with a resolved address selects anything.
  void EnableEmbeddedIp(bool enable) { embedded_ip_enabled_ = enable; }
  // With |enable|, a collection that has resolved addresses selects only when one is accessible.
  void SetUseDnsServersIfPossible(bool enable) { prefer_dns_servers_ = enable; }
  bool IsEmpty() const { return addresses_.empty(); }
  // True when some host name has at least one address.
  bool HasDnsIp() const;
  // The record of |address|, or null.
  ServerAddress* FindServerByIp(const std::string& address);
  std::list<ServerAddress>::iterator FindServerIter(const std::string& address);

  const std::list<ServerAddress>& Addresses() const { return addresses_; }
  bool AggressiveSelection() const { return aggressive_selection_; }
  bool EmbeddedIpEnabled() const { return embedded_ip_enabled_; }
  bool PreferDnsServers() const { return prefer_dns_servers_; }

 private:
  std::string server_type_name_;
  std::vector<uint16_t> ports_;
  std::vector<std::string> embedded_servers_;
  std::map<std::string, std::vector<std::string>> dns_servers_;
  std::list<ServerAddress> addresses_;
  CircularIter<ServerAddress> cursor_;
  bool embedded_ip_enabled_ = true;
  bool aggressive_selection_ = true;
  bool prefer_dns_servers_ = false;
};

}  // namespace quaro::access_point
