// A running `openssl` program (s_server, s_client) that a TLS test talks to over loopback: its
// stdin is a pipe the test writes, its stdout a pipe the test reads with time-outs. The process
// is ended and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace xq::test {

class OpenSslProcess {
 public:
  // Starts `openssl` with |args|; stderr goes to stdout so diagnostics reach the test.
  explicit OpenSslProcess(const std::vector<std::string>& args);
  ~OpenSslProcess();
  OpenSslProcess(const OpenSslProcess&) = delete;
  OpenSslProcess& operator=(const OpenSslProcess&) = delete;

  // Reads stdout until a line containing |needle| arrives, returning that line; nothing on
  // end of output or after |timeout|.
  std::optional<std::string> WaitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  // Reads stdout until it holds |needle| somewhere (output read so far is kept); false on time-out or end.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  // Everything read from stdout so far.
  const std::string& output() const { return output_; }
  // Writes |text| to the program's stdin.
  bool Write(const std::string& text);
  // Closes the program's stdin (end of input).
  void CloseInput();
  // Stops the program and lets it go on again: while it is stopped the kernel still takes
  // connections to its listening socket, but nothing answers on them.
  void Pause();
  void Resume();
  // Waits up to |timeout| for the program to end; its exit code, or nothing.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  // Reads what is available within |timeout|; false at end of output or on time-out.
  bool ReadSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string output_;
};

// The port in an s_server "ACCEPT host:port" line; 0 when there is none.
int AcceptedPort(const std::string& line);

}  // namespace xq::test
