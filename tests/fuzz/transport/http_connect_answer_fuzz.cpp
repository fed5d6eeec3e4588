// Feeds arbitrary bytes, cut into chunks at positions the input chooses, as an HTTP proxy's
// answer to CONNECT: the reader must never claim more bytes than a chunk had, must open the
// tunnel only on a complete 200 answer, and must stay finished once it judged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/proxy/http_connect_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quaro::transport::HttpConnectAnswer;
  if (size == 0) return 0;
  const size_t cut = data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  HttpConnectAnswer answer;
  std::string seen;
  size_t offset = 0;
  while (offset < length && !answer.finished()) {
    const size_t chunk = std::min(length - offset, cut + 1);
    size_t answer_bytes = 0;
    const HttpConnectAnswer::Result result = answer.Feed(bytes + offset, chunk, &answer_bytes);
    if (answer_bytes > chunk) std::abort();
    seen.append(bytes + offset, answer_bytes);
    if (result == HttpConnectAnswer::Result::kTunnelOpen) {
      if (answer.status() != 200) std::abort();
      if (seen.size() < 4 || seen.compare(seen.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
    }
    if ((result == HttpConnectAnswer::Result::kIncomplete) == answer.finished()) std::abort();
    offset += chunk;
  }
  return 0;
}
