// One question as a caller hands it to the access-point client: the service asked (named in the
// log only), the uri of the packed question and the packed question itself.
#pragma once

#include <cstdint>
#include <string>

namespace quaro::access_point {

struct AccessPointGenericRequest {
  // The service asked; names the question in the log only.
  uint32_t serviceId = 0;
  // The uri of |payload|; becomes the body's uri.
  uint16_t uri = 0;
  // The packed question; becomes the body's payload.
  std::string payload;
};

}  // namespace quaro::access_point
