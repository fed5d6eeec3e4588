// The transport library's logging shim: every log line of the library and the kvt engine leaves
// through one process-wide sink that the host installs. Without a sink nothing is written; the
// library keeps no logger of its own and does no filtering (that is the sink's business).
#pragma once

#include <cstdarg>

namespace quaro::logging {

using Severity = int;
inline constexpr Severity kVerbose = 0;
inline constexpr Severity kInfo = 1;
inline constexpr Severity kWarning = 2;
inline constexpr Severity kError = 3;
// A fatal line is only written; it stops nothing.
inline constexpr Severity kFatal = 4;

using Level = Severity;

// The sink: receives the severity, the printf format, its arguments and the user pointer given
// with it to SetLogDelegate.
using LogDelegate = void (*)(Severity severity, const char* format, va_list args, void* user);

// Accepts |level| and ignores it: filtering belongs to the sink.
void SetLogLevel(Level level);

// Returns true for every |severity|; each log statement of the library is guarded by it.
bool IsQuaroLoggingEnabled(Severity severity);

// Replaces the process-wide sink with |delegate| (null: drop every line) and its |user| pointer.
// Meant to be called before the transports start; later calls race with running log lines.
void SetLogDelegate(LogDelegate delegate, void* user);

// Hands |format| (a null one too: the sink judges it) and its arguments at |severity| to the sink;
// does nothing without a sink.
void Log(Severity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quaro::logging
