// Carries access-point requests over one-shot transports: for every usable IP stack and both
// links it opens fresh transports to a selection of servers, sends the packed request once on
// each, hands every answer and failure to the request's callback and recycles the transports by
// time. Owned by the ConnectionManager; runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/access_point/connection_callback.h"
#include "transport/access_point/connection_helper.h"
#include "transport/access_point/connection_request.h"
#include "transport/access_point/transport_observer.h"
#include "transport/access_point/transport_wrapper.h"

namespace quaro::access_point {

namespace test {
class ShortConnectionManagerPeer;
}

class ShortConnectionManager : public ITransportObserver {
 public:
  // One transmission on one transport.
  struct TransportItem {
    std::unique_ptr<TransportWrapper> wrapper;
    // The packed request this transport sends.
    std::vector<uint8_t> requestBytes;
    uint64_t opId = 0;
    // Access-point clock when the request was sent.
    uint64_t connectTs = 0;
    IConnectionCallback* callback = nullptr;
    // The item belongs to the TCP-kind link.
    bool isTcp = false;
    // The operation is open.
    bool active = true;
    std::string description;
  };

  // Tells recycled transports apart from slow ones.
  static constexpr uint64_t kSlowServerMs = 2000;
  static constexpr uint64_t kRecycleMs = 60000;
  static constexpr uint64_t kTimerIntervalMs = 500;

  // A manager over |helper| (not owned; outlives the manager).
  explicit ShortConnectionManager(IConnectionHelper* helper);
  // Destroys every transport without calling any callback.
  ~ShortConnectionManager() override;
  ShortConnectionManager(const ShortConnectionManager&) = delete;
  ShortConnectionManager& operator=(const ShortConnectionManager&) = delete;

  void OnDisconnect(TransportWrapper* wrapper, uint32_t verify_code) override;
  void OnConnect(TransportWrapper* wrapper) override;
  void OnError(TransportWrapper* wrapper, uint32_t error_type) override;
  void OnPacket(TransportWrapper* wrapper, ConnectionResponse&& response) override;

  // Starts transports for |request| (its servers map, counts and link type) reporting to
  // |callback|; returns their operation ids in the order they were made.
  std::vector<uint64_t> SendRequest(IConnectionCallback* callback, const ConnectionRequest& request);
  // Closes operation |op_id|; its transport goes at the next tick. Unknown ids do nothing.
  void SetDone(uint64_t op_id);
  // Links of requests with apLinkType -1 use |type|.
  void SetApLinkType(ApLinkType type) { apLinkType = type; }
  // Writes the server of open operation |op_id| to |out| and returns true; false otherwise.
  bool GetServerAddress(uint64_t op_id, commons::ip::sockaddr_t* out) const;

 private:
  friend class test::ShortConnectionManagerPeer;

  void MakeTransports(IConnectionCallback* callback, const ConnectionRequest& request, IpStackType stack,
                      NetLinkType link, int count, uint64_t now, std::vector<uint64_t>* ids);
  AccessPointServerType ServerTypeOf(NetLinkType link, int32_t request_link_type) const;
  TransportItem* Find(TransportWrapper* wrapper);
  void OnTimer();

  IConnectionHelper* connectionHelper;
  ApLinkType apLinkType = kLinkKvtTcpTls;
  std::unordered_map<uint64_t, TransportItem*> operations;
  std::unordered_map<TransportWrapper*, TransportItem> transports;
  std::unique_ptr<interfaces::ITimer> timer;
};

}  // namespace quaro::access_point
