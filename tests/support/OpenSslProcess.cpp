/*
 * Forks openssl with pipes on its standard streams and gathers what it prints in one growing
 * string. There is no reader thread: output is collected only while one of the waiting calls runs,
 * each calling ReadSome with the time left to a fixed deadline. Once ReadSome meets the end of
 * output it closes the pipe, and later searches see just the text already gathered.
 */
#include "tests/support/OpenSslProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace xq::test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as no limit.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

OpenSslProcess::OpenSslProcess(const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies stay open.
  // Otherwise the child would hold the write end of its own stdin and never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    std::vector<std::string> copies = args;
    copies.insert(copies.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp("openssl", argv.data());
    // Reached only when exec fails; _exit skips the exit handlers and stream buffers inherited
    // from the test.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading would never report end of output.
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  signal(SIGPIPE, SIG_IGN);  // a program that ended must not kill the test through its stdin
}

OpenSslProcess::~OpenSslProcess() {
  CloseInput();
  if (pid_ > 0) {
    // A result of 0 means the program still runs.
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);  // a paused program ends only once it runs again
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void OpenSslProcess::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void OpenSslProcess::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

bool OpenSslProcess::ReadSome(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return false;
  pollfd pfd{stdout_fd_, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(stdout_fd_, buffer, sizeof(buffer));
  if (n <= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> OpenSslProcess::WaitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each call searches from the start of the gathered output, so a line found earlier can be
  // returned again. With "abc\nde" the search moves to offset 4 and waits for the rest of "de".
  size_t start = 0;
  for (;;) {
    size_t end;
    while ((end = output_.find('\n', start)) != std::string::npos) {
      std::string line = output_.substr(start, end - start);
      start = end + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    if (!ReadSome(std::chrono::milliseconds(RemainingMs(deadline)))) return std::nullopt;
  }
}

bool OpenSslProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    if (!ReadSome(std::chrono::milliseconds(RemainingMs(deadline)))) return false;
  }
  return true;
}

bool OpenSslProcess::Write(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the rest is offered again.
    const ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void OpenSslProcess::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> OpenSslProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Forgetting the reaped pid keeps the destructor, Pause and Resume from signalling a process
      // that later gets the same number.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (RemainingMs(deadline) == 0) return std::nullopt;
    // Drain output meanwhile so the program never blocks on a full pipe; once it is closed, tick.
    if (stdout_fd_ >= 0) {
      // Slices of at most 50 ms let the exit be noticed soon even if no output comes.
      ReadSome(std::chrono::milliseconds(std::min(RemainingMs(deadline), 50)));
    } else {
      poll(nullptr, 0, std::min(RemainingMs(deadline), 10));
    }
  }
}

int AcceptedPort(const std::string& line) {
  const size_t colon = line.rfind(':');
  if (line.find("ACCEPT") == std::string::npos || colon == std::string::npos) return 0;
  return std::atoi(line.c_str() + colon + 1);
}

}  // namespace xq::test
