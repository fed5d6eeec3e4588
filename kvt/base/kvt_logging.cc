#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

std::atomic<LogMode> gKvtLogMode{kKvtLogOn};

bool IsKvtLoggingEnabled() { return gKvtLogMode.load(std::memory_order_relaxed) == kKvtLogOn; }

void SetLogMode(LogMode mode) { gKvtLogMode.store(mode, std::memory_order_relaxed); }

bool ShouldWriteKvtLine(int severity) {
  return IsKvtLoggingEnabled() && logging::IsQuaroLoggingEnabled(severity);
}

}  // namespace quaro::kvt
