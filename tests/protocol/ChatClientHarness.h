#pragma once
// Test harness for the protocol client against the loopback chat server: a recorder of every
// listener and chat event (with awaitable conditions), and a runner that connects a client and
// drives its receive loop on its own thread, as the session's connection queue does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ChatClient.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"

namespace tenvik::protocol::test {

inline constexpr std::chrono::milliseconds kEventTimeout{5000};

// Records listener and chat events; every method is safe from the client's threads.
class EventRecorder : public ConnectionListener, public ChatHandler {
 public:
  struct Snapshot {
    int connects = 0;
    std::vector<ConnectionErrorInfo> disconnects;
    int pongs = 0;
    std::vector<std::pair<std::string, int>> redirects;
    std::vector<std::string> tokens;
    int unauthenticatedTokens = 0;  // renewals announced without their token
    int syncStarts = 0;
    int syncFinishes = 0;
    std::vector<std::string> texts;  // the first text content of every received message
    std::vector<size_t> batchSizes;
  };

  void onConnect(const std::string&) override { update([](Snapshot& s) { ++s.connects; }); }
  void onDisconnect(const ConnectionErrorInfo& info) override {
    update([&](Snapshot& s) { s.disconnects.push_back(info); });
  }
  void onPong() override { update([](Snapshot& s) { ++s.pongs; }); }
  void onRedirect(const std::string& host, int port) override {
    update([&](Snapshot& s) { s.redirects.emplace_back(host, port); });
  }
  bool onVerifyServerCert(const std::vector<std::string>& chain) override {
    update([&](Snapshot&) { chainSeen_ = chain.size(); });
    return acceptCertificates_;
  }
  void onReceiveToken(const std::string& token, long long) override {
    update([&](Snapshot& s) { s.tokens.push_back(token); });
  }
  void onUnauthenticatedTokenRenewal() override { update([](Snapshot& s) { ++s.unauthenticatedTokens; }); }
  void onOfflineMessageSyncStart() override { update([](Snapshot& s) { ++s.syncStarts; }); }
  void onOfflineMessageSyncFinish() override { update([](Snapshot& s) { ++s.syncFinishes; }); }
  void handleMessageList(const std::vector<Message*>& messages, bool, std::string) override {
    update([&](Snapshot& s) {
      s.batchSizes.push_back(messages.size());
      for (const Message* message : messages) {
        const MessageBody* body = message->messageBody();
        s.texts.push_back(body && !body->contents().empty() ? body->contents()[0]->text() : "");
      }
    });
  }

  void setAcceptCertificates(bool accept) { acceptCertificates_ = accept; }
  size_t chainSeen() const {
    std::lock_guard lock(mutex_);
    return chainSeen_;
  }
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Waits until `condition` holds for the recorded events; false after `timeout`.
  bool waitFor(const std::function<bool(const Snapshot&)>& condition,
               std::chrono::milliseconds timeout = kEventTimeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(state_); });
  }
  bool waitForDisconnect(ConnectionError code) {
    return waitFor([code](const Snapshot& s) {
      return !s.disconnects.empty() && s.disconnects.back().code == code;
    });
  }

 private:
  void update(const std::function<void(Snapshot&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Snapshot state_;
  size_t chainSeen_ = 0;
  std::atomic<bool> acceptCertificates_{true};
};

// A key source that plays the authenticated channel: it gives `key` (empty: none) and counts
// how often it was asked.
class FixedKeySource : public EncryptionKeySource {
 public:
  explicit FixedKeySource(std::string key) : key_(std::move(key)) {}
  std::string authenticatedEncryptPublicKey() override {
    ++asked;
    return key_;
  }
  std::atomic<int> asked{0};

 private:
  std::string key_;
};

// Connects a client on a thread of its own and runs its receive loop there until the
// connection ends; joins on stop() or destruction.
class ClientRunner {
 public:
  explicit ClientRunner(ChatClient& client) : client_(client) {}
  ~ClientRunner() { stop(); }
  ClientRunner(const ClientRunner&) = delete;
  ClientRunner& operator=(const ClientRunner&) = delete;

  // Starts connect(true, `timeoutSeconds`) on the runner's thread.
  void start(int timeoutSeconds = 5) {
    join();
    thread_ = std::thread([this, timeoutSeconds] { client_.connect(true, timeoutSeconds); });
  }
  // Ends the connection locally and waits for the thread.
  void stop() {
    client_.disconnect(ConnectionErrorInfo(ConnLocalDisconnect));
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  ChatClient& client_;
  std::thread thread_;
};

// A CHAT message from `from` to `to` carrying `text`.
inline std::unique_ptr<Message> textMessage(const JID& from, const JID& to,
                                            const std::string& text) {
  auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::TEXT);
  content->setText(text);
  auto body = std::make_unique<MessageBody>();
  body->addContent(std::move(content));
  auto message = std::make_unique<Message>(to, std::move(body), 0);
  message->setFrom(from);
  return message;
}

}  // namespace tenvik::protocol::test
