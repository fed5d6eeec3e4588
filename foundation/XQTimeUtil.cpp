/*
 * Reads the wall clock for time stamps and local time, and the monotonic clock for elapsed time,
 * so a change of the system clock shifts the former but not the latter. The current stamp in
 * milliseconds, as number or text, derives from microTimestamp.
 */
#include "foundation/XQTimeUtil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace tenvik {

int64_t XQTimeUtil::microTimestamp() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t XQTimeUtil::intTimestamp() { return microTimestamp() / 1000; }

int64_t XQTimeUtil::intTimestamp(const std::string& text) {
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

std::string XQTimeUtil::strTimestamp() { return strTimestamp(intTimestamp()); }

std::string XQTimeUtil::strTimestamp(int64_t value) { return std::to_string(value); }

std::string XQTimeUtil::localTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 is held as 124 and 2.
  std::snprintf(text, sizeof text, "%d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void XQTimeUtil::Sleep(int64_t seconds) {
  // Zero and negative values return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int64_t XQTimeUtil::millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tenvik
