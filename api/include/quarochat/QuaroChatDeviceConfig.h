#pragma once
// One device on which a user is logged in.
#include <string>

namespace quarochat {

struct QuaroChatDeviceConfig {
  std::string resource;    // the login's resource on the server; names the device for a kick
  std::string deviceUUID;  // the installation's identifier
  std::string deviceName;

  friend bool operator==(const QuaroChatDeviceConfig&, const QuaroChatDeviceConfig&) = default;
};

}  // namespace quarochat
