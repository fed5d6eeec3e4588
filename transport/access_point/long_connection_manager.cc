/*
 * Carries requests over connections that stay open and are shared by many requests. SendRequest
 * picks or creates connections, attaches one RequestItem with its own operation id to each and
 * lets ProcessRequest send the bytes or hold them until OnConnect. Answers come back through
 * OnPacket, matched by operation id, while failures go through FailRequests to the callback. The
 * operations map points into the request tables of the connections, so an entry must leave it
 * before its request is erased. Finished requests and dead, silent or idle connections are only
 * marked or left in place by the other methods; OnTimer removes them.
 */
#include "transport/access_point/long_connection_manager.h"

#include <algorithm>
#include <utility>

#include "transport/access_point/access_point_log.h"
#include "transport/access_point/utils.h"
#include "transport/commons/packer.h"

namespace quaro::access_point {

void LongConnectionManager::TransportItem::ProcessRequest(RequestItem* request) {
  switch (state) {
    case kConnected:
      // Empty bytes mean the request already went out as early data in the kNew case, so it must
      // not be sent twice.
      if (request->requestBytes.empty()) {
        QUARO_AP_LOG(kInfo) << request->description << "connected...";
        return;
      }
      QUARO_AP_LOG(kInfo) << request->description << "sending...";
      wrapper->SendBuffer(reinterpret_cast<const char*>(request->requestBytes.data()), request->requestBytes.size());
      request->requestBytes.clear();
      return;
    case kNew: {
      QUARO_AP_LOG(kInfo) << request->description << "connecting with early data...";
      // Set before Connect, so that a callback made during the call finds the new state and its
      // own change is not overwritten afterwards.
      state = kConnecting;
      const std::vector<uint8_t> bytes = std::move(request->requestBytes);
      // A moved-from vector has no guaranteed content; clearing it makes the empty test in the
      // kConnected case reliable.
      request->requestBytes.clear();
      wrapper->Connect(bytes);
      return;
    }
    default:
      return;  // connecting or failed: the bytes wait
  }
}

void LongConnectionManager::TransportItem::TraverseInuseRequests(
    const std::function<void(uint64_t, RequestItem*)>& fn) {
  // The ids are collected first and looked up again one by one, because fn may reach client code
  // that finishes or removes other requests during the walk.
  std::vector<uint64_t> ids;
  for (const auto& [id, request] : requests) {
    if (request.active) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    auto it = requests.find(id);
    if (it != requests.end() && it->second.active) fn(id, &it->second);
  }
}

LongConnectionManager::LongConnectionManager(IConnectionHelper* helper,
                                             std::shared_ptr<ServerCollectionMap> address_table)
    : connectionHelper(helper), addressTable(std::move(address_table)) {}

LongConnectionManager::~LongConnectionManager() {
  // The timer callback uses this and both maps, so it stops first; operations goes next because it
  // points into transports.
  timer.reset();
  operations.clear();
  transports.clear();
}

std::vector<uint64_t> LongConnectionManager::SendRequest(IConnectionCallback* callback,
                                                         const ConnectionRequest& request) {
  std::vector<uint64_t> ids;
  // Also keeps a negative count from becoming a huge size_t in GetTransportItems.
  if (request.udpLinkCount <= 0) return ids;
  const uint64_t now = IAccessPointFactory::TickInMilliSeconds();
  for (TransportItem* item : GetTransportItems(request.udpLinkCount, now)) {
    const uint64_t op_id = connectionHelper->GetAvailableOpId();
    // Copying into the base type keeps only the wire fields; link counts, flags and the log prefix
    // stay behind. Each connection gets its own copy, so two servers asked in one attempt have
    // different operation ids but the same connectTs.
    protocol::GenericRequest wire = request;
    wire.opId = op_id;
    wire.connectTs = now;
    commons::packer out;
    wire.pack(out);
    if (!out.good()) {
      QUARO_AP_LOG(kError) << request.logPrefix << "request too large to send to " << item->wrapper->GetDescription();
      // The operation id is used up but not returned, and nothing has been attached to the
      // connection yet.
      continue;
    }
    RequestItem& attached = item->requests[op_id];
    attached.callback = callback;
    attached.requestTs = now;
    attached.serverAddress = item->wrapper->Address();
    // Taken before ProcessRequest changes the state, so the request that opens a connection
    // reports 1 rather than 2.
    attached.linkState = item->state <= kConnected ? static_cast<uint32_t>(item->state + 1) : 4u;
    attached.requestBytes.assign(out.data(), out.data() + out.length());
    attached.description = request.logPrefix + "server: " + item->wrapper->GetDescription() +
                           ", opid: " + std::to_string(op_id) + ", connect ts: " + std::to_string(now) +
                           ", size: " + std::to_string(attached.requestBytes.size()) + " | ";
    // This pointer stays valid only while the entry remains in item->requests.
    operations[op_id] = &attached;
    ids.push_back(op_id);
    item->ProcessRequest(&attached);
  }
  // The sweep timer exists only while there are connections to watch; OnTimer drops it when the
  // last one is gone.
  if (!timer && !transports.empty() && connectionHelper->GetFactory() != nullptr) {
    timer = connectionHelper->GetFactory()->CreateTimer([this] { OnTimer(); }, kTimerIntervalMs);
  }
  return ids;
}

// Picks connections for each available stack separately, so a count of 2 with both stacks can give
// four. The servers chosen from the address table come first, reusing open connections where the
// address matches, and remaining places are filled from other live connections. The returned
// pointers rely on transports keeping its entries in place as it grows.
std::vector<LongConnectionManager::TransportItem*> LongConnectionManager::GetTransportItems(int count, uint64_t now) {
  std::vector<TransportItem*> result;
  IIpStackDetector* detector = connectionHelper->GetDetector();
  const uint32_t stacks = detector != nullptr ? detector->GetAvailableStacks() : static_cast<uint32_t>(kIpStackV4);
  const auto wanted = static_cast<size_t>(count);
  for (IpStackType stack : {kIpStackV4, kIpStackV6}) {
    if ((stacks & stack) == 0) continue;

    // A failed connection carries nothing more: it is only waiting to be removed.
    std::vector<TransportItem*> available;
    for (auto& [wrapper, item] : transports) {
      if (item.alive && Utils::IsSameIpStack(stack, wrapper->Address())) available.push_back(&item);
    }
    // Connected ones first and, among equals, those from name resolution; the searches and the
    // final filling take from the front.
    std::sort(available.begin(), available.end(), [](const TransportItem* a, const TransportItem* b) {
      if (a->Connected() != b->Connected()) return a->Connected();
      return a->UseDns() && !b->UseDns();
    });

    std::vector<ServerAddressCollection::Selection> selected;
    if (addressTable) {
      auto stack_it = addressTable->find(stack);
      if (stack_it != addressTable->end()) {
        auto it = stack_it->second.find(kKvtLongConnectionServer);
        if (it != stack_it->second.end()) selected = it->second.SelectServers(count, now);
      }
    }

    std::vector<TransportItem*> matched;
    // A server with a live connection moves from selected to matched, and its connection leaves
    // available so that it cannot be picked twice. What remains in selected needs a new
    // connection.
    for (auto server = selected.begin(); server != selected.end();) {
      auto connection = std::find_if(available.begin(), available.end(), [&](const TransportItem* item) {
        return commons::ip::is_same_address(item->wrapper->Address(), server->first);
      });
      if (connection == available.end()) {
        ++server;
        continue;
      }
      matched.push_back(*connection);
      available.erase(connection);
      server = selected.erase(server);
    }

    // With two or more places, one should go to a link that is already up. For count 2, with new
    // servers A and B selected and C connected, B is dropped and C takes its place, giving C and
    // A. A count of 1 keeps the selected server.
    if (count >= 2 &&
        std::none_of(matched.begin(), matched.end(), [](const TransportItem* item) { return item->Connected(); })) {
      auto connected =
          std::find_if(available.begin(), available.end(), [](const TransportItem* item) { return item->Connected(); });
      if (connected != available.end()) {
        if (!selected.empty()) {
          selected.pop_back();
        } else if (!matched.empty()) {
          matched.pop_back();
        }
        matched.push_back(*connected);
        available.erase(connected);
      }
    }

    for (const auto& [server, dns] : selected) {
      if (TransportItem* item = NewConnection(server, dns, now)) matched.push_back(item);
    }
    // Makes up for too few selected servers or for wrappers that could not be created; the result
    // stays shorter when no live connection is left.
    while (matched.size() < wanted && !available.empty()) {
      matched.push_back(available.front());
      available.erase(available.begin());
    }
    result.insert(result.end(), matched.begin(), matched.end());
  }
  return result;
}

LongConnectionManager::TransportItem* LongConnectionManager::NewConnection(const commons::ip::sockaddr_t& server,
                                                                           bool dns, uint64_t now) {
  std::unique_ptr<TransportWrapper> wrapper =
      TransportWrapper::CreateWrapper(this, addressTable, connectionHelper->GetDetector(), server, dns,
                                      connectionHelper->GetFactory(), kKvtLongConnectionServer,
                                      connectionHelper->GetTransportConfig());
  if (!wrapper) return nullptr;
  // The raw pointer is the map key and also identifies the connection in the transport callbacks,
  // while the item owns the wrapper. Nothing connects here: that waits for the first request in
  // ProcessRequest.
  TransportWrapper* key = wrapper.get();
  TransportItem& item = transports[key];
  item.wrapper = std::move(wrapper);
  item.lastActiveTs = now;
  return &item;
}

LongConnectionManager::TransportItem* LongConnectionManager::Find(TransportWrapper* wrapper) {
  auto it = transports.find(wrapper);
  // Null for a wrapper no longer in the map, which lets the callbacks ignore late events.
  return it == transports.end() ? nullptr : &it->second;
}

void LongConnectionManager::FailRequests(TransportItem* item, uint32_t code, const char* reason) {
  item->TraverseInuseRequests([&](uint64_t id, RequestItem* request) {
    QUARO_AP_LOG(kWarning) << request->description << reason;
    // The request is closed before the client is told, so a SetDone from inside OnError finds
    // nothing and the failure is reported once. The entry itself stays in item->requests until
    // OnTimer or RemoveConnection clears it.
    operations.erase(id);
    request->active = false;
    if (request->callback != nullptr) request->callback->OnError(id, request->serverAddress, code);
  });
}

void LongConnectionManager::OnConnect(TransportWrapper* wrapper) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr) return;
  item->state = kConnected;
  item->lastActiveTs = IAccessPointFactory::TickInMilliSeconds();
  QUARO_AP_LOG(kWarning) << "[ap] long connection connected, server: " << wrapper->GetDescription();
  // Sends the requests that were attached while connecting. The one that went as early data has no
  // bytes left and is only logged.
  item->TraverseInuseRequests([item](uint64_t, RequestItem* request) { item->ProcessRequest(request); });
}

