// One link of the report client to one report edge, and what the link tells the client: connected
// or failed, broken, and each acknowledged sequence. ReportEdgeLink implements the link.
#pragma once

#include <cstdint>

#include "transport/commons/ip.h"
#include "transport/report/report_types.h"
#include "transport/transport/transport_types.h"

namespace quaro::report {

class ReportEdgeLinkInterface;

// Implemented by the report client.
class ReportEdgeLinkCalback {
 public:
  // |link| connected, or (|connected| false) failed to or gave up.
  virtual void OnConnect(ReportEdgeLinkInterface* link, bool connected) = 0;
  // The transport of |link| broke with |error|.
  virtual void OnError(ReportEdgeLinkInterface* link, transport::TransportErrorType error) = 0;
  // The edge acknowledged |sequence|.
  virtual void OnPacketRecv(uint64_t sequence) = 0;
  virtual ~ReportEdgeLinkCalback() = default;
};

class ReportEdgeLinkInterface {
 public:
  virtual ~ReportEdgeLinkInterface() = default;
  // Starts connecting to |address| over a new transport of |type|, replacing the current one.
  virtual void Activate(const commons::ip::sockaddr_t& address, ReportTransportType type) = 0;
  // Drops the transport and the connect timer; the address is kept.
  virtual void Deactivate() = 0;
  // A transport exists.
  virtual bool IsActivate() const = 0;
  // A transport exists and is connected.
  virtual bool IsReady() const = 0;
  // Sends |packet| as |sequence|; nothing without a transport.
  virtual void SendPacket(uint64_t sequence, const ReportPacket& packet) = 0;
  // The address of the last Activate.
  virtual commons::ip::sockaddr_t Remote() const = 0;
};

}  // namespace quaro::report
