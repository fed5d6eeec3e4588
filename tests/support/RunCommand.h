#pragma once
// Runs a shell command for tests that check our output with a real tool (openssl, unzip, gzip).
#include <string>

namespace xqtest {

struct CommandResult {
  int exitCode = -1;   // the command's exit status; -1 when it did not run or end normally
  std::string output;  // everything it wrote to standard output
};

// Runs |command| with /bin/sh and returns its exit status and standard output.
CommandResult runCommand(const std::string& command);

// Quotes |text| as one shell word.
std::string shellQuote(const std::string& text);

}  // namespace xqtest
