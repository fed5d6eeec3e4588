#pragma once
// A loopback TCP cloud proxy (server type 5) for the tests, plain or over TLS: it logs clients in
// (with a settable answer code and public address), answers pings, allocates links and relays
// them for real (TCP links connect to their loopback remote, UDP links send from a socket of
// their own), releases links, and records what the client sent. Its packet encoding is its own.
// As a hostile proxy it can answer a login more than once and give every link the same id.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LoopbackStreamServer.h"

namespace xq::test {

class LoopbackTcpCloudProxy {
 public:
  struct Options {
    bool tls = false;
    std::string certificatePem;
    std::string keyPem;
  };
  // What the clients sent, in order.
  struct Record {
    struct Join {
      uint32_t value = 0;
      std::string sid;
      std::string ticket;
      std::map<uint32_t, std::string> detail;
    };
    std::vector<Join> joins;
    // Per allocation request: channel kind, remote "ip:port" (TCP links) and the link id given.
    std::vector<std::string> allocations;
    std::vector<uint16_t> releases;
    std::vector<std::map<uint32_t, std::string>> configs;
    int pings = 0;
  };

  explicit LoopbackTcpCloudProxy(Options options);
  LoopbackTcpCloudProxy() : LoopbackTcpCloudProxy(Options{}) {}
  ~LoopbackTcpCloudProxy();
  LoopbackTcpCloudProxy(const LoopbackTcpCloudProxy&) = delete;
  LoopbackTcpCloudProxy& operator=(const LoopbackTcpCloudProxy&) = delete;

  bool ok() const { return server_ && server_->ok(); }
  uint16_t port() const { return server_ ? server_->port() : 0; }
  // The code of later join answers (0 joins).
  void set_join_code(uint32_t code);
  // The public address later join answers report.
  void set_wan_ip(const std::string& ip);
  // Whether pings are answered.
  void set_answer_pings(bool answer);
  // How many join answers each later login gets (in one write).
  void set_join_answers(int count);
  // The code of the second and later of those answers (default: the first one's).
  void set_later_join_code(uint32_t code);
  // The link id every later allocation is answered with (0: a new id per link). A link whose id
  // is taken already is not made: the first one keeps the id.
  void set_link_id(uint16_t id);
  Record record() const;
  // Waits up to |timeout| until |done| holds for the record.
  bool WaitFor(const std::function<bool(const Record&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Closes every client connection.
  void DropClients();

 private:
  void Serve(LoopbackStream& client);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  uint32_t join_code_ = 0;
  std::string wan_ip_ = "203.0.113.50";
  bool answer_pings_ = true;
  int join_answers_ = 1;
  std::optional<uint32_t> later_join_code_;
  uint16_t link_id_ = 0;
  Record record_;
  std::vector<LoopbackStream*> clients_;
  std::unique_ptr<LoopbackStreamServer> server_;
};

}  // namespace xq::test
