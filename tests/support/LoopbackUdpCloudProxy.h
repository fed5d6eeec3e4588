#pragma once
// A loopback UDP cloud proxy (server type 6) for the tests: it answers logins (settable code,
// connection id and public address), pings (unless told not to) and session information (by
// echoing its sequence number), records goodbyes, and can reset a connection. As a hostile server
// it can leave logins unanswered and send pongs nobody asked for. Its packet encoding is its own.
// Its own thread serves the socket.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace xq::test {

class LoopbackUdpCloudProxy {
 public:
  struct Record {
    struct Login {
      uint32_t value = 0;
      std::string sid;
      std::string ticket;
      std::string appId;
    };
    std::vector<Login> logins;
    std::vector<std::map<uint32_t, std::string>> configs;
    int pings = 0;
    int quits = 0;
  };

  LoopbackUdpCloudProxy();
  ~LoopbackUdpCloudProxy();
  LoopbackUdpCloudProxy(const LoopbackUdpCloudProxy&) = delete;
  LoopbackUdpCloudProxy& operator=(const LoopbackUdpCloudProxy&) = delete;

  bool ok() const { return port_ != 0; }
  // The port on 127.0.0.1.
  uint16_t port() const { return port_; }
  void set_login_code(uint32_t code);
  void set_connection_id(uint32_t id);
  void set_answer_pings(bool answer);
  // Whether logins are answered (they are recorded either way).
  void set_answer_logins(bool answer);
  // Whether a pong stamped 0 goes to the last client heard every 100 ms, asked or not.
  void set_unasked_pongs(bool send);
  Record record() const;
  bool WaitFor(const std::function<bool(const Record&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends a reset of connection |id| to the last client heard.
  void SendReset(uint32_t id, uint32_t code);

 private:
  void Serve();
  void Reply(const std::string& bytes);

  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  uint32_t login_code_ = 0;
  uint32_t connection_id_ = 7;
  bool answer_pings_ = true;
  bool answer_logins_ = true;
  bool unasked_pongs_ = false;
  sockaddr_in last_client_{};
  Record record_;
  std::thread thread_;
};

}  // namespace xq::test
