#pragma once
// The protocol client's blocking chat connection: connects to the primary server, else the
// backup, runs receive steps that hand raw chunks to the data handler, and reads single
// length-prefixed frames (sync_recv) for callers without a handler. Made by ConnectionFactory.
#include <chrono>
#include <optional>
#include <string>

#include "protocol/ConnectionTCPBase.h"

namespace tenvik::protocol {

class ConnectionTCPClient : public ConnectionTCPBase {
 public:
  static constexpr int kDefaultTimeoutSeconds = 40;

  // A connection without a handler and with `port` as server port; `host` is not kept (the owner
  // sets the servers before connecting).
  ConnectionTCPClient(const std::string& host, int port);
  // A connection reporting to `handler` with `port` as server port; `host` is not kept.
  ConnectionTCPClient(ConnectionDataHandler* handler, const std::string& host, int port);
  ~ConnectionTCPClient() override;

  int connect(int timeoutSeconds, bool silent) override;
  int recv(int timeoutMicros) override;
  ConnectionBase* newInstance() const override;

  // Reads one length-prefixed frame into `out` within `timeoutMicros` in all: 0 with the body
  // as text (up to its first zero byte; the whole frame is read and counted), 0 with `out`
  // unchanged when nothing arrived, 15 when not connected or the frame could not be read whole,
  // 1 on a read error, 3 when the peer closed.
  int sync_recv(std::string& out, int timeoutMicros);

 private:
  // Reads exactly `length` bytes into `into` by `deadline` (none: without limit); 0, or the
  // sync_recv code of the failure.
  int readExactly(char* into, size_t length,
                  const std::optional<std::chrono::steady_clock::time_point>& deadline);
  int readFailure(int read);
};

}  // namespace tenvik::protocol
