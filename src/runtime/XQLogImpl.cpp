/*
 * Turns printf-style log calls into single lines of the SDK log, formatted in a stack buffer.
 */
#include "src/runtime/XQLogImpl.h"

#include <cstdio>

#include "foundation/XQLog.h"

namespace tenvik {

void ApLogDelegate(int severity, const char* format, va_list args, void*) {
  XQLog* log = XQLog::getInstance(0);
  // The comparison is strict: with the SDK log at level 2, severity 2 is dropped and 3 passes.
  if (log->getLogLevel() >= severity || format == nullptr) return;
  char line[512] = {};
  vsnprintf(line, sizeof(line), format, args);
  log->getLogStream() << line;
}

void XQLogImpl::SetEnable(bool enable) { mEnabled.store(enable); }

void XQLogImpl::Write(quaro::transport::LogLevel level, const char* format, ...) {
  if (!mEnabled.load() || level > 3) return;
  va_list args;
  va_start(args, format);
  ApLogDelegate(level, format, args, nullptr);
  va_end(args);
}

}  // namespace tenvik
