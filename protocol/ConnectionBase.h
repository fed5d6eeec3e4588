#pragma once
// The interface of the protocol client's own blocking connection and its common fields: the
// primary and backup server, the state, the target of the last attempt. ConnectionTCPClient
// implements it; the protocol client and the configuration download drive it.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/ConnectionDataHandler.h"
#include "protocol/LogSink.h"

namespace tenvik::protocol {

class ConnectionBase {
 public:
  enum State : int { kDisconnected = 0, kConnecting = 1, kConnected = 2 };

  // A connection reporting to `handler` (not owned, may be null) with `port` as server port.
  ConnectionBase(ConnectionDataHandler* handler, int port);
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;
  virtual ~ConnectionBase();

  // Connects to the primary server, then the backup, within `timeoutSeconds` (-1: 40 s) per
  // attempt; `silent` keeps the handler out. 0 on success, else a ConnectionError code.
  virtual int connect(int timeoutSeconds, bool silent) = 0;
  // Judges the server certificate `chain` through the handler; false without one.
  virtual bool verifyServerCert(const std::vector<std::string>& chain) = 0;
  // One receive step waiting at most `timeoutMicros` (-1: no limit); a ConnectionError code.
  virtual int recv(int timeoutMicros) = 0;
  // Writes `bytes`, behind their 4-byte big-endian length when `withLength`; true when all went.
  virtual bool send(const std::string& bytes, bool withLength) = 0;
  // Runs receive steps until one reports an end; returns that code.
  virtual int receive() = 0;
  // Stops the receive side; the socket stays open until cleanup.
  virtual void disconnect() = 0;
  // Closes the socket and returns to the disconnected state.
  virtual void cleanup() {}
  // "<ms>:<fd>:<local port>:<peer ip>:<peer port>" of the current socket; empty without one.
  virtual std::string sessionId() const { return {}; }
  // Lines of this connection go to `sink` (not owned; null silences them).
  virtual void setLogInstance(LogSink* sink) { sink_ = sink; }
  // The bytes received and sent since the last cleanup, into `received` and `sent`.
  virtual void getStatistics(long& received, long& sent) = 0;
  // A new connection with the same handler and server port; nothing else is copied.
  virtual ConnectionBase* newInstance() const = 0;

  void setHandler(ConnectionDataHandler* handler) { handler_ = handler; }
  // The primary server `host`:`port` (-1: the default port), over TLS when `tls`.
  void setServer(const std::string& host, int port, bool tls);
  // The backup server `host`:`port`, over TLS when `tls`; tried when the primary fails.
  void setBackupServer(const std::string& host, int port, bool tls);
  int state() const { return state_.load(); }
  // The host and port of the last connect attempt.
  std::string currentHost() const;
  int currentPort() const { return currentPort_.load(); }
  // Whether the current socket speaks TLS.
  bool activeTls() const { return activeTls_.load(); }

 protected:
  void log(LogLevel level, const std::string& text) const;

  ConnectionDataHandler* handler_;
  LogSink* sink_ = nullptr;
  std::atomic<int> state_{kDisconnected};
  std::string serverHost_;
  int serverPort_;
  bool serverTls_ = false;
  std::string backupHost_;
  int backupPort_ = 0;
  bool backupTls_ = false;
  std::atomic<bool> activeTls_{false};
  mutable std::mutex targetLock_;
  std::string currentHost_;
  std::atomic<int> currentPort_{0};
};

}  // namespace tenvik::protocol
