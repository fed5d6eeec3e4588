#pragma once
// An access-point client for tests of the transport library's access-point users: it records every
// request and setting it is given, and the test answers through the callback it was handed. What
// it records lives in a shared record, so it can still be read after the client was destroyed,
// and several clients (one per CreateAp call) can share one.
#include <cstdint>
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
    int made = 0;
    int destroyed = 0;
  };

  explicit FakeAccessPointClient(std::shared_ptr<Record> record) : record_(std::move(record)) { ++record_->made; }

  void SendRequest(uint16_t uri, uint32_t service_id, const std::string& payload, const std::string& app_id,
                   const std::string& request_id) override {
    record_->requests.push_back({uri, service_id, payload, app_id, request_id});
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
