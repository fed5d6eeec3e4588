#pragma once
// Captures the transport library's process-wide log lines (quaro::logging) while it lives, from
// any thread (the event loop included), and lets the test wait for a line. Only one capture may
// be alive at a time: it owns the library's single log sink.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/logging/empty_log.h"

namespace xq::test {

class QuaroLogCapture {
 public:
  QuaroLogCapture() { quaro::logging::SetLogDelegate(&Capture, this); }
  ~QuaroLogCapture() { quaro::logging::SetLogDelegate(nullptr, nullptr); }
  QuaroLogCapture(const QuaroLogCapture&) = delete;
  QuaroLogCapture& operator=(const QuaroLogCapture&) = delete;

  // The (severity, text) pairs captured so far, in order.
  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // How many captured lines contain |text|.
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t count = 0;
    for (const auto& line : lines_) count += line.second.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // True when a line of |severity| contains |text|.
  bool Contains(int severity, const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : lines_) {
      if (line.first == severity && line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits up to |timeout| until some line contains |text|.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> guard(lock_);
    return written_.wait_for(guard, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.second.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  static void Capture(int severity, const char* format, va_list args, void* user) {
    char text[2048];
    std::vsnprintf(text, sizeof(text), format, args);
    auto* self = static_cast<QuaroLogCapture*>(user);
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->lines_.emplace_back(severity, text);
    }
    self->written_.notify_all();
  }

  mutable std::mutex lock_;
  mutable std::condition_variable written_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace xq::test
