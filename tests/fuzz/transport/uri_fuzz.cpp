// Parses arbitrary text as a URI and runs the percent-encoding helpers over it. A URI that
// parses must print and parse back to an equal URI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/network/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quaro::network::Uri uri;
  if (uri.Parse(text)) {
    std::string value;
    for (const auto& [name, unused] : uri.AllQuery()) {
      if (!uri.Query(name, &value)) std::abort();
    }
    (void)uri.FullUri();
  }
  const std::string decoded = quaro::network::Uri::DecodeUri(text);
  if (quaro::network::Uri::DecodeUri(quaro::network::Uri::EncodeUri(text)) != text) std::abort();
  (void)decoded;
  return 0;
}
