/*
 * Defines the address book's port, IP stack and server type tables as heap objects bound to
 * references, so no destructor runs on them at exit.
 */
#include "transport/access_point/predefines.h"

namespace quaro::access_point::predefines {

const std::map<AccessPointServerType, std::vector<uint16_t>>& kApPorts =
    *new const std::map<AccessPointServerType, std::vector<uint16_t>>{
    {kRawUdpServer, {1080, 8000, 25000}}, {kRawTcpServer, {1080, 8000, 25000}},
    {kKvtCryptoServer, {8443}},           {kTcpTlsServer, {443}},
    {kKvtLongConnectionServer, {6443}},
};

const std::vector<IpStackType>& kSupportedIpStackTypes = *new const std::vector<IpStackType>{kIpStackV4, kIpStackV6};

// Holds the same five types as the keys of kApPorts.
const std::vector<AccessPointServerType>& kSupportedServerTypes = *new const std::vector<AccessPointServerType>{
    kRawUdpServer, kRawTcpServer, kKvtCryptoServer, kTcpTlsServer, kKvtLongConnectionServer};

}  // namespace quaro::access_point::predefines
