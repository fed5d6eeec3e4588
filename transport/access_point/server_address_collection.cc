/*
 * Holds the candidate servers of one server type and picks which to contact next. The embedded
 * list and the per-host lists feed one address list, where an entry counts its references and goes
 * when none is left. A changed list sorts the entries and resets the cursor; SelectServers then
 * walks on from the cursor, passing over benched servers and pairing each pick with a port.
 * Success and failure reports find their entry by IP and so change what later selections may take.
 */
#include "transport/access_point/server_address_collection.h"

#include <algorithm>
#include <set>

#include "transport/access_point/access_point_log.h"
#include "transport/access_point/random_generator.h"

namespace quaro::access_point {
namespace {

// Whether two address texts name one server: the same text, or two spellings of one address (an
// IPv6 address has many: letter case, leading zeros, "::"). Reports name a socket address, which
// reads back in the library's own spelling, not necessarily the one a list gave.
bool SameServer(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Text that is not a valid IP matches only itself. Port 0 on both sides below leaves just the IP
  // to compare.
  if (!commons::ip::is_valid(a) || !commons::ip::is_valid(b)) return false;
  return commons::ip::to_address(a, 0) == commons::ip::to_address(b, 0);
}

}  // namespace

ServerAddressCollection::ServerAddressCollection() : cursor_(&addresses_) {}

void ServerAddressCollection::SetEmbeddedServers(const std::vector<std::string>& servers) {
  // Order counts here because it sets the positions, so the same servers in a new order are
  // applied again.
  if (servers == embedded_servers_) return;
  // Appending first lets an address named by both lists keep its record and its state.
  for (size_t i = 0; i < servers.size(); ++i) AppendAddress(servers[i], static_cast<int32_t>(i + 1));
  for (const std::string& old : embedded_servers_) RemoveAddress(old, false);
  embedded_servers_ = servers;
  SortAddresses();
}

bool ServerAddressCollection::SetDnsServers(const std::string& host, const std::vector<std::string>& servers) {
  std::vector<std::string>& stored = dns_servers_[host];
  // Order and repeats are ignored. The stored list then stays as it was, so it still matches the
  // references that were taken for it and must be dropped later.
  if (std::set<std::string>(stored.begin(), stored.end()) == std::set<std::string>(servers.begin(), servers.end())) {
    return false;
  }
  for (const std::string& address : servers) AppendAddress(address, 0);
  for (const std::string& old : stored) RemoveAddress(old, true);
  stored = servers;
  SortAddresses();
  return true;
}

void ServerAddressCollection::AppendAddress(const std::string& address, int32_t order_id) {
  auto it = FindServerIter(address);
  if (it == addresses_.end()) it = addresses_.emplace(addresses_.end(), address);
  it->AddRef(order_id);
  cursor_.Reset();
}

void ServerAddressCollection::RemoveAddress(const std::string& address, bool dns) {
  auto it = FindServerIter(address);
  if (it == addresses_.end()) return;
  it->DelRef(dns);
  // A server named by several lists stays until its last reference goes.
  if (it->EmbeddedRefs() <= 0 && it->DnsRefs() <= 0) addresses_.erase(it);
  cursor_.Reset();
}

void ServerAddressCollection::SortAddresses() {
  addresses_.sort([](const ServerAddress& a, const ServerAddress& b) {
    // Resolved servers come first and keep their present order, as list sort is stable; the rest
    // follow by embedded position.
    if (a.IsDns() != b.IsDns()) return a.IsDns();
    if (a.IsDns()) return false;
    return a.OrderId() < b.OrderId();
  });
  cursor_.Reset();
}

void ServerAddressCollection::ResetAll() {
  for (ServerAddress& address : addresses_) address.Reset();
}

std::vector<ServerAddressCollection::Selection> ServerAddressCollection::SelectServers(int count, uint64_t now) {
  std::vector<Selection> result;
  // Without this check ports_.size() - 1 would wrap round and the modulo below would divide by
  // zero.
  if (ports_.empty()) {
    QUARO_AP_LOG(kWarning) << "[ap] no ports for this server type: " << server_type_name_;
    return result;
  }
  const bool force_dns = !embedded_ip_enabled_ || (prefer_dns_servers_ && HasDnsIp());
  const bool selectable = std::any_of(addresses_.begin(), addresses_.end(), [&](const ServerAddress& address) {
    return address.IsAccessable(now) && (!force_dns || address.IsDns());
  });
  if (!selectable) {
    QUARO_AP_LOG(kVerbose) << "[ap] no available address can be selected, server type: " << server_type_name_;
    return result;
  }
  if (count <= 0) return result;
  // Without the reset the walk carries on where the last selection left the cursor.
  if (aggressive_selection_) cursor_.Reset();

  size_t port_index = static_cast<size_t>(transport::getUniformRandomNum(0, ports_.size() - 1));
  std::string taken;  // the log's list of the pairs taken
  const auto start = cursor_.Get();
  // One full round is the limit, so asking for 3 with 2 accessible servers gives 2.
  do {
    ServerAddress& address = *cursor_;
    if (address.IsAccessable(now)) {
      address.SelectServer(now);
      result.emplace_back(commons::ip::to_address(address.Address(), ports_[port_index]), address.IsDns());
      // With ports 1080, 8000 and 25000 and a start at index 2, three picks get 25000, 1080 and
      // 8000.
      port_index = (port_index + 1) % ports_.size();
      if (!taken.empty()) taken += ",";
      taken += commons::ip::to_desensitize_string(result.back().first) + address.Tag();
    }
    cursor_.Forward();
  } while (result.size() < static_cast<size_t>(count) && cursor_.Get() != start);

  QUARO_AP_LOG(kInfo) << "[ap] " << server_type_name_ << " " << (aggressive_selection_ ? "aggressive " : "")
                      << (force_dns ? "force dns " : "") << "select: " << taken;
  return result;
}

void ServerAddressCollection::ReportSuccess(const commons::ip::sockaddr_t& address, uint16_t ms) {
  // The port is dropped, so a result counts for the server whichever port was used.
  if (ServerAddress* record = FindServerByIp(commons::ip::address_to_ip(address))) record->ReportSuccess(ms);
}

void ServerAddressCollection::ReportFailure(const commons::ip::sockaddr_t& address, uint64_t now) {
  if (ServerAddress* record = FindServerByIp(commons::ip::address_to_ip(address))) {
    record->ReportFailure(now, server_type_name_);
  }
}

bool ServerAddressCollection::HasDnsIp() const {
  // A host can have an entry with an empty list, made by the lookup in SetDnsServers, so a
  // non-empty map is not enough.
  return std::any_of(dns_servers_.begin(), dns_servers_.end(), [](const auto& entry) { return !entry.second.empty(); });
}

ServerAddress* ServerAddressCollection::FindServerByIp(const std::string& address) {
  auto it = FindServerIter(address);
  return it == addresses_.end() ? nullptr : &*it;
}

std::list<ServerAddress>::iterator ServerAddressCollection::FindServerIter(const std::string& address) {
  return std::find_if(addresses_.begin(), addresses_.end(),
                      [&](const ServerAddress& record) { return SameServer(record.Address(), address); });
}

}  // namespace quaro::access_point
