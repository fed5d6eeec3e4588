/*
 * Holds the settings and helpers that concrete connections share. The server setters write plain
 * fields without a lock, so they must not run while another thread is connecting.
 */
#include "protocol/ConnectionBase.h"

namespace tenvik::protocol {

ConnectionBase::ConnectionBase(ConnectionDataHandler* handler, int port)
    : handler_(handler), serverPort_(port) {}

ConnectionBase::~ConnectionBase() = default;

void ConnectionBase::setServer(const std::string& host, int port, bool tls) {
  serverHost_ = host;
  serverPort_ = port;
  serverTls_ = tls;
}

void ConnectionBase::setBackupServer(const std::string& host, int port, bool tls) {
  backupHost_ = host;
  backupPort_ = port;
  backupTls_ = tls;
}

std::string ConnectionBase::currentHost() const {
  // Copied under the lock because a connect attempt may replace the string meanwhile.
  std::lock_guard lock(targetLock_);
  return currentHost_;
}

void ConnectionBase::log(LogLevel level, const std::string& text) const {
  if (sink_) sink_->log(level, LOG_AREA_CONNECTION, text);
}

}  // namespace tenvik::protocol
