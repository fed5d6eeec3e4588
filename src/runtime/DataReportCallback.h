#pragma once
// The network runtime's callback of its report client: it only writes the events to the SDK log.
#include <cstdint>
#include <list>

#include "src/runtime/XQReportClientInterface.h"

namespace tenvik {

class DataReportCallback : public XQReportClientCallback {
 public:
  // Logs "DataReport OnNodeAllocated:" and the number of |nodes|.
  void OnNodeAllocated(const std::list<quaro::commons::ip::sockaddr_t>& nodes) override;
  // Logs "DataReport OnRemoteConnect:" with |remote| and |connected|.
  void OnRemoteConnect(bool connected, const quaro::commons::ip::sockaddr_t& remote) override;
  // Logs "DataReport OnPacketRecved:" and |sequence|.
  void OnPacketRecved(uint64_t sequence) override;
};

}  // namespace tenvik
