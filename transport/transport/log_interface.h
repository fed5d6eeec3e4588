// The log of the platform delegate: every line of the transport library goes through it. Levels
// are the library's severity scale (0 verbose, 1 progress, 2 warnings, 3 errors).
#pragma once

namespace quaro::transport {

using LogLevel = int;
inline constexpr LogLevel kLogVerbose = 0;
inline constexpr LogLevel kLogInfo = 1;
inline constexpr LogLevel kLogWarning = 2;
inline constexpr LogLevel kLogError = 3;

class LogInterface {
 public:
  virtual ~LogInterface() = default;
  // Turns writing on or off as |enable| says.
  virtual void SetEnable(bool enable) = 0;
  // Writes one line of |level| from the printf |format| and its arguments.
  virtual void Write(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
};

}  // namespace quaro::transport
