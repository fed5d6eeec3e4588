#pragma once
// A loopback TCP configuration server for the server-configuration tests: on an ephemeral port
// of 127.0.0.1 it reads one request frame per connection (a 4-byte big-endian length and that
// many bytes), records the request text and answers with the scripted text in one frame of the
// same form, or closes the connection without an answer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tenvik::test {

class TestTcpConfigServer {
 public:
  TestTcpConfigServer();
  ~TestTcpConfigServer();
  TestTcpConfigServer(const TestTcpConfigServer&) = delete;
  TestTcpConfigServer& operator=(const TestTcpConfigServer&) = delete;

  uint16_t port() const { return port_; }
  // Answers later requests with the frame |text|; with none, closes the connection instead.
  void setAnswer(std::optional<std::string> text);
  // The request texts received so far, in order.
  std::vector<std::string> requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<std::string> answer_;
  std::vector<std::string> requests_;
};

}  // namespace tenvik::test
