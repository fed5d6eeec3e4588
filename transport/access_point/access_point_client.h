// The access-point client as the transport foundation sees it: a request sender released through
// Destroy(). The access-point subsystem implements it; the platform delegate makes one with
// CreateAp() (this system's runtime makes none).
#pragma once

#include <cstdint>
#include <string>

#include "transport/access_point/access_point_types.h"
#include "transport/commons/destroy_interface.h"

namespace quaro::access_point {

class IAccessPointClientCallback;

class IAccessPointClient : public commons::IDestroyInterface {
 public:
  // Sends |payload| as a request of |uri| for |service_id| with |app_id| and |request_id|.
  virtual void SendRequest(uint16_t uri, uint32_t service_id, const std::string& payload, const std::string& app_id,
                           const std::string& request_id) = 0;
  // Answers go to |callback|.
  virtual void SetObserver(IAccessPointClientCallback* callback) = 0;
  // Later attempts ask servers as |strategy| says.
  virtual void SetRequestStrategy(RequestStrategyType strategy) = 0;

 protected:
  ~IAccessPointClient() override = default;
};

}  // namespace quaro::access_point
