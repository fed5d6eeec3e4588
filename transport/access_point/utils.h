// Small conversions shared by the users of the access point. Only the edge-address conversion is
// part of this build.
#pragma once

#include <string>
#include <vector>

#include "transport/access_point/edge_service_address.h"
#include "transport/access_point/general_address_info.h"

namespace quaro::access_point::Utils {

// Appends to |out| one record per element of |servers| whose raw address has 4 or 16 bytes, in
// order: the address as text, its port and |ticket|; other elements are skipped. A null |out|
// does nothing.
void GetGeneralAddressList(std::vector<transport::rtc::protocol::general_address_info>* out,
                           const std::vector<protocol::EdgeServiceAddress>& servers, const std::string& ticket);

}  // namespace quaro::access_point::Utils
