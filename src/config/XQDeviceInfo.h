#pragma once
// One device on which the user is logged in, as the server lists it: its resource (the device
// part of the user's address), its install UUID and its name.
#include <string>

namespace tenvik {

struct XQDeviceInfo {
  std::string resource;
  std::string deviceUUID;
  std::string deviceName;
};

}  // namespace tenvik
