// The HTTP request methods the transport library's HTTP toolkit knows, and their names.
#pragma once

#include <cstdint>

namespace quaro::http {

enum class HttpMethod : uint8_t {
  kDelete = 0,
  kGet = 1,
  kHead = 2,
  kPost = 3,
  kPut = 4,
  kConnect = 5,
  kOptions = 6,
  kTrace = 7,
  kPatch = 8,
  kPurge = 9,
  // A method outside the ten above.
  kInvalid = 255,
};

// The upper-case name of |method| ("DELETE" ... "PURGE"); "invalid" for any other value.
const char* method_name(HttpMethod method);

}  // namespace quaro::http
