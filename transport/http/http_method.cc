/*
 * Turns a method value into its name by using the enum's number as a table index, so kNames must
 * keep the enum's order.
 */
#include "transport/http/http_method.h"

namespace quaro::http {

const char* method_name(HttpMethod method) {
  static constexpr const char* kNames[] = {"DELETE",  "GET",     "HEAD",  "POST",  "PUT",
                                           "CONNECT", "OPTIONS", "TRACE", "PATCH", "PURGE"};
  const auto index = static_cast<uint8_t>(method);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "invalid";
}

}  // namespace quaro::http
