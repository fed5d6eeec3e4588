/*
 * Holds one process-wide switch; relaxed atomic access is enough because no other data is
 * published through it.
 */
#include "transport/access_point/access_point_log.h"

#include <atomic>

namespace quaro::access_point {
namespace {

std::atomic<int> g_log_mode{kLogModeOn};

}  // namespace

void SetLogMode(LogMode mode) { g_log_mode.store(mode, std::memory_order_relaxed); }

bool IsKvtLoggingEnabled() { return g_log_mode.load(std::memory_order_relaxed) == kLogModeOn; }

}  // namespace quaro::access_point
