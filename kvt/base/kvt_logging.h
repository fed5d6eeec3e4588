// The kvt engine's log switch and its log-line macros. Every kvt component logs through
// KVT_LOG so that a line is built only when kvt logging is on and its severity is enabled.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "transport/logging/safe_logger.h"

namespace quaro::kvt {

// The process-wide kvt log mode: 1 means on, any other value (0 in practice) means off.
enum LogMode : int32_t { kKvtLogOff = 0, kKvtLogOn = 1 };

// Read without a lock by every thread that logs; set once at configuration time.
extern std::atomic<LogMode> gKvtLogMode;

// Returns true exactly when the kvt log mode is 1.
bool IsKvtLoggingEnabled();
// Stores |mode| as the process-wide kvt log mode.
void SetLogMode(LogMode mode);

// Returns whether a kvt line of |severity| (0 verbose .. 4 fatal) is to be built: kvt logging is
// on and the library log takes that severity.
bool ShouldWriteKvtLine(int severity);

namespace internal {
// The round of the rate-limited log places: a place's uses count within the current round only.
inline std::atomic<uint32_t>& LimitedLogRound() {
  static std::atomic<uint32_t> round{0};
  return round;
}

// Counts one use of a rate-limited log place (its round in the high half, its uses in the low
// half); true while the place has written fewer than ten in the current round.
inline bool TakeLimitedLogSlot(std::atomic<uint64_t>& place) {
  const uint64_t round = LimitedLogRound().load(std::memory_order_relaxed);
  uint64_t seen = place.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t uses = (seen >> 32) == round ? (seen & 0xffffffffu) : 0;
    if (uses >= 10) return false;
    if (place.compare_exchange_weak(seen, (round << 32) | (uses + 1), std::memory_order_relaxed)) return true;
  }
}
}  // namespace internal

// Starts every rate-limited log place afresh, as in a new process (for tests that count lines).
inline void ResetLimitedLogLines() { internal::LimitedLogRound().fetch_add(1, std::memory_order_relaxed); }

// ---- Bytes a peer chose, in log lines --------------------------------------------------------
// The kvt lines go to the SDK log, which the host may upload: a byte a peer sent must not end a
// line (and begin a forged one) or reach a terminal as a control sequence.

// Whether every byte of |bytes| is printable ASCII (0x20 to 0x7E).
bool IsPrintableAscii(std::string_view bytes);

// A text to write into a log line as `os << LogText(text)`: printable ASCII as it is, every other
// byte (a line end, ESC, 0x80 and above) as "\xNN" in lower-case hex. For every text a peer
// sends that a line shows (close and abandon details, certificates).
struct LogText {
  explicit LogText(std::string_view bytes) : text(bytes) {}
  std::string_view text;
};
std::ostream& operator<<(std::ostream& os, const LogText& text);

}  // namespace quaro::kvt

// A kvt log line: "[KVT]" followed by whatever is streamed into it.
#define KVT_LOG(severity)                                   \
  if (!::quaro::kvt::ShouldWriteKvtLine(severity)) {        \
  } else                                                    \
    ::quaro::logging::SafeLogger(__FILE__, __LINE__, (severity)).stream() << "[KVT]"

// A kvt log line written at most ten times per place per process (repetitive data-path warnings).
#define KVT_LOG_LIMITED(severity)                                                            \
  if (static std::atomic<uint64_t> kvt_log_place_uses{0};                                    \
      !::quaro::kvt::ShouldWriteKvtLine(severity) ||                                         \
      !::quaro::kvt::internal::TakeLimitedLogSlot(kvt_log_place_uses)) {                     \
  } else                                                                                     \
    ::quaro::logging::SafeLogger(__FILE__, __LINE__, (severity)).stream() << "[KVT]"

// Reports a violated precondition without stopping: "Check failed: " and the condition.
#define KVT_CHECK_REPORT(condition) \
  do {                              \
    QUARO_CHECK(condition);         \
  } while (0)
