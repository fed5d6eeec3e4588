// The chat service on loopback for examples, newcomers and hosts trying the installed package: one
// process running the chat test server, the REST endpoints a login needs (user registration,
// token, encryption information, token expiry, devices), those of conversations, groups, rooms and
// threads, and the file store of attachments, on ephemeral ports of 127.0.0.1, until SIGINT or
// SIGTERM. `loopback_chat_service --help` prints its arguments, what it prints and the options a
// host sets to reach it.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/LoopbackChatService.h"

namespace {

// Turns the command line into users, translations and an application key, then runs one
// LoopbackChatService until a signal arrives. Arguments are collected first because the service
// takes the key in its constructor and is filled before it starts. The order after that matters:
// block the signals, build and fill the service, start it, print its addresses, wait, stop. The
// exit status is 0 after a normal run or help, 1 when the service cannot start and 2 for bad
// arguments.
constexpr const char* kDefaultAppkey = "demo#app";

void printUsage(std::FILE* to, const char* program) {
  std::fprintf(to, "usage: %s [--appkey ORG#APP] [--user NAME:PASSWORD ...] [--translation CODE:TEXT ...]\n",
               program);
}

// The text is a printf format whose two %s both take the key, so a literal percent sign added to
// it must be doubled.
void printHelp(const char* program, const std::string& appkey) {
  printUsage(stdout, program);
  std::printf(R"(
The chat service on loopback ports of 127.0.0.1 for trying a host program: chat server, REST
endpoints (registration, login, conversations, history, groups, rooms, threads, reactions,
translation) and the file store of attachments. Every logged-in device of a user gets its own
copy of the user's messages. Nothing is kept after it stops.

  --appkey ORG#APP       the application key it serves (default %s); the host's must match
  --user NAME:PASSWORD   a user who can log in at once (repeatable); a host may also register
                         users itself with QuaroChatClient::registerWithUsername
  --translation CODE:TEXT  offers the language CODE, into which every text translates as TEXT
  --help                 prints this text

Once it listens it prints, one per line:
  chat 127.0.0.1 CHAT_PORT
  rest http://127.0.0.1:REST_PORT
  ready
and runs until SIGINT or SIGTERM.

A host reaches it with these options:
  QuaroChatOptions::optionsWithAppkey("%s")
      .setEnableDnsConfig(false)            // no server list to fetch: the servers are given
      .setChatServer("127.0.0.1")
      .setChatPort(CHAT_PORT)
      .setRestServer("http://127.0.0.1:REST_PORT")
      .setUsingHttpsOnly(false)             // the service speaks plain HTTP
)",
              appkey.c_str(), appkey.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> users;
  std::string appkey = kDefaultAppkey;
  std::vector<std::pair<std::string, std::string>> translations;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--user" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t colon = spec.find(':');
      // The split is at the first colon, so ann:p:q gives the name ann and the password p:q. An
      // empty name or password is refused.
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
      // Unlike a password, the text may be empty: "fr:" is accepted and gives the code fr an empty
      // translation.
      if (colon == std::string::npos || colon == 0) {
        std::fprintf(stderr, "loopback_chat_service: --translation takes CODE:TEXT, not %s\n", spec.c_str());
        return 2;
      }
      translations.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else if (arg == "--help" || arg == "-h") {
      // Arguments are handled left to right, so the help shows a given key only if --appkey came
      // before --help; otherwise it shows demo#app.
      printHelp(argv[0], appkey);
      return 0;
    } else {
      // An option given last without its value also ends here, because the branches above require
      // a following argument.
      printUsage(stderr, argv[0]);
      std::fprintf(stderr, "(--help says more)\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit this mask. A thread without it could take the signal by its default action,
  // ending the process before sigwait returns and stop runs.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any server thread starts

  tenvik::test::LoopbackChatService service(appkey);
  for (const auto& [name, password] : users) service.addUser(name, password);
  for (const auto& [code, text] : translations) {
    // The command line gives only the code, so it fills all three arguments.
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
  // Output to a pipe is normally buffered, so without the flush a parent process could wait
  // forever for the ready line.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
