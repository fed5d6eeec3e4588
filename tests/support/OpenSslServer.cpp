/*
 * The constructor starts the server and blocks until its output names the port, the output ends or
 * ten seconds pass; in the last two cases port_ stays 0. Both parent pipe ends stay open until the
 * destructor has ended and reaped the process, so the server meets neither end of input nor a
 * broken output pipe.
 */
#include "tests/support/OpenSslServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace xq::test {

OpenSslServer::OpenSslServer(const std::vector<std::string>& args) {
  int pipe_fds[2];
  int input_fds[2];
  if (pipe(pipe_fds) != 0) return;
  if (pipe(input_fds) != 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  std::vector<std::string> argv_strings = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_strings, which must not change before exec.
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    // stdin stays open and silent: the server sends nothing of its own.
    dup2(input_fds[0], STDIN_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(input_fds[0]);
    close(input_fds[1]);
    execvp("openssl", argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  close(input_fds[0]);
  output_ = pipe_fds[0];
  input_ = input_fds[1];
  if (pid_ < 0) return;
  // Reads until "ACCEPT 127.0.0.1:<port>" appears (10 s at most).
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{output_, POLLIN, 0};
    // Short waits let the loop check its deadline again.
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(output_, buffer, sizeof(buffer));
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
    const size_t at = seen.find("ACCEPT 127.0.0.1:");
    if (at == std::string::npos) continue;
    const size_t end = seen.find('\n', at);
    // Waits for the line break, since a read may end inside the number: "43" then "21\n" must give
    // 4321, not 43.
    if (end == std::string::npos) continue;
    port_ = static_cast<uint16_t>(std::atoi(seen.c_str() + at + 17));
    break;
  }
}

OpenSslServer::~OpenSslServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) close(output_);
  if (input_ >= 0) close(input_);
}

}  // namespace xq::test
