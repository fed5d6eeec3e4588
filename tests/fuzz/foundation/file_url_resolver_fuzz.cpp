// A file URL chosen by a peer, resolved onto the file host: no input may crash the resolution,
// and an accepted URL always leads to the file host's scheme, host and port and starts with
// its base.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XQFileUrlResolver.h"
#include "foundation/XQUrlOrigin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kBase = "https://files.example:8443";
  static const tenvik::XQUrlOrigin kHost = tenvik::XQUrlOrigin::of(kBase);
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::string resolved;
  std::string reason;
  if (tenvik::XQFileUrlResolver::resolve(url, kBase, resolved, reason)) {
    if (tenvik::XQUrlOrigin::of(resolved) != kHost || resolved.compare(0, kBase.size() + 1, kBase + "/") != 0) {
      std::abort();
    }
  } else if (reason.empty()) {
    std::abort();
  }
  return 0;
}