void LongConnectionManager::OnDisconnect(TransportWrapper* wrapper, uint32_t verify_code) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr) return;
  item->state = kFailed;
  // The connection is marked rather than erased, since its wrapper is still making this call.
  // GetTransportItems skips it from now on and the next OnTimer removes it.
  item->alive = false;
  const std::string code_name = transport::CertVerifyCodeToString(static_cast<transport::CertVerifyCode>(verify_code));
  QUARO_AP_LOG(kWarning) << "[ap] long connection disconnected, server: " << wrapper->GetDescription()
                         << ", verify code: " << code_name;
  FailRequests(item, verify_code, ("disconnected, verify code: " + code_name).c_str());
}

void LongConnectionManager::OnError(TransportWrapper* wrapper, uint32_t error_type) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr) return;
  item->state = kFailed;
  item->alive = false;
  QUARO_AP_LOG(kWarning) << "[ap] long connection onerror, server: " << wrapper->GetDescription()
                         << ", error type = " << error_type;
  // Clients get code 0 here, while OnDisconnect passes the certificate verify code.
  FailRequests(item, 0, ("onerror, error type = " + std::to_string(error_type)).c_str());
}

void LongConnectionManager::OnPacket(TransportWrapper* wrapper, ConnectionResponse&& response) {
  TransportItem* item = Find(wrapper);
  if (item == nullptr) return;
  const uint64_t now = IAccessPointFactory::TickInMilliSeconds();
  // Even an answer to an unknown operation id proves the server alive and postpones recycling.
  item->lastActiveTs = now;
  const uint64_t op_id = response.opId;
  auto it = item->requests.find(op_id);
  if (it == item->requests.end()) {
    QUARO_AP_LOG(kWarning) << "[ap] long connection server: " << wrapper->GetDescription() << ", opid : " << op_id
                           << ", " << Utils::GetResponseDescription(true, response);
    return;
  }
  RequestItem& request = it->second;
  response.overTcp = false;
  response.cost = now - request.requestTs;
  response.longConnection = true;
  response.linkState = request.linkState;
  // An answer to a request already marked done still counts for the round-trip time: with a
  // minimum of 80 ms, an answer after 60 ms lowers it to 60 and one after 120 ms leaves it.
  item->minRtt = std::min(item->minRtt, static_cast<uint16_t>(response.cost));
  wrapper->ReportSuccess(item->minRtt);
  QUARO_AP_LOG(kInfo) << request.description << Utils::GetResponseDescription(!request.active, response);
  // An answer does not close the request. It stays active until SetDone, otherwise OnTimer later
  // reports it as timed out.
  if (request.active && request.callback != nullptr) request.callback->OnResponse(op_id, std::move(response));
}

