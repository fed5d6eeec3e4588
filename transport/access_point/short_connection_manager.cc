/*
 * Sends one request over several short-lived transports and routes their events back to the
 * request's callback. SendRequest picks the stacks, MakeTransports opens a transport to each
 * selected server, and the observer methods look up the item of the wrapper that reports. The
 * transports map owns the items, while operations points to the open ones by operation id. Closing
 * an item clears its active flag and removes its id, but the transport itself is destroyed later
 * by OnTimer, so a wrapper is not deleted inside its own event.
 */
#include "transport/access_point/short_connection_manager.h"

#include "transport/access_point/access_point_log.h"
#include "transport/access_point/utils.h"
#include "transport/commons/packer.h"
#include "transport/transport/transport_types.h"

namespace quaro::access_point {

ShortConnectionManager::ShortConnectionManager(IConnectionHelper* helper) : connectionHelper(helper) {}

// The timer goes first because its callback captures this; operations goes before transports
// because it holds raw pointers to the items stored there.
ShortConnectionManager::~ShortConnectionManager() {
  timer.reset();
  operations.clear();
  transports.clear();
}

// A request link type of -1 falls back to the manager's own; any other value overrides it for this
// request. The link then decides which pair of server types is possible, and the link type picks
// one of the two.
AccessPointServerType ShortConnectionManager::ServerTypeOf(NetLinkType link, int32_t request_link_type) const {
  const auto type = request_link_type != -1 ? static_cast<ApLinkType>(request_link_type) : apLinkType;
  if (link == kTcpKindLink) return Utils::ApLinkUseTcpTls(type) ? kTcpTlsServer : kRawTcpServer;
  return Utils::ApLinkUseCryptoKvt(type) ? kKvtCryptoServer : kRawUdpServer;
}

std::vector<uint64_t> ShortConnectionManager::SendRequest(IConnectionCallback* callback,
                                                          const ConnectionRequest& request) {
  const uint64_t now = IAccessPointFactory::TickInMilliSeconds();
  std::vector<uint64_t> ids;
  IAccessPointFactory* factory = connectionHelper->GetFactory();
  IIpStackDetector* detector = connectionHelper->GetDetector();
  uint32_t stacks = kIpStackV4;
  // A request that is not direct stays on IPv4 while the factory is in proxy mode. Otherwise the
  // detector's bit mask decides, with IPv4 as the fallback when there is no detector.
  if (request.direct || factory == nullptr || !factory->IsTransportInProxyMode()) {
    stacks = detector != nullptr ? detector->GetAvailableStacks() : static_cast<uint32_t>(kIpStackV4);
  }
  for (IpStackType stack : {kIpStackV4, kIpStackV6}) {
    if ((stacks & stack) == 0) continue;
    MakeTransports(callback, request, stack, kUdpKindLink, request.udpLinkCount, now, &ids);
    MakeTransports(callback, request, stack, kTcpKindLink, request.tcpLinkCount, now, &ids);
  }
  // One timer serves all transports, so a running one is kept; OnTimer drops it when the last
  // transport is gone.
  if (!timer && !transports.empty() && factory != nullptr) {
    timer = factory->CreateTimer([this] { OnTimer(); }, kTimerIntervalMs);
  }
  return ids;
}

void ShortConnectionManager::MakeTransports(IConnectionCallback* callback, const ConnectionRequest& request,
                                            IpStackType stack, NetLinkType link, int count, uint64_t now,
                                            std::vector<uint64_t>* ids) {
  if (count <= 0 || !request.servers) return;
  IAccessPointFactory::TransportConfig config = connectionHelper->GetTransportConfig();
  config.direct = request.direct;
  config.ignoreCertificate = config.ignoreCertificate || request.ignoreCertificate;
  const AccessPointServerType type = ServerTypeOf(link, request.apLinkType);
  auto stack_it = request.servers->find(stack);
  if (stack_it == request.servers->end()) return;
  auto collection_it = stack_it->second.find(type);
  if (collection_it == stack_it->second.end()) return;

  for (const auto& [address, dns] : collection_it->second.SelectServers(count, now)) {
    std::unique_ptr<TransportWrapper> wrapper = TransportWrapper::CreateWrapper(
        this, request.servers, connectionHelper->GetDetector(), address, dns, connectionHelper->GetFactory(), type,
        config);
    if (!wrapper) {
      QUARO_AP_LOG(kError) << request.logPrefix << "failed to create transport to "
                           << commons::ip::to_desensitize_string(address) << ", server type: " << Utils::ToString(type);
      continue;
    }
    const uint64_t op_id = connectionHelper->GetAvailableOpId();
    // The caller's request is const and shared by all its transmissions, so each gets its own copy
    // to carry its operation id and time.
    protocol::GenericRequest wire = request;
    wire.opId = op_id;
    wire.connectTs = now;
    commons::packer out;
    wire.pack(out);
    if (!out.good()) {
      // A request beyond what the u16 lengths can describe is never put on the wire.
      QUARO_AP_LOG(kError) << request.logPrefix << "request too large to send to "
                           << commons::ip::to_desensitize_string(address);
      continue;
    }
    TransportWrapper* key = wrapper.get();
    // An unordered_map does not move its elements when it grows, so the item's address can be kept
    // in operations until the item is erased.
    TransportItem& item = transports[key];
    item.wrapper = std::move(wrapper);
    item.requestBytes.assign(out.data(), out.data() + out.length());
    item.opId = op_id;
    item.connectTs = now;
    item.callback = callback;
    item.isTcp = link == kTcpKindLink;
    item.description = request.logPrefix + (key->UseEarlyData() ? "early data " : "") +
                       "server: " + key->GetDescription() + ", opid: " + std::to_string(op_id) +
                       ", connect ts: " + std::to_string(now) + ", size: " + std::to_string(item.requestBytes.size()) +
                       " | ";
    operations[op_id] = &item;
    ids->push_back(op_id);
    QUARO_AP_LOG(kInfo) << item.description << ", connecting...";
    // Connecting comes last: an event from a wrapper that is not yet in the map would be dropped
    // by Find.
    key->Connect(item.requestBytes);
  }
}

ShortConnectionManager::TransportItem* ShortConnectionManager::Find(TransportWrapper* wrapper) {
  auto it = transports.find(wrapper);
  return it == transports.end() ? nullptr : &it->second;
}

void ShortConnectionManager::OnConnect(TransportWrapper* wrapper) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr || !item->active) return;
  QUARO_AP_LOG(kInfo) << item->description << "connected";
  if (wrapper->UseEarlyData()) return;  // the request went with the handshake
  QUARO_AP_LOG(kInfo) << item->description << "sending...";
  wrapper->SendBuffer(reinterpret_cast<const char*>(item->requestBytes.data()), item->requestBytes.size());
}

