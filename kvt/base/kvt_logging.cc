/*
 * Holds the process-wide kvt log switch and the gate that KVT_LOG tests before it builds a line,
 * and turns arbitrary bytes into text fit for one log line. One printable-byte test serves both
 * the whole-string check and the escaping, so the two cannot disagree.
 */
#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

std::atomic<LogMode> gKvtLogMode{kKvtLogOn};

bool IsKvtLoggingEnabled() { return gKvtLogMode.load(std::memory_order_relaxed) == kKvtLogOn; }

void SetLogMode(LogMode mode) { gKvtLogMode.store(mode, std::memory_order_relaxed); }

bool ShouldWriteKvtLine(int severity) {
  return IsKvtLoggingEnabled() && logging::IsQuaroLoggingEnabled(severity);
}

}  // namespace quaro::kvt

namespace quaro::kvt {

namespace {
bool IsPrintableAsciiByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7E;
}
}  // namespace

bool IsPrintableAscii(std::string_view bytes) {
  for (const char c : bytes) {
    if (!IsPrintableAsciiByte(c)) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const LogText& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text.text) {
    if (IsPrintableAsciiByte(c)) {
      os.put(c);
    } else {
      // A plain char may be signed, and 0x80 or above would then give a negative index into kHex.
      // A line feed (0x0A) comes out as \x0a.
      const auto byte = static_cast<unsigned char>(c);
      const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
      os.write(escaped, sizeof(escaped));
    }
  }
  return os;
}

}  // namespace quaro::kvt
