// What the automatic fallback acts through: applies a proxy configuration (the proxy controller).
#pragma once

#include <memory>

#include "transport/access_point/access_point_client.h"
#include "transport/commons/destroy_interface.h"
#include "transport/transport/transport_configuration.h"

namespace quaro::transport {

class IAutoFallbackExecutor {
 public:
  virtual ~IAutoFallbackExecutor() = default;
  // Applies |config|, with a fresh access-point |client| (may be null) for it.
  virtual void SetProxy(const ProxyConfiguration& config,
                        std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter> client) = 0;
};

}  // namespace quaro::transport
