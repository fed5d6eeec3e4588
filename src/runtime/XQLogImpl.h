#pragma once
// The transport library's log on the SDK log: XQLogImpl is the logger the runtime's platform
// delegate hands to the library, and ApLogDelegate the process-wide sink of the library's own log
// lines. Both write one line of the SDK log per call, filtered by the SDK log's level.
#include <atomic>
#include <cstdarg>

#include "transport/transport/log_interface.h"

namespace tenvik {

// The sink of the transport library's log lines (quaro::logging::SetLogDelegate): drops a line of
// |severity| (0 verbose to 4 fatal) unless it is above the SDK log's level, else formats |format|
// with |args| into at most 511 characters and writes it as one line of the SDK log. |user| is
// not used. Safe from any thread.
void ApLogDelegate(int severity, const char* format, va_list args, void* user);

class XQLogImpl : public quaro::transport::LogInterface {
 public:
  XQLogImpl() = default;
  XQLogImpl(const XQLogImpl&) = delete;
  XQLogImpl& operator=(const XQLogImpl&) = delete;

  // Writes (true) or drops (false) every later line, as |enable| says.
  void SetEnable(bool enable) override;
  // Passes a line of |level| 3 or lower to ApLogDelegate while enabled; higher levels are dropped.
  void Write(quaro::transport::LogLevel level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));

 private:
  std::atomic<bool> mEnabled{true};
};

}  // namespace tenvik
