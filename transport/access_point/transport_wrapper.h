// Binds one transport to one access-point server: makes the transport through the factory,
// connects it (the request travels with the handshake on kvt servers), turns each GenericResponse
// into a ConnectionResponse, reports the server's outcome into the shared address table and
// passes every event to the connection manager that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/access_point/access_point_factory.h"
#include "transport/access_point/ip_stack_detector.h"
#include "transport/access_point/server_collections.h"
#include "transport/access_point/transport_observer.h"
#include "transport/transport/network_packet_observer.h"

namespace quaro::access_point {

class TransportWrapper : public transport::INetworkPacketObserver {
 public:
  // A wrapper reporting to |observer| with a new transport of |type| to |address| (from name
  // resolution when |dns_server|), made by |factory| with |config|; outcomes go to |address_table|
  // (which may go away first) and answers to |detector|. Null when the factory makes no transport.
  static std::unique_ptr<TransportWrapper> CreateWrapper(ITransportObserver* observer,
                                                         const std::shared_ptr<ServerCollectionMap>& address_table,
                                                         IIpStackDetector* detector,
                                                         const commons::ip::sockaddr_t& address, bool dns_server,
                                                         IAccessPointFactory* factory, AccessPointServerType type,
                                                         const IAccessPointFactory::TransportConfig& config);
  // Releases the transport; no event follows.
  ~TransportWrapper() override;
  TransportWrapper(const TransportWrapper&) = delete;
  TransportWrapper& operator=(const TransportWrapper&) = delete;

  void OnConnect(transport::INetworkTransport* which, bool connected) override;
  void OnError(transport::INetworkTransport* which, transport::TransportErrorType error) override;
  void OnPacket(transport::INetworkTransport* which, commons::unpacker& in, uint16_t server_type,
                uint16_t uri) override;

  // Connects to the server; kvt server types send |request| with the handshake.
  bool Connect(const std::vector<uint8_t>& request);
  // True for the kvt server types, whose request travels with the handshake.
  bool UseEarlyData() const;
  // Sends |length| bytes of |data|: 0 when sent, negative when not.
  int SendBuffer(const char* data, size_t length);
  // Credits the server with an answer after |rtt| milliseconds.
  void ReportSuccess(uint16_t rtt);
  // Reports the server failed at |now|, at most once per wrapper and never after a success.
  void ReportFailure(uint64_t now);

  const std::string& GetDescription() const { return description; }
  bool HasReported() const { return hasReported; }
  bool IsDnsServer() const { return dnsServer; }
  const commons::ip::sockaddr_t& Address() const { return address; }
  AccessPointServerType ServerType() const { return serverType; }

 private:
  TransportWrapper(ITransportObserver* observer, const std::shared_ptr<ServerCollectionMap>& address_table,
                   IIpStackDetector* detector, AccessPointServerType type, const commons::ip::sockaddr_t& server,
                   bool dns_server);
  // The collection of this server in the address table, or null when the table or it is gone.
  ServerAddressCollection* Collection();

  ITransportObserver* observer;
  std::weak_ptr<ServerCollectionMap> addressTable;
  IIpStackDetector* detector;
  transport::NetworkTransportPtr transport;
  AccessPointServerType serverType;
  commons::ip::sockaddr_t address;
  bool dnsServer;
  bool hasReported = false;
  std::string description;
};

}  // namespace quaro::access_point
