#include "protocol/LogSink.h"

namespace tenvik::protocol {

void LogSink::registerLogHandler(LogLevel level, int areas, LogHandler* handler) {
  std::lock_guard guard(lock_);
  handlers_[handler] = LogInfo{level, areas};
}

void LogSink::removeLogHandler(LogHandler* handler) {
  std::lock_guard guard(lock_);
  handlers_.erase(handler);
}

void LogSink::log(LogLevel level, LogArea area, const std::string& text) const {
  std::lock_guard guard(lock_);
  // The walk finds each next entry by key, so a handler that removes itself or registers another
  // one during its call never leaves the walk on an erased entry.
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    LogHandler* handler = it->first;
    const LogInfo info = it->second;
    if (handler && static_cast<int>(info.level) <= static_cast<int>(level) &&
        (info.areas & static_cast<int>(area)) != 0) {
      handler->handleLog(level, area, text);
    }
    it = handlers_.upper_bound(handler);
  }
}

}  // namespace tenvik::protocol
