/*
 * Reads the access-point clock from the replacement tick source while one is set, and from
 * qmo_current_time otherwise.
 */
#include "transport/access_point/access_point_factory.h"

#include "transport/utils/qmo_util.h"

namespace quaro::access_point {

uint64_t (*IAccessPointFactory::tick_source_)() = nullptr;

uint64_t IAccessPointFactory::TickInMilliSeconds() {
  if (tick_source_ != nullptr) return tick_source_();
  return static_cast<uint64_t>(qmo_current_time());
}

}  // namespace quaro::access_point
