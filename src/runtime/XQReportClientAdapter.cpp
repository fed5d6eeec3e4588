/*
 * Puts the transport library's report client behind the runtime's own interface. Going down,
 * configuration and packets are copied from runtime structs into library structs; coming up,
 * events pass through a bridge that forwards them to the runtime's callback. The wrapper owns the
 * bridge but not the callback behind it, so the callback must stay alive until another one or null
 * is set, or the wrapper is deleted.
 */
#include "src/runtime/XQReportClientAdapter.h"

#include "transport/report/report_client.h"

namespace tenvik {
namespace {

// The target is never null here, because a bridge is built only for a non-null callback; the
// forwarding methods therefore need no check.
class CallbackBridge final : public quaro::report::ReportClientCallback {
 public:
  explicit CallbackBridge(XQReportClientCallback* target) : mTarget(target) {}

  void OnNodeAllocated(const std::list<quaro::commons::ip::sockaddr_t>& servers) override {
    mTarget->OnNodeAllocated(servers);
  }
  void OnRemoteConnect(bool connected, const quaro::commons::ip::sockaddr_t& remote) override {
    mTarget->OnRemoteConnect(connected, remote);
  }
  void OnPacketRecved(uint64_t sequence) override { mTarget->OnPacketRecved(sequence); }

 private:
  XQReportClientCallback* mTarget;
};

class TransportReportClient final : public XQReportClientInterface {
 public:
  explicit TransportReportClient(const quaro::report::ReportClientContext& context) : mClient(context) {}

  // Unregisters the bridge before any member is destroyed.
  ~TransportReportClient() override { mClient.SetReportCallback(nullptr); }

  void Initialize(const XQReportAllocatorConfig& config) override {
    quaro::report::AllocatorConfig allocator;
    allocator.accessPointManager = config.accessPointManager;
    allocator.globalConfig.areaName = config.areaName;
    allocator.globalConfig.edgeDomain = config.edgeDomain;
    mClient.Initialize(allocator);
  }

  bool SendReportPacket(const XQReportPacket& packet) override {
    quaro::report::ReportPacket out;
    out.type = packet.type;
    out.flag = packet.flag;
    out.vid = packet.vid;
    out.value = packet.value;
    out.payload = packet.payload;
    return mClient.SendReportPacket(out);
  }

  void SetReportCallback(XQReportClientCallback* callback) override {
    // A null callback leaves no bridge, so get() hands null to the library as well and events end
    // there.
    mBridge = callback ? std::make_unique<CallbackBridge>(callback) : nullptr;
    mClient.SetReportCallback(mBridge.get());
  }

  void SetEdgeSni(const std::string& sni) override { mClient.SetEdgeSni(sni); }

 private:
  std::unique_ptr<CallbackBridge> mBridge;
  // Declared last: it is destroyed first, while the bridge it may call still lives.
  quaro::report::ReportClient mClient;
};

}  // namespace

std::unique_ptr<XQReportClientInterface> makeTransportReportClient(const XQReportClientContext& context) {
  if (!context.transportFactory) return nullptr;
  quaro::report::ReportClientContext out;
  out.transportFactory = context.transportFactory;
  const XQReportClientConfig& in = context.config;
  out.config.transportType = in.transportType;
  out.config.deactivationIntervalMs = in.deactivationIntervalMs;
  out.config.batchResendIntervalMs = in.batchResendIntervalMs;
  // Units differ among these limits: this one counts bytes, while cacheLimit and sliceSize count
  // packets (by default 1300 bytes against 1000 and 100 packets).
  out.config.maxPayloadSize = in.maxPayloadBytes;
  out.config.cacheLimit = in.cacheLimitPackets;
  out.config.allocationTimeoutMs = in.allocationTimeoutMs;
  out.config.sliceSize = in.slicePackets;
  out.config.internalVid = in.internalVid;
  out.config.token = in.token;
  return std::make_unique<TransportReportClient>(out);
}

}  // namespace tenvik
