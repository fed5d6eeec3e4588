// The access-point log switch: every access-point line (addresses, connections, questions) is
// written only while it is on, which it is from the start. QUARO_AP_LOG builds such a line.
#pragma once

#include "transport/logging/safe_logger.h"

namespace quaro::access_point {

enum LogMode : int {
  kLogModeOff = 0,
  kLogModeOn = 1,
};

// Switches the access-point lines of the whole process on or off as |mode| says.
void SetLogMode(LogMode mode);
// True while the access-point lines are switched on.
bool IsKvtLoggingEnabled();

}  // namespace quaro::access_point

// QUARO_AP_LOG(kInfo) << "text"; written only while the access-point log switch is on.
#define QUARO_AP_LOG(severity)                                                \
  if (!::quaro::access_point::IsKvtLoggingEnabled() ||                        \
      !::quaro::logging::IsQuaroLoggingEnabled(::quaro::logging::severity)) { \
  } else                                                                      \
    ::quaro::logging::SafeLogger(::quaro::logging::severity).stream()