// The active flag is tested late on purpose: an answer to a closed operation still credits its
// server, but does not reach the callback. An answer does not close the operation either; that
// takes SetDone, an error or the timeout.
void ShortConnectionManager::OnPacket(TransportWrapper* wrapper, ConnectionResponse&& response) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr) return;
  const uint64_t now = IAccessPointFactory::TickInMilliSeconds();
  response.overTcp = item->isTcp;
  response.cost = now - item->connectTs;
  response.longConnection = false;
  response.linkState = 0;
  if (response.opId != item->opId) {
    // Only an answer that echoes this transmission's operation id answers it.
    QUARO_AP_LOG(kWarning) << item->description << "unmatched opid: " << response.opId << ", "
                           << Utils::GetResponseDescription(true, response);
    return;
  }
  wrapper->ReportSuccess(static_cast<uint16_t>(response.cost));
  QUARO_AP_LOG(kInfo) << item->description << Utils::GetResponseDescription(!item->active, response);
  if (item->active && item->callback != nullptr) item->callback->OnResponse(item->opId, std::move(response));
}

// The operation is closed before the callback runs, so a SetDone from inside it does nothing and
// GetServerAddress returns false. That is why the address is passed along. The wrapper stays alive
// until a later tick, as this call comes from it.
void ShortConnectionManager::OnDisconnect(TransportWrapper* wrapper, uint32_t verify_code) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr || !item->active) return;
  QUARO_AP_LOG(kWarning) << item->description << "disconnected, verify code: "
                         << transport::CertVerifyCodeToString(static_cast<transport::CertVerifyCode>(verify_code));
  operations.erase(item->opId);
  item->active = false;
  if (item->callback != nullptr) item->callback->OnError(item->opId, wrapper->Address(), verify_code);
}

