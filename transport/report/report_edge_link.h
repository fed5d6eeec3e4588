// The report client's link to one report edge: one transport (kvt) made through the utilities,
// a connect time-limit, report packets written behind their fixed header, and the edge's
// acknowledgements read back. Owned by ReportClient; runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>

#include "transport/report/report_client_utils_interface.h"
#include "transport/report/report_edge_link_interface.h"
#include "transport/transport/network_packet_observer.h"

namespace quaro::report {

class ReportEdgeLink : public ReportEdgeLinkInterface, public transport::INetworkPacketObserver {
 public:
  // A link over |utils| (not owned) reporting to |callback| (not owned); packets without a vid
  // carry |internal_vid| as it is at sending.
  ReportEdgeLink(ReportClientUtilsInterface* utils, ReportEdgeLinkCalback* callback, const uint32_t& internal_vid);
  ~ReportEdgeLink() override;
  ReportEdgeLink(const ReportEdgeLink&) = delete;
  ReportEdgeLink& operator=(const ReportEdgeLink&) = delete;

  void Activate(const commons::ip::sockaddr_t& address, ReportTransportType type) override;
  void Deactivate() override;
  bool IsActivate() const override { return transport_ != nullptr; }
  bool IsReady() const override;
  void SendPacket(uint64_t sequence, const ReportPacket& packet) override;
  commons::ip::sockaddr_t Remote() const override { return remote_; }

  // The report packet of |packet| as |sequence| at |now_sec| with |vid| for packets without one.
  static std::string Encode(uint64_t sequence, const ReportPacket& packet, uint32_t now_sec, uint32_t vid);

  void OnConnect(transport::INetworkTransport* transport, bool connected) override;
  void OnError(transport::INetworkTransport* transport, transport::TransportErrorType error) override;
  void OnPacket(transport::INetworkTransport* transport, commons::unpacker& in, uint16_t server_type,
                uint16_t uri) override;

 private:
  void OnConnectTimeout();

  const uint32_t& internal_vid_;
  ReportClientUtilsInterface* utils_;
  transport::INetworkTransport* transport_ = nullptr;
  ReportTransportType transport_type_ = kReportKvtEncrypted;
  commons::ip::sockaddr_t remote_{};
  ReportEdgeLinkCalback* callback_;
  std::unique_ptr<transport::TimerInterface> connect_timer_;
};

}  // namespace quaro::report