void LongConnectionManager::RemoveConnection(TransportWrapper* key) {
  TransportItem* item = Find(key);
  if (item == nullptr) return;
  // Requests attached after the connection failed are failed too, never dropped silently.
  item->alive = false;
  FailRequests(item, 0, "drop transport");
  for (auto& [id, request] : item->requests) {
    // The pointer is compared as well as the id, so only entries that refer to this connection's
    // requests are removed.
    auto op = operations.find(id);
    if (op != operations.end() && op->second == &request) operations.erase(op);
  }
  transports.erase(key);
}

void LongConnectionManager::OnTimer() {
  const uint64_t now = IAccessPointFactory::TickInMilliSeconds();
  // Works on a copy of the keys, because client callbacks may send new requests and so add
  // connections during the sweep.
  std::vector<TransportWrapper*> wrappers;
  wrappers.reserve(transports.size());
  for (const auto& entry : transports) wrappers.push_back(entry.first);

  for (TransportWrapper* key : wrappers) {
    TransportItem* item = Find(key);
    if (item == nullptr) continue;

    std::vector<uint64_t> ids;
    for (const auto& entry : item->requests) ids.push_back(entry.first);
    for (uint64_t id : ids) {
      auto it = item->requests.find(id);
      if (it == item->requests.end()) continue;
      RequestItem& request = it->second;
      // SetDone and FailRequests only clear the flag; this is where such requests are freed.
      if (!request.active) {
        auto op = operations.find(id);
        if (op != operations.end() && op->second == &request) operations.erase(op);
        item->requests.erase(it);
        continue;
      }
      if (request.requestTs + kRequestTimeoutMs >= now) continue;
      QUARO_AP_LOG(kWarning) << request.description << "drop timed out request";
      operations.erase(id);
      // Callback and address are copied out because the erase destroys the request, and the client
      // is told only after both maps have let go of it.
      IConnectionCallback* callback = request.callback;
      const commons::ip::sockaddr_t server = request.serverAddress;
      item->requests.erase(it);
      if (callback != nullptr) callback->OnError(id, server, 0);
    }

    if (!item->alive) {
      RemoveConnection(key);
      continue;
    }
    // A slow connect is reported as a failure of the server, but its requests keep waiting and are
    // still sent if the connection comes up.
    if (!key->HasReported() && item->state == kConnecting && item->lastActiveTs + kSlowConnectMs < now) {
      item->TraverseInuseRequests([](uint64_t, RequestItem* request) {
        QUARO_AP_LOG(kWarning) << request->description << "connecting too long";
      });
      key->ReportFailure(now);
    }
    // lastActiveTs moves on creation, connect and incoming packets, not on sending, so a
    // connection that only sends is recycled too.
    if (item->lastActiveTs + kSilentMs < now) {
      QUARO_AP_LOG(kWarning) << "[ap] long connection server: " << key->GetDescription()
                             << ", recycle timed out transport!";
      item->alive = false;  // nothing new rides on it while its requests are failed
      FailRequests(item, 0, "recycle timed out transport");
      RemoveConnection(key);
    } else if (item->requests.empty() && item->lastActiveTs + idleTimeout < now) {
      QUARO_AP_LOG(kInfo) << "[ap] long connection server: " << key->GetDescription() << ", recycle idle transport!";
      RemoveConnection(key);
    }
  }
  // Comes last, as it destroys the timer that is running this method; the next SendRequest makes a
  // new one.
  if (transports.empty()) timer.reset();
}

void LongConnectionManager::SetDone(uint64_t op_id) {
  auto it = operations.find(op_id);
  if (it == operations.end()) return;
  QUARO_AP_LOG(kInfo) << it->second->description << "finished...";
  // Only marks the request, so a late answer can still be matched and measured. If the connection
  // is not up yet, the waiting bytes are never sent, because OnConnect visits active requests
  // only.
  it->second->active = false;
  operations.erase(it);
}

bool LongConnectionManager::GetServerAddress(uint64_t op_id, commons::ip::sockaddr_t* out) const {
  // An id is known only while its transmission is open: SetDone, a failure or a timeout removes
  // it, and the result is then false with out untouched.
  auto it = operations.find(op_id);
  if (it == operations.end() || out == nullptr) return false;
  *out = it->second->serverAddress;
  return true;
}

}  // namespace quaro::access_point
