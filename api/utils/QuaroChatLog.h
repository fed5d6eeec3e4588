#pragma once
// The public API's entry to the SDK log: the application, the API client and its secure key
// store write their lines through it.
#include <string>

namespace quaro {

class QuaroChatLog {
 public:
  QuaroChatLog() = delete;

  // Writes a non-empty |text| as one line of the SDK log; an empty text writes nothing.
  static void log(const std::string& text);
  // Writes a non-empty |text| as a debug line of the SDK log (dropped at levels 1 and 2); an
  // empty text writes nothing.
  static void debugLog(const std::string& text);
};

}  // namespace quaro
