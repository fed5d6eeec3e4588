// The example program: logs two users in to a chat server through the protocol client, with
// encrypted payloads, and has them exchange a message each way, printing what happens.
// Usage: xq_demo HOST PORT (scripts/demo starts a loopback chat server and passes its port).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/ChatClient.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"
#include "src/config/XQBuildInfo.h"
#include "src/session/XQCryptoAdapter.h"

namespace {

using namespace tenvik::protocol;

// One signed-in user: its protocol client, payload cipher and receive thread, printing every
// connection event and received message.
class DemoUser : public ConnectionListener, public ChatHandler {
 public:
  DemoUser(std::string name, const std::string& password, const std::string& host, int port)
      : name_(std::move(name)) {
    client_.registerConnectionListener(this);
    client_.registerChatHandler(this);
    client_.setCryptoHandler(&crypto_);
    client_.setEncryptType(ENCRYPT_AES_GCM);
    client_.setPassword(JID(name_), password);
    client_.setServer(host, port, false);
  }
  ~DemoUser() override {
    client_.disconnect(ConnectionErrorInfo(ConnLocalDisconnect));
    if (receiver_.joinable()) receiver_.join();
  }

  // Connects and runs the receive loop on a thread of its own; true once the login succeeded.
  bool login() {
    std::printf("[%s] connecting\n", name_.c_str());
    receiver_ = std::thread([this] { client_.connect(true, 5); });
    return waitFor([this] { return loggedIn_ || failed_; }) && loggedIn_;
  }

  void say(const std::string& to, const std::string& text) {
    auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::TEXT);
    content->setText(text);
    auto body = std::make_unique<MessageBody>();
    body->addContent(std::move(content));
    Message message(JID(to), std::move(body), 0);
    message.setFrom(JID(name_));
    std::printf("[%s] -> %s: %s\n", name_.c_str(), to.c_str(), text.c_str());
    client_.send(message, nullptr, -1, true);
  }

  bool waitForMessages(int count) { return waitFor([&] { return received_ >= count; }); }

  void onConnect(const std::string&) override {
    std::printf("[%s] logged in (payloads encrypted: %s)\n", name_.c_str(),
                client_.getEncryptType() == ENCRYPT_AES_GCM ? "yes" : "no");
    update([this] { loggedIn_ = true; });
  }
  void onDisconnect(const ConnectionErrorInfo& info) override {
    std::printf("[%s] disconnected, code %d %s\n", name_.c_str(), info.code, info.reason.c_str());
    update([this] { failed_ = true; });
  }
  void handleMessageList(const std::vector<Message*>& messages, bool, std::string) override {
    for (const Message* message : messages) {
      const MessageBody* body = message->messageBody();
      const std::string text =
          body && !body->contents().empty() ? body->contents()[0]->text() : std::string();
      std::printf("[%s] <- %s: %s\n", name_.c_str(), message->from().userName().c_str(),
                  text.c_str());
    }
    update([&] { received_ += static_cast<int>(messages.size()); });
  }

 private:
  template <typename F>
  void update(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <typename P>
  bool waitFor(P done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  std::string name_;
  tenvik::XQCryptoAdapter crypto_;
  ChatClient client_;
  std::thread receiver_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool loggedIn_ = false;
  bool failed_ = false;
  int received_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::printf("%s\n", tenvik::XQBuildInfo::describe().c_str());
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  DemoUser alice("alice", "alice-password", host, port);
  DemoUser bob("bob", "bob-password", host, port);
  if (!alice.login() || !bob.login()) return 1;
  alice.say("bob", "Hello Bob, this is Alice.");
  if (!bob.waitForMessages(1)) return 1;
  bob.say("alice", "Hi Alice, Bob here.");
  if (!alice.waitForMessages(1)) return 1;
  std::printf("done\n");
  return 0;
}
