// What the access-point connection layer sees of the access-point manager: the settings of every
// transport, operation ids, the platform factory and the IP-stack detector.
#pragma once

#include <cstdint>

#include "transport/access_point/access_point_factory.h"
#include "transport/access_point/ip_stack_detector.h"

namespace quaro::access_point {

class IConnectionHelper {
 public:
  virtual ~IConnectionHelper() = default;
  // The settings every transport is made with.
  virtual const IAccessPointFactory::TransportConfig& GetTransportConfig() = 0;
  // A fresh operation id (ids count up, wrapping at 2^64).
  virtual uint64_t GetAvailableOpId() = 0;
  virtual IAccessPointFactory* GetFactory() = 0;
  virtual IIpStackDetector* GetDetector() = 0;
};

}  // namespace quaro::access_point
