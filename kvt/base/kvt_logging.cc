#include "kvt/base/kvt_logging.h"

#include <iostream>

namespace quaro::kvt {

std::atomic<LogMode> gKvtLogMode{kKvtLogOn};

bool IsKvtLoggingEnabled() { return gKvtLogMode.load(std::memory_order_relaxed) == kKvtLogOn; }

void SetLogMode(LogMode mode) { gKvtLogMode.store(mode, std::memory_order_relaxed); }

namespace {
// Until the transport library's logging lands, warnings and worse go to standard error.
bool LibraryLogEnabled(int severity) { return severity >= 2; }
void WriteLibraryLine(const char* /*file*/, int /*line*/, int /*severity*/, const std::string& text) {
  std::clog << text << '\n';
}
}  // namespace

bool ShouldWriteKvtLine(int severity) { return IsKvtLoggingEnabled() && LibraryLogEnabled(severity); }

KvtLogLine::KvtLogLine(const char* file, int line, int severity)
    : file_(file), line_(line), severity_(severity) {}

KvtLogLine::~KvtLogLine() { WriteLibraryLine(file_, line_, severity_, stream_.str()); }

void ReportCheckFailure(const char* file, int line, const char* condition) {
  if (!LibraryLogEnabled(4)) return;
  WriteLibraryLine(file, line, 4, std::string("Check failed: ") + condition);
}

}  // namespace quaro::kvt
