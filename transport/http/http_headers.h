// Writing of header lines shared by the HTTP request and response records.
#pragma once

#include <map>
#include <string>

namespace quaro::http {

// Appends "name: value\r\n" for every header in name order. A header whose name is empty or
// holds ":", CR or LF, or whose value holds CR or LF, is left out: it would let a value smuggle
// extra header lines or a body into the message.
void AppendHeaderLines(const std::map<std::string, std::string>& headers, std::string* out);

}  // namespace quaro::http
