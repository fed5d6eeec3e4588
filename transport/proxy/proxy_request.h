// What a proxy manager needs to ask for proxy servers: composed by the proxy controller when it
// starts the proxy, kept by the manager for every later selection.
#pragma once

#include <cstdint>
#include <string>

namespace quaro::transport {

struct ProxyRequest {
  std::string installId;
  std::string appId;
  uint32_t requestValue = 0;
  // Generated once per start; the proxy clients log in with it.
  std::string uuid;
};

}  // namespace quaro::transport
