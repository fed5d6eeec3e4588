// A host program of the chat library: registers USER with PASSWORD (a user who exists already is
// fine), logs USER in to private servers (the loopback service prints them), sends PEER a message
// and waits for one from PEER.
// Usage: quarochat_host CHAT_PORT REST_URL USER PASSWORD PEER WORK_DIR
#include <quarochat/QuaroChat.h>

#include <cstdio>
#include <cstdlib>
#include <future>

using namespace quarochat;

struct Inbox : QuaroChatManagerDelegate {
  std::promise<std::shared_ptr<QuaroChatMessage>> first;
  void messagesDidReceive(const MessageList& messages) override {
    try { first.set_value(messages.front()); } catch (const std::future_error&) {}  // later ones
  }
};

int main(int argc, char** argv) {
  if (argc != 7) return std::fprintf(stderr, "usage: %s CHAT_PORT REST_URL USER PASSWORD PEER WORK_DIR\n", argv[0]), 2;
  QuaroChatClient client;
  const auto options = QuaroChatOptions::optionsWithAppkey("demo#app").setWorkPath(argv[6])
      .setEnableDnsConfig(false).setChatServer("127.0.0.1").setChatPort(std::atoi(argv[1]))
      .setRestServer(argv[2]).setUsingHttpsOnly(false);  // the loopback service speaks plain HTTP
  if (auto error = client.initializeSDKWithOptions(options)) return std::puts(error->errorDescription().c_str()), 1;
  auto inbox = std::make_shared<Inbox>();
  client.chatManager().value()->addDelegate(inbox);
  if (auto refused = client.registerWithUsername(argv[3], argv[4]);
      refused && refused->code() != QuaroChatErrorCode::UserAlreadyExist) {
    return std::printf("not registered: %s\n", refused->errorDescription().c_str()), 1;
  }
  const auto login = client.loginWithUsername(argv[3], argv[4]);
  if (!login) return std::puts(login.error().errorDescription().c_str()), 1;
  std::printf("logged in as %s\n", login.value().c_str());
  auto hello = QuaroChatMessage::initWithConversationID(
      argv[5], argv[3], argv[5], QuaroChatTextMessageBody::initWithText(std::string("Hello from ") + argv[3]), {});
  auto delivered = std::make_shared<std::promise<bool>>();
  client.chatManager().value()->sendMessage(hello, nullptr, [delivered](auto sent) {
    if (!sent) std::printf("not sent: %s\n", sent.error().errorDescription().c_str());
    else std::puts("sent");
    delivered->set_value(sent.hasValue());
  });
  auto received = inbox->first.get_future();
  if (received.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::puts("no message"), 1;
  const auto message = received.get();
  const auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
  std::printf("received from %s: %s\n", message->from().c_str(), text ? text->text().c_str() : "");
  // Logging out ends sends still under way: the peer's message may come before ours is sent.
  if (!delivered->get_future().get()) return 1;
  return client.logout(false) ? 1 : 0;
}
