#pragma once
// The chat service's REST endpoints for loopback tests, answering from state a test sets up:
// translation and its language list, message reports, the conversation list with its pins,
// marks and deletion, message pins and the list of a conversation's pinned messages, and the
// history query. A change made by one device is
// announced to the user's devices through the loopback chat server as a "conv" notice carrying
// that device's resource (the device itself ignores it), as the real service does. Plug it into
// a TestHttpServer responder; requests it does not know are left to the caller.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "plexo.pb.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class ChatTestServer;

class ChatRestService {
 public:
  // One conversation of one user as the service keeps it.
  struct Conversation {
    std::string type;  // "chat", "groupchat", "chatroom"
    bool pinned = false;
    int64_t pinTime = 0;
    std::set<int> marks;
  };

  // Announces changes through |chat| (may be null: no announcements). |appKeyPath| is the path
  // segment of the app ("org/app").
  explicit ChatRestService(ChatTestServer* chat, std::string appKeyPath = "org/app");

  // The answer to |request| when it is one of this service's endpoints.
  std::optional<TestHttpReply> answer(const TestHttpRequest& request);

  // ---- State a test sets up ----
  // Every text translates into |language| as |text|.
  void setTranslation(const std::string& language, const std::string& text);
  void addSupportedLanguage(const std::string& code, const std::string& name, const std::string& nativeName);
  // The time stamps the service gives changes (milliseconds); fixed so tests can compare.
  void setClock(int64_t nowMs);
  // Puts |conversationId| into |user|'s conversation list (replacing what it held).
  void setConversation(const std::string& user, const std::string& conversationId, const Conversation& conversation);
  // The server history of |user|'s conversation with |peer| (any order; kept ascending by id).
  void setHistory(const std::string& user, const std::string& peer, std::vector<pb::Meta> metas);

  // ---- What the service saw ----
  std::vector<std::string> reports() const;
  std::map<std::string, Conversation> conversations(const std::string& user) const;
  // The pinned message ids of |conversationId| (as the pinning user named it), in pin order.
  std::vector<std::string> pinnedMessages(const std::string& conversationId) const;

 private:
  // Sends |user| a "conv" notice whose data is |dataJson|.
  void announce(const std::string& user, const std::string& dataJson);

  ChatTestServer* chat_;
  std::string prefix_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> translations_;
  std::vector<std::tuple<std::string, std::string, std::string>> languages_;
  std::vector<std::string> reports_;
  std::map<std::string, std::map<std::string, Conversation>> conversations_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> pins_;  // conv -> (msg id, operator)
  std::map<std::string, std::map<std::string, std::vector<pb::Meta>>> history_;  // user -> peer -> metas
  int64_t now_ = 1'700'000'500'000;
};

}  // namespace tenvik::test
