// The error numbers of the access point: the error part of an answer's result code. 0 is success
// and 1 to 13 are the errors the access point defines; other values can arrive and count as an
// unknown error wherever they are mapped.
#pragma once

#include <cstdint>

namespace quaro::access_point::protocol {

enum AccessPointError : int32_t {
  kAccessPointSuccess = 0,
  kAccessPointLastError = 13,
};

}  // namespace quaro::access_point::protocol
