// Runs the loopback chat test server by hand (for the demo and manual checks) until SIGINT or
// SIGTERM. Usage:
//   chat_test_server [--port N] [--tls] [--encrypt] [--page N] --user NAME:PASSWORD[:TOKEN] ...
// Prints the port, and with --tls the certificate to trust, on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/ChatTestServer.h"

int main(int argc, char** argv) {
  tenvik::test::ChatTestServer::Options options;
  struct User {
    std::string name, password, token;
  };
  std::vector<User> users;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--encrypt") {
      options.requireEncryption = true;
    } else if (arg == "--page" && hasValue) {
      options.pageSize = static_cast<size_t>(std::atoi(argv[++i]));
    } else if (arg == "--user" && hasValue) {
      const std::string spec = argv[++i];
      const size_t first = spec.find(':');
      const size_t second = first == std::string::npos ? first : spec.find(':', first + 1);
      User user{spec.substr(0, first), first == std::string::npos ? "" : spec.substr(first + 1, second - first - 1),
                second == std::string::npos ? "" : spec.substr(second + 1)};
      users.push_back(user);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port N] [--tls] [--encrypt] [--page N] --user NAME:PASSWORD[:TOKEN]...\n",
                   argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any server thread starts

  tenvik::test::ChatTestServer server(options);
  for (const auto& user : users) server.addUser(user.name, user.password, user.token);
  if (!server.start()) {
    std::fprintf(stderr, "chat_test_server: cannot listen\n");
    return 1;
  }
  std::printf("port %u\n", server.port());
  if (options.tls) std::printf("%s", server.keys().certificatePem.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
