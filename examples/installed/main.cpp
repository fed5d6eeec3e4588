// A host program of the chat library: starts it against private servers (the loopback service
// prints them), logs a user in and out. Usage: quarochat_host CHAT_PORT REST_URL USER PASSWORD WORK_DIR
#include <quarochat/QuaroChat.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s CHAT_PORT REST_URL USER PASSWORD WORK_DIR\n", argv[0]);
    return 2;
  }
  using namespace quarochat;
  QuaroChatClient client;
  const auto options = QuaroChatOptions::optionsWithAppkey("demo#app")
                           .setWorkPath(argv[5])
                           .setEnableDnsConfig(false)
                           .setChatServer("127.0.0.1")
                           .setChatPort(std::atoi(argv[1]))
                           .setRestServer(argv[2])
                           .setUsingHttpsOnly(false)  // the loopback service speaks plain HTTP
                           .setIsAutoLogin(false);
  if (auto error = client.initializeSDKWithOptions(options)) {
    std::fprintf(stderr, "start-up failed: %s\n", error->errorDescription().c_str());
    return 1;
  }
  const auto login = client.loginWithUsername(argv[3], argv[4]);
  if (!login) {
    std::fprintf(stderr, "login failed: %d %s\n", login.error().rawCode(), login.error().errorDescription().c_str());
    return 1;
  }
  std::printf("logged in as %s\n", login.value().c_str());
  if (auto error = client.logout(false)) return 1;
  std::printf("logged out\n");
  return 0;
}
