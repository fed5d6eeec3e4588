/*
 * Binds one transport to one access-point server and turns its events into observer calls.
 * Requests go out through Connect or SendBuffer; answers come back through OnPacket, which decodes
 * them and adds what is known locally. Connect failures and socket errors are recorded in the
 * shared address table before the observer hears of them. The table is held weakly, so once its
 * owners drop it, reports no longer change any collection.
 */
#include "transport/access_point/transport_wrapper.h"

#include "transport/access_point/access_point_log.h"
#include "transport/access_point/generic_response.h"
#include "transport/access_point/transport_type_str.h"
#include "transport/access_point/utils.h"

namespace quaro::access_point {

std::unique_ptr<TransportWrapper> TransportWrapper::CreateWrapper(
    ITransportObserver* observer, const std::shared_ptr<ServerCollectionMap>& address_table, IIpStackDetector* detector,
    const commons::ip::sockaddr_t& address, bool dns_server, IAccessPointFactory* factory, AccessPointServerType type,
    const IAccessPointFactory::TransportConfig& config) {
  // The wrapper has to exist before its transport, because the factory takes it as the receiver of
  // the transport's events. On either failure below it is destroyed on return.
  std::unique_ptr<TransportWrapper> wrapper(
      new TransportWrapper(observer, address_table, detector, type, address, dns_server));
  if (factory == nullptr) return nullptr;
  transport::INetworkTransport* made = factory->CreateTransport(wrapper.get(), type, config);
  if (made == nullptr) return nullptr;
  wrapper->transport.reset(made);
  wrapper->description = commons::ip::to_desensitize_string(address) + (dns_server ? " (dns" : "(predefined") + ", " +
                          Utils::ToString(type) + ", transport: " + transport::TransportTypeStr(made->Type()) + ")";
  return wrapper;
}

TransportWrapper::TransportWrapper(ITransportObserver* observer,
                                   const std::shared_ptr<ServerCollectionMap>& address_table,
                                   IIpStackDetector* detector, AccessPointServerType type,
                                   const commons::ip::sockaddr_t& server, bool dns_server)
    : observer(observer),
      addressTable(address_table),
      detector(detector),
      serverType(type),
      address(server),
      dnsServer(dns_server) {}

TransportWrapper::~TransportWrapper() = default;

bool TransportWrapper::Connect(const std::vector<uint8_t>& request) {
  if (!transport) return false;
  // For the crypto server types the request travels with the connect; for the others it is left
  // out here and sent by the observer after OnConnect.
  if (UseEarlyData()) return transport->Connect(address, request);
  const commons::ip::sockaddr_t any{};
  return transport->Connect(address, any);
}

bool TransportWrapper::UseEarlyData() const {
  return serverType == kKvtCryptoServer || serverType == kKvtLongConnectionServer;
}

int TransportWrapper::SendBuffer(const char* data, size_t length) {
  if (!transport) return transport::kSendNotConnected;
  return transport->SendBuffer(data, length);
}

// The lock taken here ends on return, so a caller must hold its own lock on the table while it
// uses the returned pointer.
ServerAddressCollection* TransportWrapper::Collection() {
  std::shared_ptr<ServerCollectionMap> table = addressTable.lock();
  if (!table) return nullptr;
  auto stack_it = table->find(Utils::GetIpStackFromAddress(address));
  if (stack_it == table->end()) return nullptr;
  auto it = stack_it->second.find(serverType);
  return it == stack_it->second.end() ? nullptr : &it->second;
}

// There is no check for an earlier report: a late answer still credits a server already marked as
// failed, while a later failure is ignored.
void TransportWrapper::ReportSuccess(uint16_t rtt) {
  hasReported = true;
  // The table is kept alive for the call: a report may be the last use of a table being dropped.
  std::shared_ptr<ServerCollectionMap> table = addressTable.lock();
  if (ServerAddressCollection* collection = Collection()) collection->ReportSuccess(address, rtt);
}

// At most one failure is recorded per wrapper, and none after a success, so a slow connect that
// then breaks counts once.
void TransportWrapper::ReportFailure(uint64_t now) {
  if (hasReported) return;
  hasReported = true;
  std::shared_ptr<ServerCollectionMap> table = addressTable.lock();
  if (ServerAddressCollection* collection = Collection()) collection->ReportFailure(address, now);
}

void TransportWrapper::OnConnect(transport::INetworkTransport* which, bool connected) {
  if (connected) {
    if (observer) observer->OnConnect(this);
    return;
  }
  const auto code = static_cast<uint32_t>(which != nullptr ? which->GetCertVerifyCode() : 0);
  // Recording the failure first lets a retry started by the observer select servers with this one
  // already marked.
  ReportFailure(IAccessPointFactory::TickInMilliSeconds());
  if (observer) observer->OnDisconnect(this, code);
}

void TransportWrapper::OnError(transport::INetworkTransport*, transport::TransportErrorType error) {
  ReportFailure(IAccessPointFactory::TickInMilliSeconds());
  if (observer) observer->OnError(this, static_cast<uint32_t>(error));
}

void TransportWrapper::OnPacket(transport::INetworkTransport*, commons::unpacker& in, uint16_t server_type,
                                uint16_t uri) {
  // A packet with another uri is dropped before decoding; it counts neither as success nor as
  // failure.
  if (uri != protocol::GenericResponse::kUri) {
    QUARO_AP_LOG(kError) << "[ap] response invalid uri: " << uri << ", server_type: " << server_type
                         << ", server: " << description;
    return;
  }
  ConnectionResponse response;
  response.unmarshall(in);
  response.wanIp = commons::ip::from_vector(response.wanIpBytes);
  response.fromDns = dnsServer;
  response.server = address;
  if (detector != nullptr) {
    // The detector learns of the reachable server before it is asked about the preferred stack.
    // This happens even for an answer whose operation id the observer then rejects.
    detector->OnServerReachable(address, response.wanIp);
    response.preferredStack = detector->IsPreferredIpStack(response.wanIp);
  }
  // Success is not reported here; the observer does so after matching the operation id.
  if (observer) observer->OnPacket(this, std::move(response));
}

}  // namespace quaro::access_point
