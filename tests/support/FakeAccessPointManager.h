#pragma once
// An access-point manager for tests of the access-point users (edge allocator, report client): it
// makes FakeAccessPointClients that share one record, remembers the callback of each, and lets the
// test answer through it as the access-point client would.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAccessPointClient.h"
#include "transport/access_point/access_point_manager_interface.h"

namespace xq::test {

class FakeAccessPointManager : public quaro::access_point::IAccessPointManager {
 public:
  struct Made {
    quaro::access_point::IAccessPointClientCallback* callback = nullptr;
    std::string app_id;
    std::string requester_id;
    int connection_number = 0;
  };

  quaro::access_point::IAccessPointClient* CreateApClient(quaro::access_point::IAccessPointClientCallback* callback,
                                                          const std::string& app_id, const std::string& requester_id,
                                                          int connection_number) override {
    made.push_back({callback, app_id, requester_id, connection_number});
    record->observer = callback;
    return new FakeAccessPointClient(record);
  }
  void AppendServerList(const std::vector<std::string>&, quaro::access_point::AccessPointServerType) override {}
  void SetDnsResult(const std::string&, const std::vector<std::string>&,
                    quaro::access_point::AccessPointServerType) override {}
  void CustomizePorts(const std::vector<uint16_t>&, quaro::access_point::AccessPointServerType) override {}
  void SetApLinkType(quaro::access_point::ApLinkType) override {}
  void SetLongConnectionIdleTimeout(uint32_t) override {}
  void EnableLongConnection(bool) override {}
  void EnableAggressiveSelection(bool) override {}
  void EnableEmbeddedIp(bool) override {}
  void SetIgnoreCertificate(bool) override {}
  void SetSni(const std::string&) override {}
  void SetTlsVerifyDomain(const std::string&) override {}

  // Answers through the callback of the last client made; returns the stop flag it left.
  bool Answer(const quaro::access_point::AccessPointGenericResponse& response) {
    bool stop = true;
    if (!made.empty() && made.back().callback != nullptr) made.back().callback->OnPacket(response, &stop);
    return stop;
  }
  quaro::access_point::IAccessPointClientCallback* callback() const {
    return made.empty() ? nullptr : made.back().callback;
  }

  std::shared_ptr<FakeAccessPointClient::Record> record = std::make_shared<FakeAccessPointClient::Record>();
  std::vector<Made> made;
};

}  // namespace xq::test
