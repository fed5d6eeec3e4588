#pragma once
// An access-point client for tests of the transport library's access-point users: it records every
// request and setting it is given, and the test answers through the callback it was handed. What
// it records lives in a shared record, so it can still be read after the client was destroyed,
// and several clients (one per CreateAp call) can share one.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/access_point/access_point_client.h"
#include "transport/access_point/access_point_client_callback.h"

namespace xq::test {

class FakeAccessPointClient : public quaro::access_point::IAccessPointClient {
 public:
  struct Request {
    uint16_t uri = 0;
    uint32_t service_id = 0;
    std::string payload;
    std::string app_id;
    std::string request_id;
  };
  // Everything the clients sharing it were given. Touched on the loop thread only.
  struct Record {
    std::vector<Request> requests;
    quaro::access_point::IAccessPointClientCallback* observer = nullptr;
    std::vector<quaro::access_point::RequestStrategyType> strategies;
    int stops = 0;
    int timeout = -1;
    bool force_tcp = false;
    bool direct = false;
    bool ignore_certificate = false;
    int made = 0;
    int destroyed = 0;
    // The last SetDesignatedServers call.
    std::list<std::string> designated;
    uint16_t designated_port = 0;
  };

  explicit FakeAccessPointClient(std::shared_ptr<Record> record) : record_(std::move(record)) { ++record_->made; }

  void SendRequest(uint16_t uri, uint32_t service_id, const std::string& payload, const std::string& app_id,
                   const std::string& request_id) override {
    record_->requests.push_back({uri, service_id, payload, app_id, request_id});
  }
  void SendRequest(const std::vector<quaro::access_point::AccessPointGenericRequest>& requests,
                   const std::string& app_id, const std::string& requester_id) override {
    for (const auto& request : requests) {
      record_->requests.push_back({request.uri, request.serviceId, request.payload, app_id, requester_id});
    }
  }
  void StopRequest() override { ++record_->stops; }
  void SetTimeout(int ms) override { record_->timeout = ms; }
  void SetForceTcpTransport(bool force) override { record_->force_tcp = force; }
  void SetDirect(bool direct) override { record_->direct = direct; }
  void SetIgnoreCertificate(bool ignore) override { record_->ignore_certificate = ignore; }
  void SetApLinkType(quaro::access_point::ApLinkType) override {}
  void SetDesignatedServers(const std::list<std::string>& servers, uint16_t port,
                            quaro::access_point::AccessPointServerType) override {
    record_->designated = servers;
    record_->designated_port = port;
  }
  void SetObserver(quaro::access_point::IAccessPointClientCallback* callback) override {
    record_->observer = callback;
  }
  void SetRequestStrategy(quaro::access_point::RequestStrategyType strategy) override {
    record_->strategies.push_back(strategy);
  }

 protected:
  ~FakeAccessPointClient() override { ++record_->destroyed; }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace xq::test
