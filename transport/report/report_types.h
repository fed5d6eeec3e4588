// The values of the report client: one report packet, the client's configuration and context, the
// allocator settings of its Initialize, and the constants of the report service. Filled by the
// network runtime, read by ReportClient and ReportEdgeLink.
#pragma once

#include <cstdint>
#include <string>

#include "transport/access_point/access_point_manager_interface.h"
#include "transport/edge_allocator/edge_allocator_types.h"

namespace quaro::transport {
class INetworkTransportHelper;
}

namespace quaro::report {

// The access-point service of report edges, and the edge port they are reached on.
inline constexpr uint32_t kReportServiceId = 5;
inline constexpr uint16_t kReportKvtPort = 8130;
// Period of the status line.
inline constexpr uint64_t kReportLogIntervalMs = 60000;
// The requestId of an allocation is this prefix and the tick count in milliseconds.
inline constexpr const char kReportCnamePrefix[] = "report_lbs_";
// A link whose transport does not connect within this time gives up.
inline constexpr uint64_t kEdgeLinkConnectionTimeout = 20000;

// How the report link reaches an edge: 1 kvt with encryption, 0 kvt without; any other value makes
// no link.
using ReportTransportType = int32_t;
inline constexpr ReportTransportType kReportKvtPlain = 0;
inline constexpr ReportTransportType kReportKvtEncrypted = 1;

// One record to report.
struct ReportPacket {
  uint8_t type = 0;
  // Sent transformed: 101 stays 101, any other value v goes out as 2v + 1 (8 bits).
  uint8_t flag = 0;
  // 0: the client's internal vid is sent instead.
  uint32_t vid = 0;
  uint32_t value = 0;
  std::string payload;
};

struct ReportClientConfig {
  ReportTransportType transportType = kReportKvtEncrypted;
  // Quiet time after which the link is closed, also the period of the check.
  uint64_t deactivationIntervalMs = 120000;
  // Pause between two resend slices.
  uint64_t batchResendIntervalMs = 10000;
  // Larger (and empty) payloads are refused.
  uint32_t maxPayloadSize = 1300;
  // Beyond it the oldest cached packet is dropped.
  uint32_t cacheLimit = 1000;
  // Lifetime of allocated edge servers.
  uint32_t allocationTimeoutMs = 300000;
  // Packets per resend slice.
  uint32_t sliceSize = 100;
  // The vid sent for packets without one; learnt from the first allocation answer that has one.
  uint32_t internalVid = 0;
  // The token of every allocation request (the application id).
  std::string token;
};

struct ReportClientContext {
  // Makes the link's transports and lends the platform; not owned.
  transport::INetworkTransportHelper* transportFactory = nullptr;
  ReportClientConfig config;
};

// What Initialize allocates edges through.
struct AllocatorConfig {
  // Not owned; must outlive the client.
  access_point::IAccessPointManager* accessPointManager = nullptr;
  edge_allocator::GlobalConfig globalConfig;
};

}  // namespace quaro::report
