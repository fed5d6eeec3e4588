/*
 * Starts a child program with fork and execve, joins its output and error in one pipe, and lets a
 * test wait for a line or for the exit. Both waits pull the pipe through readSome() into one
 * growing buffer, so text read while waiting for the exit can still be found as a line later. Once
 * wait() or kill() has reaped the child, mExit is set, which stops further waits and signals on
 * that pid.
 */
#include "tests/support/TestPeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace xqtest {
namespace {

using PeerClock = std::chrono::steady_clock;

int peerMillisLeft(PeerClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PeerClock::now()).count();
  // Never negative, because poll() takes a negative time-out as "wait forever".
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string TestPeerProcess::selfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  // readlink() adds no terminator, so the string is built from the returned length.
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TestPeerProcess::TestPeerProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& environment,
                                 const std::string& workingDirectory) {
  // Everything the child needs is prepared before fork: between fork and exec it only calls
  // async-signal-safe functions.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argStore, so they are taken only once it has stopped
  // growing. The same holds for envp below.
  for (auto& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line(*entry);
    // Inherited variables that the caller overrides are left out, so each overridden key appears
    // once.
    if (environment.count(line.substr(0, line.find('='))) == 0) envStore.push_back(line);
  }
  for (const auto& [key, value] : environment) envStore.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStore) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  // Both ends close on exec, but the dup2 copies made in the child do not carry the flag and
  // survive.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  mPid = fork();
  if (mPid < 0) throw std::runtime_error("fork");
  if (mPid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // _exit skips the parent's exit handlers and buffered output, which fork duplicated. Code 126
    // reports a bad folder, 127 a failed exec.
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While this end stayed open here, the pipe would never report end of output.
  close(out[1]);
  mOut = out[0];
}

void TestPeerProcess::kill() {
  if (mPid <= 0 || mExit) return;
  ::kill(mPid, SIGKILL);
  int status = 0;
  waitpid(mPid, &status, 0);
  mExit = -1;
}

TestPeerProcess::~TestPeerProcess() {
  if (mPid > 0 && !mExit) {
    if (waitpid(mPid, nullptr, WNOHANG) == 0) {
      ::kill(mPid, SIGTERM);
      waitpid(mPid, nullptr, 0);
    }
  }
  if (mOut >= 0) close(mOut);
}

// False means time-out or end of output; callers tell them apart by mOut, which becomes -1 at the
// end.
bool TestPeerProcess::readSome(std::chrono::milliseconds timeout) {
  if (mOut < 0) return false;
  pollfd pfd{mOut, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(mOut, buffer, sizeof(buffer));
  if (n <= 0) {
    close(mOut);
    mOut = -1;
    return false;
  }
  mOutput.append(buffer, static_cast<size_t>(n));
  return true;
}

// Scans the whole buffer from its start each time, so a line returned earlier matches again.
std::optional<std::string> TestPeerProcess::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = PeerClock::now() + timeout;
  for (;;) {
    // Whole lines only.
    size_t start = 0;
    size_t end;
    while ((end = mOutput.find('\n', start)) != std::string::npos) {
      const std::string line = mOutput.substr(start, end - start);
      start = end + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    if (!readSome(std::chrono::milliseconds(peerMillisLeft(deadline)))) {
      if (mOut < 0 || PeerClock::now() >= deadline) return std::nullopt;
    }
  }
}

std::optional<int> TestPeerProcess::wait(std::chrono::milliseconds timeout) {
  if (mExit) return mExit;
  const auto deadline = PeerClock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(mPid, &status, WNOHANG);
    if (done == mPid) {
      // A child ended by a signal has no exit code and is reported as -1, as kill() does.
      mExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Picks up what the child left in the pipe before it ended.
      while (readSome(std::chrono::milliseconds(0))) {
      }
      return mExit;
    }
    if (PeerClock::now() >= deadline) return std::nullopt;
    // Draining the pipe keeps a chatty child from blocking; after its end the exit is polled.
    if (!readSome(std::chrono::milliseconds(50)) && mOut < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace xqtest
