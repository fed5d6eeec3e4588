#pragma once
// Small readers of the contact service's JSON error replies.
#include <string>

namespace tenvik {

class XQJsonUtils {
 public:
  // The string member "exception" of the JSON object |response|; empty when it does not parse,
  // is not an object or has no such string.
  static std::string getErrorException(const std::string& response);
};

}  // namespace tenvik
