// Runs the `openssl` command line in tests: the reference implementation that the crypto, TLS and
// trust tests compare against. Also small file and hex helpers for those tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace xq::test {

// Runs `openssl` with |args| (each quoted as one argument), feeding |input| on stdin;
// returns its stdout, or nothing when it could not run or exited non-zero.
std::optional<std::string> RunOpenSsl(const std::vector<std::string>& args, const std::string& input = {});

// What a finished `openssl` run left behind.
struct OpenSslRun {
  int exit_code = -1;  // -1 when it could not run
  std::string out;
  std::string err;
};
// Runs `openssl` like RunOpenSsl and returns its exit code, stdout and stderr whatever the outcome.
OpenSslRun RunOpenSslCaptured(const std::vector<std::string>& args, const std::string& input = {});

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes |content| to |path|; false on failure.
bool WriteFile(const std::string& path, const std::string& content);

// Lower-case hex of |bytes|, and bytes of |hex| (whitespace ignored).
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace xq::test
