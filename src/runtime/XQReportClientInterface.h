#pragma once
// The transport library's report client as the network runtime uses it: it takes analytics
// payloads as report packets, numbers and caches them, and carries them to a report edge that it
// obtains through the access point. The runtime makes one through an XQReportClientFactory on its
// event loop, and uses it there only: callback, edge name, Initialize, SendReportPacket, delete.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "transport/commons/ip.h"

namespace quaro::access_point {
class IAccessPointManager;
}
namespace quaro::transport {
class INetworkTransportHelper;
}

namespace tenvik {

// One report packet: its kind, flag byte, the application's vid (0: the client's own), an extra
// value (the runtime's cid) and the payload.
struct XQReportPacket {
  uint8_t type = 0;
  uint8_t flag = 0;
  uint32_t vid = 0;
  uint32_t value = 0;
  std::string payload;
};

// How a report client works, in the units its fields name.
struct XQReportClientConfig {
  // 1 kvt with encryption, 0 kvt without.
  int32_t transportType = 1;
  uint64_t deactivationIntervalMs = 120000;
  uint64_t batchResendIntervalMs = 10000;
  uint32_t maxPayloadBytes = 1300;
  uint32_t cacheLimitPackets = 1000;
  uint32_t allocationTimeoutMs = 300000;
  uint32_t slicePackets = 100;
  uint32_t internalVid = 0;
  // The credential of the edge allocation requests (the app id).
  std::string token;
};

// What a report client is made from: the transport factory (not owned) and its configuration.
struct XQReportClientContext {
  quaro::transport::INetworkTransportHelper* transportFactory = nullptr;
  XQReportClientConfig config;
};

// Where a report client allocates its edge: through |accessPointManager| (not owned), for the
// service area |areaName|, with |edgeDomain| (empty: the allocator's own).
struct XQReportAllocatorConfig {
  quaro::access_point::IAccessPointManager* accessPointManager = nullptr;
  std::string areaName;
  std::string edgeDomain;
};

// What a report client tells its user, on the event-loop thread.
class XQReportClientCallback {
 public:
  virtual ~XQReportClientCallback() = default;
  // An edge was allocated at |nodes|.
  virtual void OnNodeAllocated(const std::list<quaro::commons::ip::sockaddr_t>& nodes) = 0;
  // The link to |remote| came up (|connected|) or failed.
  virtual void OnRemoteConnect(bool connected, const quaro::commons::ip::sockaddr_t& remote) = 0;
  // The edge acknowledged the packet numbered |sequence|.
  virtual void OnPacketRecved(uint64_t sequence) = 0;
};

class XQReportClientInterface {
 public:
  virtual ~XQReportClientInterface() = default;
  // Makes the edge allocator of |config|; no network activity yet.
  virtual void Initialize(const XQReportAllocatorConfig& config) = 0;
  // Takes |packet| for sending; false when it is refused (empty or too long a payload).
  virtual bool SendReportPacket(const XQReportPacket& packet) = 0;
  // Later events go to |callback| (not owned; null for none).
  virtual void SetReportCallback(XQReportClientCallback* callback) = 0;
  // The TLS server name |sni| that report edges are checked against.
  virtual void SetEdgeSni(const std::string& sni) = 0;
};

// Makes a report client from |context|, or null when none can be made.
using XQReportClientFactory = std::function<std::unique_ptr<XQReportClientInterface>(const XQReportClientContext&)>;

}  // namespace tenvik
