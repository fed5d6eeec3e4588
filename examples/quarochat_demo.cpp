// The example of scripts/demo, written only against the public headers: one user's process.
// It starts the library in its own work folder against the loopback service. At the first start
// it logs the user in with a password, sends PEER a message and waits for PEER's, then ends
// still logged in; at a later start the library logs the saved user in by itself, and the
// example then logs out.
//   quarochat_demo CHAT_PORT REST_URL WORK_DIR USER PASSWORD PEER
#include <quarochat/QuaroChat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quarochat;

// The text of a text message, or what kind of message it is.
std::string textOf(const QuaroChatMessage& message) {
  auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message.body());
  return text ? text->text() : "(a message of another kind)";
}

// Prints the connection events of one user and lets main wait for the automatic login.
class DemoDelegate : public QuaroChatClientDelegate, public QuaroChatManagerDelegate {
 public:
  explicit DemoDelegate(std::string user) : mUser(std::move(user)) {}

  void connectionStateDidChange(QuaroChatConnectionState state) override {
    std::printf("[%s] %s\n", mUser.c_str(), state == QuaroChatConnectionState::Connected ? "connected" : "disconnected");
    std::fflush(stdout);
  }
  void autoLoginDidCompleteWithError(const std::optional<QuaroChatError>& error) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mAutoLogin = error;
    mAutoLoginDone = true;
    mChanged.notify_all();
  }
  void messagesDidReceive(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& message : messages) {
      std::printf("[%s] <- %s: %s\n", mUser.c_str(), message->from().c_str(), textOf(*message).c_str());
    }
    std::fflush(stdout);
    mReceived += messages.size();
    mChanged.notify_all();
  }
  // Whether a message arrived within 20 seconds.
  bool waitForMessage() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mReceived > 0; });
  }
  // The outcome of the automatic login of this start; none when it succeeded.
  std::optional<QuaroChatError> waitForAutoLogin() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mAutoLoginDone; })) {
      return QuaroChatError(QuaroChatErrorCode::ServerTimeout, "no answer");
    }
    return mAutoLogin;
  }

 private:
  std::string mUser;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mAutoLoginDone = false;
  size_t mReceived = 0;
  std::optional<QuaroChatError> mAutoLogin;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CHAT_PORT REST_URL WORK_DIR USER PASSWORD PEER\n", argv[0]);
    return 2;
  }
  const std::string user = argv[4];
  const std::string password = argv[5];
  const std::string peer = argv[6];
  QuaroChatClient client;
  auto delegate = std::make_shared<DemoDelegate>(user);
  client.addDelegate(delegate);
  const auto options = QuaroChatOptions::optionsWithAppkey("demo#app")
                           .setWorkPath(argv[3])
                           .setEnableDnsConfig(false)
                           .setChatServer("127.0.0.1")
                           .setChatPort(std::atoi(argv[1]))
                           .setRestServer(argv[2])
                           .setUsingHttpsOnly(false);  // the loopback service speaks plain HTTP
  if (auto error = client.initializeSDKWithOptions(options)) {
    std::fprintf(stderr, "[%s] start-up failed: %s\n", user.c_str(), error->errorDescription().c_str());
    return 1;
  }
  if (const auto autoLogin = delegate->waitForAutoLogin(); !autoLogin) {
    std::printf("[%s] logged in automatically as %s\n", user.c_str(), client.currentUsername().c_str());
    if (auto error = client.logout(false)) {
      std::fprintf(stderr, "[%s] logout failed: %s\n", user.c_str(), error->errorDescription().c_str());
      return 1;
    }
    std::printf("[%s] logged out\n", user.c_str());
    return 0;
  }
  // Listening before the login: messages kept for the user arrive as soon as it logs in.
  const auto chat = client.chatManager();
  if (!chat) return 1;
  chat.value()->addDelegate(delegate);
  const auto login = client.loginWithUsername(user, password);
  if (!login) {
    std::fprintf(stderr, "[%s] login failed: %d %s\n", user.c_str(), login.error().rawCode(),
                 login.error().errorDescription().c_str());
    return 1;
  }
  std::printf("[%s] logged in with a password\n", user.c_str());
  std::fflush(stdout);
  const std::string text = "Hello " + peer + ", this is " + user + ".";
  std::promise<void> sendDone;
  auto message = QuaroChatMessage::initWithConversationID(peer, user, peer, QuaroChatTextMessageBody::initWithText(text), {});
  chat.value()->sendMessage(message, nullptr, [&](QuaroChatResult<std::shared_ptr<QuaroChatMessage>> sent) {
    if (sent) {
      std::printf("[%s] -> %s: %s\n", user.c_str(), sent.value()->to().c_str(), textOf(*sent.value()).c_str());
    } else {
      std::printf("[%s] sending failed: %s\n", user.c_str(), sent.error().errorDescription().c_str());
    }
    std::fflush(stdout);
    sendDone.set_value();
  });
  if (!delegate->waitForMessage()) {
    std::fprintf(stderr, "[%s] no message from %s\n", user.c_str(), peer.c_str());
    return 1;
  }
  sendDone.get_future().wait();
  // The process ends logged in: the next start logs the user in by itself.
  return 0;
}
