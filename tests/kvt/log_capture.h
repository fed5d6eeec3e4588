// Captures the lines the library log receives while a test runs, for kvt tests that check what
// is logged.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "transport/logging/empty_log.h"

namespace quaro::kvt::test {

class LogCapture {
 public:
  LogCapture() { logging::SetLogDelegate(&Capture, this); }
  ~LogCapture() { logging::SetLogDelegate(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured (severity, text) pairs in order.
  const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }

 private:
  static void Capture(int severity, const char* format, va_list args, void* user) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    static_cast<LogCapture*>(user)->lines_.emplace_back(severity, text);
  }

  std::vector<std::pair<int, std::string>> lines_;
};

// Whether a line |log| captured contains |text|.
inline bool Logged(const LogCapture& log, const std::string& text) {
  for (const auto& [severity, line] : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quaro::kvt::test
