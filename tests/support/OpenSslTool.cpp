/*
 * Runs openssl through a shell command, with stdin taken from a temporary file and stderr sent to
 * another, so binary input needs no quoting and diagnostics stay apart from stdout. RunOpenSsl
 * builds on the captured form and keeps stdout only on exit code 0.
 */
#include "tests/support/OpenSslTool.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace xq::test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

OpenSslRun RunOpenSslCaptured(const std::vector<std::string>& args, const std::string& input) {
  OpenSslRun run;
  xqtest::TempDir dir;
  const std::string in_path = dir.file("stdin");
  const std::string err_path = dir.file("stderr");
  // If the input cannot be written, openssl is not started and exit_code stays -1.
  if (!WriteFile(in_path, input)) return run;
  std::string command = "openssl";
  for (const auto& arg : args) command += " " + xqtest::shellQuote(arg);
  command += " <" + xqtest::shellQuote(in_path) + " 2>" + xqtest::shellQuote(err_path);
  const xqtest::CommandResult result = xqtest::runCommand(command);
  run.exit_code = result.exitCode;
  run.out = result.output;
  run.err = ReadFile(err_path);
  return run;
}

std::optional<std::string> RunOpenSsl(const std::vector<std::string>& args, const std::string& input) {
  OpenSslRun run = RunOpenSslCaptured(args, input);
  if (run.exit_code != 0) return std::nullopt;
  return run.out;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so that the shift gives 0 to 15 for bytes above 127 too: 0xAF becomes "af".
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Expects hex digits of either case. The first digit of a pair waits in high, so "4f" gives 4 * 16
// + 15 = 79; a last digit without a partner adds no byte.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

}  // namespace xq::test
