// The chat service on loopback for examples and newcomers: one process running the chat test
// server and the REST endpoints a login needs (token, encryption information, token expiry,
// devices) and the file store of attachments on ephemeral ports of 127.0.0.1, until SIGINT or
// SIGTERM. Usage:
//   loopback_chat_service [--appkey ORG#APP] [--translation CODE:TEXT ...] --user NAME:PASSWORD ...
// The file store answers under the application key's path (default "demo#app", the examples').
// Each --translation offers the language CODE, into which every text translates as TEXT.
// Prints, one per line, what a client sets as its private servers:
//   chat 127.0.0.1 PORT
//   rest http://127.0.0.1:PORT
//   ready
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/LoopbackChatService.h"

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> users;
  std::string appkey = "demo#app";
  std::vector<std::pair<std::string, std::string>> translations;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--user" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t colon = spec.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size()) {
        std::fprintf(stderr, "loopback_chat_service: --user takes NAME:PASSWORD, not %s\n", spec.c_str());
        return 2;
      }
      users.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else if (arg == "--appkey" && i + 1 < argc) {
      appkey = argv[++i];
    } else if (arg == "--translation" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t colon = spec.find(':');
      if (colon == std::string::npos || colon == 0) {
        std::fprintf(stderr, "loopback_chat_service: --translation takes CODE:TEXT, not %s\n", spec.c_str());
        return 2;
      }
      translations.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else {
      std::fprintf(stderr, "usage: %s [--appkey ORG#APP] [--translation CODE:TEXT ...] --user NAME:PASSWORD ...\n",
                   argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any server thread starts

  tenvik::test::LoopbackChatService service(appkey);
  for (const auto& [name, password] : users) service.addUser(name, password);
  for (const auto& [code, text] : translations) {
    service.chatRest().addSupportedLanguage(code, code, code);
    service.chatRest().setTranslation(code, text);
  }
  if (!service.start()) {
    std::fprintf(stderr, "loopback_chat_service: the chat server cannot listen\n");
    return 1;
  }
  std::printf("chat 127.0.0.1 %u\n", service.chatPort());
  std::printf("rest %s\n", service.restUrl().c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
