// The access-point client the access-point manager makes: sends the caller's questions as one
// GenericRequest through the connection layer, to a few servers at once and then to more on a
// widening schedule (a 200 ms tick), and reports answers, the time limit, silent servers and
// certificate failures to its IAccessPointClientCallback. Runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "transport/access_point/access_point_client.h"
#include "transport/access_point/access_point_client_callback.h"
#include "transport/access_point/access_point_factory.h"
#include "transport/access_point/connection_callback.h"
#include "transport/access_point/connection_manager.h"
#include "transport/access_point/connection_request.h"

namespace quaro::access_point {

namespace test {
class AccessPointClientPeer;
}

class AccessPointClient : public IAccessPointClient, public IConnectionCallback {
 public:
  static constexpr uint64_t kProcessIntervalMs = 200;

  // A client over |factory| and |connection_manager| (neither owned) reporting to |callback|;
  // |app_id| and |requester_id| are the defaults of its requests and a |connection_number| other
  // than -1 tags its log lines. Registers with the connection manager.
  AccessPointClient(IAccessPointFactory* factory, ConnectionManager* connection_manager,
                    IAccessPointClientCallback* callback, std::string app_id, std::string requester_id,
                    int connection_number);

  void SendRequest(uint16_t uri, uint32_t service_id, const std::string& payload, const std::string& app_id,
                   const std::string& request_id) override;
  void SendRequest(const std::vector<AccessPointGenericRequest>& requests, const std::string& app_id,
                   const std::string& requester_id) override;
  void StopRequest() override;
  void SetObserver(IAccessPointClientCallback* callback) override { callback_ = callback; }
  void SetTimeout(int ms) override { timeout_ = ms; }
  void SetForceTcpTransport(bool force) override { force_tcp_ = force; }
  void SetDirect(bool direct) override { request_.direct = direct; }
  void SetRequestStrategy(RequestStrategyType strategy) override { strategy_ = strategy; }
  void SetIgnoreCertificate(bool ignore) override { request_.ignoreCertificate = ignore; }
  void SetApLinkType(ApLinkType type) override { request_.apLinkType = type; }
  void SetDesignatedServers(const std::list<std::string>& servers, uint16_t port, AccessPointServerType type) override;

  void OnConnectionManagerDestroyed() override;
  void OnSetDns(NetLinkType link) override;
  void OnError(uint64_t op_id, const commons::ip::sockaddr_t& server, uint32_t code) override;
  void OnResponse(uint64_t op_id, ConnectionResponse&& response) override;

  // True while no request is in progress.
  bool done() const { return done_; }
  int attempts() const { return attempts_; }

 protected:
  // Drops outstanding transmissions and leaves the connection manager.
  ~AccessPointClient() override;

 private:
  friend class test::AccessPointClientPeer;

  // Holds the client's busy count for a scope: a Destroy() meanwhile deletes it when the
  // outermost scope ends, so nothing may touch the client after that.
  class DestroyGuard {
   public:
    explicit DestroyGuard(AccessPointClient* client) : client_(client) { client_->EnterCallback(); }
    ~DestroyGuard() { client_->LeaveCallback(); }
    DestroyGuard(const DestroyGuard&) = delete;
    DestroyGuard& operator=(const DestroyGuard&) = delete;

   private:
    AccessPointClient* client_;
  };

  // Runs the schedule at |now|: the time limit, then the next attempt when it is due.
  void DoProcess(uint64_t now);
  void OnProcessTimer();
  // Closes every outstanding transmission and forgets the failed servers.
  void DropOutstanding();
  // Adds |server| to the failed servers unless an equal address is there.
  void AddFailedServer(const commons::ip::sockaddr_t& server);
  static uint64_t NextInterval(uint64_t elapsed);

  IAccessPointFactory* factory_;
  ConnectionManager* connection_manager_;
  IAccessPointClientCallback* callback_;
  std::string default_app_id_;
  std::string default_requester_id_;
  int connection_number_;
  int timeout_ = -1;
  bool force_tcp_ = false;
  RequestStrategyType strategy_ = 0;
  uint64_t start_ = 0;
  uint64_t next_ = 0;
  int attempts_ = 0;
  bool done_ = true;
  // Counts the requests started, so that a callback that starts a new one is noticed.
  uint64_t generation_ = 0;
  ConnectionRequest request_;
  std::shared_ptr<ServerCollectionMap> designated_servers_;
  std::unique_ptr<interfaces::ITimer> process_timer_;
  std::set<uint64_t> outstanding_;
  std::list<commons::ip::sockaddr_t> failed_servers_;
};

}  // namespace quaro::access_point
