// The report client's platform over the transport helper: kvt transports to report edges (with
// or without encryption, presenting the edge name), the delegate's timers and clocks.
#pragma once

#include <string>

#include "transport/report/report_client_utils_interface.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::report {

class ReportClientUtils : public ReportClientUtilsInterface {
 public:
  // Utilities over |factory| (not owned; must outlive them), with the built-in edge name.
  explicit ReportClientUtils(transport::INetworkTransportHelper* factory);
  ReportClientUtils(const ReportClientUtils&) = delete;
  ReportClientUtils& operator=(const ReportClientUtils&) = delete;

  transport::INetworkTransport* CreateTransport(transport::INetworkTransportObserver* observer,
                                                ReportTransportType type) override;
  std::unique_ptr<transport::TimerInterface> CreateTimer(std::function<void()>&& fn, uint64_t ms,
                                                         bool repeat) override;
  uint64_t TickMs() override;
  uint32_t NowSec() override;
  void SetEdgeSni(const std::string& name) override { edge_sni_ = name; }

  const std::string& edge_sni() const { return edge_sni_; }

 private:
  transport::INetworkTransportHelper* factory_;
  std::string edge_sni_;
};

}  // namespace quaro::report
