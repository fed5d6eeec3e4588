/*
 * Writes the report client's connection and packet events to the SDK debug log and keeps no state;
 * nothing else in the program is told of them here.
 */
#include "src/runtime/DataReportCallback.h"

#include "foundation/XQLog.h"
#include "transport/commons/ip.h"

namespace tenvik {

void DataReportCallback::OnNodeAllocated(const std::list<quaro::commons::ip::sockaddr_t>& nodes) {
  // The log gets the number of nodes, not their addresses.
  XQLog::debug() << "DataReport OnNodeAllocated:" << static_cast<int>(nodes.size());
}

void DataReportCallback::OnRemoteConnect(bool connected, const quaro::commons::ip::sockaddr_t& remote) {
  XQLog::debug() << "DataReport OnRemoteConnect:" << quaro::commons::ip::to_string(remote) << " "
                 << connected;
}

void DataReportCallback::OnPacketRecved(uint64_t sequence) {
  XQLog::debug() << "DataReport OnPacketRecved:" << static_cast<long long>(sequence);
}

}  // namespace tenvik