void ShortConnectionManager::OnError(TransportWrapper* wrapper, uint32_t error_type) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr || !item->active) return;
  QUARO_AP_LOG(kWarning) << item->description << "onerror, error type = " << error_type;
  operations.erase(item->opId);
  item->active = false;
  // The callback gets verify code 0, as a socket error brings no certificate verdict; the error
  // type goes to the log alone.
  if (item->callback != nullptr) item->callback->OnError(item->opId, wrapper->Address(), 0);
}

void ShortConnectionManager::OnTimer() {
  const uint64_t now = IAccessPointFactory::TickInMilliSeconds();
  // Callbacks made below may start new transports: walk a snapshot of the current ones.
  std::vector<TransportWrapper*> wrappers;
  wrappers.reserve(transports.size());
  for (const auto& entry : transports) wrappers.push_back(entry.first);

  for (TransportWrapper* key : wrappers) {
    TransportItem* item = Find(key);
    if (item == nullptr) continue;
    // Items closed since the last tick are destroyed here, outside their own transport's events.
    if (!item->active) {
      auto op = operations.find(item->opId);
      if (op != operations.end() && op->second == item) operations.erase(op);
      transports.erase(key);
      continue;
    }
    // A slow server is marked as failed once, but its item stays open and can still deliver an
    // answer. With connectTs 1000, the mark comes at the first tick after 3000 and recycling at
    // the first tick after 61000.
    if (!key->HasReported() && item->connectTs + kSlowServerMs < now) {
      key->ReportFailure(now);
      QUARO_AP_LOG(kWarning) << item->description << "connecting too long";
    }
    if (item->connectTs + kRecycleMs < now) {
      QUARO_AP_LOG(kWarning) << item->description << "recycle timed out transport!";
      operations.erase(item->opId);
      item->active = false;
      // What the callback needs is copied out first, and the item is erased by key afterwards, so
      // nothing reads the item once foreign code has run.
      const uint64_t op_id = item->opId;
      const commons::ip::sockaddr_t server = key->Address();
      IConnectionCallback* callback = item->callback;
      if (callback != nullptr) callback->OnError(op_id, server, 0);
      transports.erase(key);
    }
  }
  // Transports started by the callbacks above keep the map filled and the timer running; otherwise
  // the next SendRequest creates a new timer.
  if (transports.empty()) timer.reset();
}

// The callback is not told. The item remains in transports, inactive, so this may be called from
// within OnResponse.
void ShortConnectionManager::SetDone(uint64_t op_id) {
  auto it = operations.find(op_id);
  if (it == operations.end()) return;
  QUARO_AP_LOG(kInfo) << it->second->description << "finished...";
  it->second->active = false;
  operations.erase(it);
}

bool ShortConnectionManager::GetServerAddress(uint64_t op_id, commons::ip::sockaddr_t* out) const {
  auto it = operations.find(op_id);
  if (it == operations.end() || out == nullptr) return false;
  *out = it->second->wrapper->Address();
  return true;
}

}  // namespace quaro::access_point
