#pragma once
// The receiver of protocol log lines (implemented by the session), with the levels and areas
// that every protocol log line carries. Registered with a LogSink.
#include <string>

namespace tenvik::protocol {

enum LogLevel : int {
  LOG_DEBUG = 0,
  LOG_INFO = 1,
  LOG_ERROR = 2,
};

// One bit per line; handlers subscribe with a mask of these bits.
enum LogArea : int {
  LOG_AREA_CLIENT = 1,
  LOG_AREA_CONNECTION = 2,
  LOG_AREA_TRANSPORT = 4,
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Receives one line `text` of `level` in `area`; runs with the sink's lock held.
  virtual void handleLog(LogLevel level, LogArea area, const std::string& text) {
    (void)level;
    (void)area;
    (void)text;
  }
};

}  // namespace tenvik::protocol
