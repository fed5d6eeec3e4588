#pragma once
// A SOCKS5 relay client for tests of the UDP cloud proxy and the proxy managers: it stores what it
// is told, counts the control sends it is told of, and answers with settable values. It relays
// nothing: a test points LocalPort at the loopback UDP proxy itself.
#include <cstdint>
#include <string>
#include <utility>

#include "transport/transport/sock5_client_interface.h"

namespace xq::test {

class FakeSock5Client : public quaro::transport::Sock5ClientInterface {
 public:
  FakeSock5Client(std::string host, uint16_t port, uint16_t local_port = 0)
      : host_(std::move(host)), port_(port), local_port_(local_port) {}

  std::string GetWanIp() override { return wan_ip; }
  void SetWanIp(const std::string& ip) override { wan_ip = ip; }
  uint32_t GetConnectionId() override { return connection_id; }
  void SetConnectionId(uint32_t id) override { connection_id = id; }
  void BeginControlSend() override {
    ++begins;
    in_control_send = true;
  }
  void EndControlSend() override {
    ++ends;
    in_control_send = false;
  }
  std::string ServerAddress() override { return host_ + ":" + std::to_string(port_); }
  uint16_t LocalPort() override { return local_port_; }
  std::string ServerHost() override { return host_; }
  uint16_t ServerPort() override { return port_; }
  bool IsIdleLongerThan(uint32_t ms) override {
    last_idle_question = ms;
    return idle;
  }
  quaro::commons::ip::sockaddr_t ProxyAddressFor(const quaro::commons::ip::sockaddr_t& remote,
                                                 const quaro::commons::ip::sockaddr_t&) override {
    return remote;
  }

  std::string wan_ip;
  uint32_t connection_id = 0;
  int begins = 0;
  int ends = 0;
  bool in_control_send = false;
  bool idle = false;
  uint32_t last_idle_question = 0;

 private:
  std::string host_;
  uint16_t port_;
  uint16_t local_port_;
};

}  // namespace xq::test
