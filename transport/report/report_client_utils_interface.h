// What the report link and client need of the platform: transports to a report edge, timers and
// the clocks. ReportClientUtils implements it over the transport helper; tests may supply their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/report/report_types.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/timer_interface.h"

namespace quaro::report {

class ReportClientUtilsInterface {
 public:
  // A new transport of |type| reporting to |observer| (the caller releases it with Destroy()), or
  // null for an unknown type or when none can be made.
  virtual transport::INetworkTransport* CreateTransport(transport::INetworkTransportObserver* observer,
                                                        ReportTransportType type) = 0;
  // A timer, armed now, that runs |fn| after |ms| milliseconds (again every |ms| when |repeat|).
  virtual std::unique_ptr<transport::TimerInterface> CreateTimer(std::function<void()>&& fn, uint64_t ms,
                                                                 bool repeat) = 0;
  // Monotonic milliseconds.
  virtual uint64_t TickMs() = 0;
  // Seconds of the same clock.
  virtual uint32_t NowSec() = 0;
  // Later transports present |name| as TLS server name.
  virtual void SetEdgeSni(const std::string& name) = 0;
  virtual ~ReportClientUtilsInterface() = default;
};

}  // namespace quaro::report
