// Builds one stream-style log line of the transport library and hands it to the sink of
// empty_log.h when it goes out of scope. Used through QUARO_LOG and QUARO_CHECK below.
#pragma once

#include <sstream>

#include "transport/logging/empty_log.h"

namespace quaro::logging {

class SafeLogger {
 public:
  // Starts a line at |severity|; |file| and |line| name the caller and are not written.
  SafeLogger(const char* file, int line, Severity severity);
  // Starts a line at |severity|.
  explicit SafeLogger(Severity severity);
  // Writes the collected text through Log(severity, "%s", text).
  ~SafeLogger();

  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  // The stream that collects the line's text.
  std::ostringstream& stream() { return stream_; }

  // Appends |value| to the line with its stream operator.
  template <typename T>
  SafeLogger& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  Severity severity_;
  std::ostringstream stream_;
};

}  // namespace quaro::logging

// QUARO_LOG(kInfo) << "text " << value; builds the line only when logging is enabled.
#define QUARO_LOG(severity)                                                        \
  if (!::quaro::logging::IsQuaroLoggingEnabled(::quaro::logging::severity)) {      \
  } else                                                                           \
    ::quaro::logging::SafeLogger(__FILE__, __LINE__, ::quaro::logging::severity).stream()

// Logs "Check failed: <condition>" at fatal severity when |condition| is false; stops nothing.
#define QUARO_CHECK(condition)                                                     \
  if ((condition) || !::quaro::logging::IsQuaroLoggingEnabled(::quaro::logging::kFatal)) { \
  } else                                                                           \
    ::quaro::logging::SafeLogger(__FILE__, __LINE__, ::quaro::logging::kFatal).stream() \
        << "Check failed: " #condition
