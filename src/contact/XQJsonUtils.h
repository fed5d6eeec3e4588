#pragma once
// Small readers of the contact service's JSON replies: the error exception and whether a member is there.
#include <string>

namespace tenvik {

class XQJsonUtils {
 public:
  // The string member "exception" of the JSON object |response|; empty when it does not parse,
  // is not an object or has no such string.
  static std::string getErrorException(const std::string& response);

  // Whether |response| parses as a JSON object with a member named |key|.
  static bool hasMember(const std::string& response, const char* key);
};

}  // namespace tenvik
