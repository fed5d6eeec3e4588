// Writing of header lines shared by the HTTP request and response records, and of the request
// line's target.
#pragma once

#include <map>
#include <string>

namespace quaro::http {

// Appends "name: value\r\n" for every header in name order. A header whose name is empty or
// holds ":", CR or LF, or whose value holds CR or LF, is left out: it would let a value smuggle
// extra header lines or a body into the message.
void AppendHeaderLines(const std::map<std::string, std::string>& headers, std::string* out);

// Appends |part| of a request target (its path or its query) with every control byte, space and
// DEL written as "%" and two upper-case hex digits: raw, a line end would end the request line
// and start header lines of the url's choosing, and a space would split the line.
void AppendRequestTargetPart(const std::string& part, std::string* out);

}  // namespace quaro::http
