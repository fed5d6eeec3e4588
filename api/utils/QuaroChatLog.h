#pragma once
// The public API's entry to the SDK log: the application and the API client write their lines
// through it.
#include <string>

namespace quaro {

class QuaroChatLog {
 public:
  QuaroChatLog() = delete;

  // Writes a non-empty |text| as one line of the SDK log; an empty text writes nothing.
  static void log(const std::string& text);
  // Writes a non-empty |text| as one debug line of the SDK log, which drops it while its level
  // leaves debug lines out; an empty text writes nothing.
  static void debugLog(const std::string& text);
};

}  // namespace quaro
