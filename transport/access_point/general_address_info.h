// One edge server as text, port and ticket: the form in which the UDP connection test and the
// domain checker handle the addresses of an edge-allocation answer (made by
// Utils::GetGeneralAddressList).
#pragma once

#include <cstdint>
#include <string>

namespace quaro::transport::rtc::protocol {

struct general_address_info {
  std::string ip;
  uint16_t port = 0;
  std::string ticket;
};

}  // namespace quaro::transport::rtc::protocol
