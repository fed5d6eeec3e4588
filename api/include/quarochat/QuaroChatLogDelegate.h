#pragma once
// Receives the lines of the SDK log as they are written, for a host that keeps or shows its own
// log. Registered with QuaroChatClient::addLogDelegate, held weakly. Secrets (passwords, tokens)
// never appear in a line.
#include <string>

namespace quarochat {

class QuaroChatLogDelegate {
 public:
  virtual ~QuaroChatLogDelegate() = default;
  // One line of the SDK log, |line|, time prefix included, without line end.
  virtual void logDidOutput(const std::string& line) { (void)line; }
};

}  // namespace quarochat
