#pragma once
// Fans protocol log lines out to the LogHandlers registered with a minimum level and an area
// mask. Each protocol client owns one; its parser and blocking connection log through it.
#include <map>
#include <mutex>
#include <string>

#include "protocol/LogHandler.h"

namespace tenvik::protocol {

class LogSink {
 public:
  struct LogInfo {
    LogLevel level;
    int areas;
  };

  LogSink() = default;
  virtual ~LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Registers `handler` for lines of at least `level` in the areas of the mask `areas`;
  // registering again replaces both.
  void registerLogHandler(LogLevel level, int areas, LogHandler* handler);
  // Removes `handler`; an unknown handler is ignored.
  void removeLogHandler(LogHandler* handler);
  // Hands `text` of `level` in `area` to every matching handler, in handler-pointer order.
  // A handler may log, register or remove handlers from inside its call on the same thread.
  void log(LogLevel level, LogArea area, const std::string& text) const;

 private:
  mutable std::recursive_mutex lock_;
  std::map<LogHandler*, LogInfo> handlers_;
};

}  // namespace tenvik::protocol
