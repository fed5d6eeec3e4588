#include "transport/logging/empty_log.h"

#include <atomic>

namespace quaro::logging {
namespace {

// Atomic so that a sink installed on one thread is seen whole by the event-loop thread.
std::atomic<LogDelegate> g_delegate{nullptr};
std::atomic<void*> g_user{nullptr};

}  // namespace

void SetLogLevel(Level /*level*/) {}

bool IsQuaroLoggingEnabled(Severity /*severity*/) { return true; }

void SetLogDelegate(LogDelegate delegate, void* user) {
  g_user.store(user, std::memory_order_relaxed);
  g_delegate.store(delegate, std::memory_order_release);
}

void Log(Severity severity, const char* format, ...) {
  LogDelegate delegate = g_delegate.load(std::memory_order_acquire);
  if (delegate == nullptr) return;
  va_list args;
  va_start(args, format);
  delegate(severity, format, args, g_user.load(std::memory_order_relaxed));
  va_end(args);
}

}  // namespace quaro::logging
