/*
 * Builds, walks and tests the nested table that maps an IP stack and then a server type to its
 * server collection. The caller owns the map, and no state is kept here between calls.
 */
#include "transport/access_point/server_collections.h"

#include "transport/access_point/predefines.h"
#include "transport/access_point/utils.h"

namespace quaro::access_point {

void ServerCollecions::InitializeServerAddresses(ServerCollectionMap* map) {
  if (map == nullptr) return;
  for (IpStackType stack : predefines::kSupportedIpStackTypes) {
    for (AccessPointServerType type : predefines::kSupportedServerTypes) {
      // operator[] builds a missing collection inside the map and returns a present one with its
      // addresses kept, so a second run only renews name, ports and the IPv6 preference.
      ServerAddressCollection& collection = (*map)[stack][type];
      collection.SetServerType(Utils::ToString(type));
      // at() throws for a type without a port entry, so every supported type needs one.
      collection.SetPortList(predefines::kApPorts.at(type));
      if (stack == kIpStackV6) collection.SetUseDnsServersIfPossible(true);
    }
  }
}

void ServerCollecions::ActionOnAllCollections(ServerCollectionMap* map,
                                              const std::function<void(ServerAddressCollection*)>& action) {
  if (map == nullptr) return;
  for (auto& [stack, collections] : *map) {
    for (auto& [type, collection] : collections) action(&collection);
  }
}

bool ServerCollecions::IsEmptyServerAddresses(const ServerCollectionMap* map) {
  if (map == nullptr) return true;
  for (IpStackType stack : predefines::kSupportedIpStackTypes) {
    auto stack_it = map->find(stack);
    // A stack or type that is absent counts as empty.
    if (stack_it == map->end()) continue;
    for (AccessPointServerType type : predefines::kSupportedServerTypes) {
      auto it = stack_it->second.find(type);
      if (it != stack_it->second.end() && !it->second.IsEmpty()) return false;
    }
  }
  return true;
}

}  // namespace quaro::access_point
