#pragma once
// Small system helpers of the core: a clock-seeded random draw for non-secret choices, call
// identifiers, host-name resolution, an IPv4 test, zip archives and the processor-architecture
// code of crash records.
#include <atomic>
#include <string>
#include <vector>

namespace tenvik {

// Process-wide counter of getCallUUID; starts at 0 and is never reset.
extern std::atomic<int> mUUIDIndex;

class XQUtil {
 public:
  XQUtil() = delete;

  // A number in 0..n-1 from the C library generator, seeded again from the microsecond clock on
  // every call. Not for secrets (keys, IVs, tokens take XQEncryptUtils' CSPRNG). 0 when |n| <= 0.
  static int getRandom(int n);
  // "<now in ms>-<counter>": the counter's value before the call, which then grows by one.
  static std::string getCallUUID();
  // Numeric addresses (IPv4 dotted, IPv6 standard text) of |host| from getaddrinfo, in the
  // resolver's order; empty, with an error line in the SDK log, when resolution fails.
  static std::vector<std::string> parseDns(const std::string& host);
  // Whether the whole |text| is a dotted IPv4 address (four numbers 0..255 of one to three digits).
  static bool isIP(const std::string& text);
  // Writes a new zip archive at |zipPath| (replacing any file there) holding each of |files| under
  // its name after the last "/" or "\"; false, with an error line, when an archive or a file
  // cannot be read or written. An empty list writes an empty archive.
  static bool createZip(const std::string& zipPath, const std::vector<std::string>& files);
  // The processor-architecture code of this build.
  static int getCPUArch();
};

}  // namespace tenvik
