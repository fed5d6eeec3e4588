#pragma once
// A loopback HTTP proxy that serves CONNECT, plainly or over TLS, for the tests of the HTTP
// CONNECT transport: it records every request header block, answers as a script says (status,
// header lines, body, bytes that follow the answer in the same write, an answer cut in two, an
// answer held back until the test releases it), and after a 200 relays bytes both ways between
// the client and the requested loopback destination. Its HTTP handling is its own, apart from the library's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LoopbackStreamServer.h"

namespace xq::test {

class LoopbackHttpConnectProxy {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "Connection established";
    // Header lines written as given after the status line, each ending in "\r\n".
    std::string headers;
    // Sent with a Content-Length header when not empty.
    std::string body;
    // Written right after the answer, in the same write.
    std::string trailing;
    // The answer goes out in two writes, the first ending inside the status line.
    bool split = false;
    // The answer waits until Release().
    bool hold = false;
  };
  using Script = std::function<Reply(const std::string& request)>;
  struct Options {
    bool tls = false;
    std::string certificatePem;
    std::string keyPem;
  };

  explicit LoopbackHttpConnectProxy(Options options);
  LoopbackHttpConnectProxy() : LoopbackHttpConnectProxy(Options{}) {}
  ~LoopbackHttpConnectProxy();
  LoopbackHttpConnectProxy(const LoopbackHttpConnectProxy&) = delete;
  LoopbackHttpConnectProxy& operator=(const LoopbackHttpConnectProxy&) = delete;

  bool ok() const { return server_ && server_->ok(); }
  uint16_t port() const { return server_ ? server_->port() : 0; }
  void SetScript(Script script);
  // Lets held answers go out.
  void Release();
  // The request header blocks received so far (up to and including the empty line).
  std::vector<std::string> requests() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Serve(LoopbackStream& client);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  Script script_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::unique_ptr<LoopbackStreamServer> server_;
};

}  // namespace xq::test
