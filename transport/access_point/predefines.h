// Built-in tables of the access-point address book: default ports by server type, the IP stacks
// and server types every address table holds, and the back-off of a failed server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "transport/access_point/access_point_types.h"

namespace quaro::access_point {

namespace predefines {

// These tables are never destroyed: a connection thread may still read them while the process
// exits.
// Default ports of each server type.
extern const std::map<AccessPointServerType, std::vector<uint16_t>>& kApPorts;
// The IP stacks an address table holds, in ascending order.
extern const std::vector<IpStackType>& kSupportedIpStackTypes;
// The server types an address table holds, in ascending order.
extern const std::vector<AccessPointServerType>& kSupportedServerTypes;

}  // namespace predefines

// Milliseconds a server is benched after its n-th failure in a row (n of 6 or more uses the last).
inline constexpr uint64_t kServerBackIntervals[] = {0, 2000, 4000, 8000, 16000, 30000, 60000};
inline constexpr size_t kServerBackIntervalCount = sizeof(kServerBackIntervals) / sizeof(kServerBackIntervals[0]);

}  // namespace quaro::access_point
