// The access point's address table (a collection per IP stack and server type) and the helpers
// over it. The access-point manager owns one and shares it with its connection layer; a client
// with designated servers owns another.
#pragma once

#include <functional>
#include <map>

#include "transport/access_point/access_point_types.h"
#include "transport/access_point/server_address_collection.h"

namespace quaro::access_point {

using ServerCollectionMap = std::map<IpStackType, std::map<AccessPointServerType, ServerAddressCollection>>;

class ServerCollecions {
 public:
  // Creates (or takes) the collection of every supported stack and type in |map|, names it and
  // gives it the default ports; IPv6 collections prefer resolved addresses. Null does nothing.
  static void InitializeServerAddresses(ServerCollectionMap* map);
  // Calls |action| on every collection of |map|, stacks then types ascending. Null does nothing.
  static void ActionOnAllCollections(ServerCollectionMap* map,
                                     const std::function<void(ServerAddressCollection*)>& action);
  // True when |map| is null or no supported collection holds an address.
  static bool IsEmptyServerAddresses(const ServerCollectionMap* map);
};

}  // namespace quaro::access_point
