// Carries the UDP-kind part of access-point requests over persistent connections to
// long-connection servers, many requests per connection, matching answers to requests by the
// operation id the server echoes. Idle and silent connections are recycled, unanswered requests
// failed. Owned by the ConnectionManager; used only when long connections are switched on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/access_point/connection_callback.h"
#include "transport/access_point/connection_helper.h"
#include "transport/access_point/connection_request.h"
#include "transport/access_point/server_collections.h"
#include "transport/access_point/transport_observer.h"
#include "transport/access_point/transport_wrapper.h"

namespace quaro::access_point {

namespace test {
class LongConnectionManagerPeer;
}

class LongConnectionManager : public ITransportObserver {
 public:
  // One request riding on one connection.
  struct RequestItem {
    IConnectionCallback* callback = nullptr;
    // Access-point clock when the request was sent.
    uint64_t requestTs = 0;
    // The operation is open.
    bool active = true;
    commons::ip::sockaddr_t serverAddress{};
    // The connection's state when the request was attached, plus one (4 for failed).
    uint32_t linkState = 0;
    std::string description;
    // The packed request still to be sent; emptied once handed to the connection.
    std::vector<uint8_t> requestBytes;
  };

  // Connection states.
  static constexpr int kNew = 0;
  static constexpr int kConnecting = 1;
  static constexpr int kConnected = 2;
  static constexpr int kFailed = 3;

  // One connection and the requests attached to it.
  struct TransportItem {
    std::unique_ptr<TransportWrapper> wrapper;
    std::unordered_map<uint64_t, RequestItem> requests;
    // Creation, then the last connect or answer.
    uint64_t lastActiveTs = 0;
    // Smallest answer cost on this connection.
    uint16_t minRtt = 65535;
    int state = kNew;
    // False once the connection failed (or is being recycled).
    bool alive = true;

    bool Connected() const { return state == kConnected; }
    bool UseDns() const { return wrapper->IsDnsServer(); }
    // Sends |request| as the connection's state allows (with the handshake when new).
    void ProcessRequest(RequestItem* request);
    // Calls |fn| for every active attached request (the set is read before the first call).
    void TraverseInuseRequests(const std::function<void(uint64_t, RequestItem*)>& fn);
  };

  static constexpr uint64_t kTimerIntervalMs = 500;
  static constexpr uint64_t kSlowConnectMs = 2000;
  static constexpr uint64_t kSilentMs = 60000;
  static constexpr uint64_t kRequestTimeoutMs = 60000;

  // A manager over |helper| (not owned) choosing servers from |address_table|.
  LongConnectionManager(IConnectionHelper* helper, std::shared_ptr<ServerCollectionMap> address_table);
  // Destroys every connection and request without calling any callback.
  ~LongConnectionManager() override;
  LongConnectionManager(const LongConnectionManager&) = delete;
  LongConnectionManager& operator=(const LongConnectionManager&) = delete;

  void OnDisconnect(TransportWrapper* wrapper, uint32_t verify_code) override;
  void OnConnect(TransportWrapper* wrapper) override;
  void OnError(TransportWrapper* wrapper, uint32_t error_type) override;
  void OnPacket(TransportWrapper* wrapper, ConnectionResponse&& response) override;

  // Attaches |request| (its udpLinkCount) to connections chosen per usable IP stack, reporting to
  // |callback|; returns one operation id per connection used, IPv4 first.
  std::vector<uint64_t> SendRequest(IConnectionCallback* callback, const ConnectionRequest& request);
  // Closes operation |op_id|; unknown ids do nothing.
  void SetDone(uint64_t op_id);
  // Connections without requests are recycled after |ms| milliseconds.
  void SetConnectionIdleTimeout(uint32_t ms) { idleTimeout = ms; }
  // Writes the server of open operation |op_id| to |out| and returns true; false otherwise.
  bool GetServerAddress(uint64_t op_id, commons::ip::sockaddr_t* out) const;

 private:
  friend class test::LongConnectionManagerPeer;

  std::vector<TransportItem*> GetTransportItems(int count, uint64_t now);
  TransportItem* NewConnection(const commons::ip::sockaddr_t& server, bool dns, uint64_t now);
  TransportItem* Find(TransportWrapper* wrapper);
  // Fails every active request of |item| with |code| (the connection failed or is recycled).
  void FailRequests(TransportItem* item, uint32_t code, const char* reason);
  void RemoveConnection(TransportWrapper* key);
  void OnTimer();

  IConnectionHelper* connectionHelper;
  std::shared_ptr<ServerCollectionMap> addressTable;
  uint32_t idleTimeout = 5000;
  std::unordered_map<uint64_t, RequestItem*> operations;
  std::unordered_map<TransportWrapper*, TransportItem> transports;
  std::unique_ptr<interfaces::ITimer> timer;
};

}  // namespace quaro::access_point
