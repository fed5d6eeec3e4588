// The report client: numbers every accepted report packet, caches it until a report edge
// acknowledges it, gets an edge from the edge allocator (service 5, port 8130), sends over one
// report link, resends the whole cache whenever a link comes up (large caches in timed slices) and
// closes the link after a quiet period. Made by the network runtime on its event loop.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "transport/edge_allocator/edge_allocator.h"
#include "transport/report/report_client_utils_interface.h"
#include "transport/report/report_edge_link.h"
#include "transport/report/report_types.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::report {

namespace test {
class ReportClientPeer;
}

// What the client tells its user (not owned); the network runtime only logs it.
class ReportClientCallback {
 public:
  virtual ~ReportClientCallback() = default;
  // The link was started toward |servers|.
  virtual void OnNodeAllocated(const std::list<commons::ip::sockaddr_t>& servers) = 0;
  // The link to |remote| connected, or (|connected| false) failed or broke.
  virtual void OnRemoteConnect(bool connected, const commons::ip::sockaddr_t& remote) = 0;
  // The edge acknowledged |sequence|.
  virtual void OnPacketRecved(uint64_t sequence) = 0;
};

class ReportClient : public ReportEdgeLinkCalback, public edge_allocator::IEdgeAllocatorObserver {
 public:
  // A client with the configuration and transport factory of |context|; no network activity.
  explicit ReportClient(const ReportClientContext& context);
  // Writes the status line and releases link, allocator, utilities, timers and cache.
  ~ReportClient() override;
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Makes the edge allocator over the access-point manager and settings of |config|.
  virtual void Initialize(const AllocatorConfig& config);
  // Numbers, caches and sends |packet|; false (nothing cached) for an empty or too large payload.
  virtual bool SendReportPacket(const ReportPacket& packet);
  // The number of packets not yet acknowledged.
  virtual size_t CacheListSize() const { return cache_.size(); }
  // The network changed: forget edges and allocate again.
  virtual void NetworkChangeEvent();
  // The transports changed: as NetworkChangeEvent.
  virtual void TransportChangeEvent();
  // Events go to |callback| (not owned; may be null).
  virtual void SetReportCallback(ReportClientCallback* callback) { callback_ = callback; }
  // Also allocate through |manager| (not owned; null removes it), and start over.
  virtual void SetLocalAp(access_point::IAccessPointManager* manager);
  // Later links present |name| as TLS server name.
  virtual void SetEdgeSni(const std::string& name);

  // ReportEdgeLinkCalback.
  void OnConnect(ReportEdgeLinkInterface* link, bool connected) override;
  void OnError(ReportEdgeLinkInterface* link, transport::TransportErrorType error) override;
  void OnPacketRecv(uint64_t sequence) override;

  // edge_allocator::IEdgeAllocatorObserver.
  void OnAllocateResponse(access_point::protocol::UniLbsResponse&& response,
                          access_point::AccessPointGenericResponse&& answer,
                          const edge_allocator::IExtraResponses& extra) override;
  void OnAllocateError(edge_allocator::ErrorResponse&& error) override;
  void OnServerAllocated(const edge_allocator::EdgeServer& server) override;

 private:
  friend class test::ReportClientPeer;
  bool Acceptable(const ReportPacket& packet) const;
  void RecordActivity();
  void OnDeactivationCheck();
  void SendCachedPacket(uint64_t sequence, const ReportPacket& packet);
  void TryActivateLink();
  void SendAllocatorRequest();
  void ResendCache();
  void StartBatchResend();
  void SendSlice();
  void LogStatus() const;
  void ChangeEvent();

  bool requesting_ = false;
  uint64_t next_sequence_ = 0;
  uint64_t last_activity_ms_ = 0;
  uint64_t batch_lowest_ = 0;
  uint64_t batch_cursor_ = 0;
  ReportClientConfig config_;
  std::map<uint64_t, ReportPacket> cache_;
  transport::INetworkTransportHelper* factory_;
  ReportClientCallback* callback_ = nullptr;
  std::unique_ptr<transport::TimerInterface> batch_timer_;
  std::unique_ptr<transport::TimerInterface> deactivation_timer_;
  std::unique_ptr<transport::TimerInterface> status_timer_;
  std::unique_ptr<ReportClientUtilsInterface> utils_;
  std::unique_ptr<edge_allocator::IEdgeAllocator> allocator_;
  std::unique_ptr<ReportEdgeLink> link_;
};

// A client made with |context| and initialised with |config|; the caller owns it.
std::unique_ptr<ReportClient> CreateReportClient(const ReportClientContext& context, const AllocatorConfig& config);

}  // namespace quaro::report
