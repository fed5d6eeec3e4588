#pragma once
// A second (or third) process a test starts to act as another user: usually the test program
// itself again, running one peer test selected by a filter, with settings in its environment.
// Its standard output and error come back through a pipe the test reads with time-outs; the
// process is ended and reaped on destruction.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xqtest {

class TestPeerProcess {
 public:
  // Starts |program| with |args| and the current environment plus |environment|, in the folder
  // |workingDirectory| (this process's own when empty).
  TestPeerProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment, const std::string& workingDirectory = "");
  ~TestPeerProcess();
  TestPeerProcess(const TestPeerProcess&) = delete;
  TestPeerProcess& operator=(const TestPeerProcess&) = delete;

  // The path of the running test program.
  static std::string selfPath();

  // Reads until a line containing |needle| arrives and returns it; none on end of output or
  // after |timeout|.
  std::optional<std::string> waitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  // Everything read so far.
  const std::string& output() const { return mOutput; }
  // Waits up to |timeout| for the process to end; its exit code, or none.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Ends the process at once with SIGKILL (no handler, no exit code of its own) and reaps it.
  void kill();

 private:
  bool readSome(std::chrono::milliseconds timeout);

  pid_t mPid = -1;
  int mOut = -1;
  std::string mOutput;
  std::optional<int> mExit;
};

}  // namespace xqtest
