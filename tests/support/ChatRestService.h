#pragma once
// The chat service's REST endpoints for loopback tests, answering from state a test sets up:
// translation and its language list, message reports, the conversation list with its pins,
// marks and deletion (with the user's history of it, when asked), message pins (told to both
// sides of a one-to-one conversation, to every member of a group or room) and the list of a
// conversation's pinned messages, the history query with its filters, the deletion of history
// (by message, by time, everything) and the read receipts of group messages. The one-to-one
// conversations that messages routed through the chat server opened join a user's list, and
// their history is what the chat server keeps, unless a test set its own. A change made by one
// device is announced to the user's devices through the loopback chat server as a "conv" notice
// carrying that device's resource (the device itself ignores it), as the real service does.
// Input it cannot read is answered 400. Plug it into a TestHttpServer responder; requests it
// does not know are left to the caller.
#include <cstdint>
#include <functional>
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
  // Names everyone in the group or room |conversationId| (empty for none).
  using MembersDirectory = std::function<std::set<std::string>(const std::string& conversationId)>;
  // Pins of group and room messages are told to the members |membersOf| names.
  void setMembersDirectory(MembersDirectory membersOf);
  // The time stamps the service gives changes (milliseconds); fixed so tests can compare.
  void setClock(int64_t nowMs);
  // Puts |conversationId| into |user|'s conversation list (replacing what it held).
  void setConversation(const std::string& user, const std::string& conversationId, const Conversation& conversation);
  // Pins |messageId| in |conversationId| as |pinOperator| did; the pinned list carries |payload|
  // (the message's JSON in the server's form) for it. A pin made through the service carries
  // "{}", a message the service does not keep.
  void setPinnedMessage(const std::string& conversationId, const std::string& messageId,
                        const std::string& pinOperator, const std::string& payload);
  // The server history of |user|'s conversation with |peer| (any order; kept ascending by id).
  void setHistory(const std::string& user, const std::string& peer, std::vector<pb::Meta> metas);

  // The read receipt of group message |messageId| that |user| sent, as a test sets it up beside
  // those the chat server saw uploaded.
  void addGroupReadAck(const std::string& groupId, const std::string& messageId, const std::string& user,
                       const std::string& content, int64_t timestamp);

  // ---- What the service saw ----
  std::vector<std::string> reports() const;
  std::map<std::string, Conversation> conversations(const std::string& user) const;
  // The pinned message ids of |conversationId| (as the pinning user named it), in pin order.
  std::vector<std::string> pinnedMessages(const std::string& conversationId) const;

 private:
  // Sends |user| a "conv" notice whose data is |dataJson|.
  void announce(const std::string& user, const std::string& dataJson);
  struct GroupAck {
    std::string user;
    std::string ackId;
    std::string content;
    int64_t timestamp = 0;
  };
  // |user|'s conversation list, joined by the one-to-one conversations the chat server routed
  // messages in since the last look (a conversation deleted here stays deleted until a new one
  // is opened by a new message).
  std::map<std::string, Conversation>& conversationsLocked(const std::string& user);
  // The server history of |user|'s conversation with |peer|, ascending by id.
  std::vector<pb::Meta> historyLocked(const std::string& user, const std::string& peer) const;
  // The receipts of group message |messageId| in |groupId|: those set up and those uploaded.
  std::vector<GroupAck> groupAcksLocked(const std::string& groupId, const std::string& messageId) const;
  // Deletes from |user|'s history with |peer| every message for which |drop| holds.
  void dropHistoryLocked(const std::string& user, const std::string& peer,
                         const std::function<bool(const pb::Meta&)>& drop);

  ChatTestServer* chat_;
  std::string prefix_;
  std::string appKey_;  // "org#app", as conversation ids carry it on the wire
  mutable std::mutex mutex_;
  std::map<std::string, std::string> translations_;
  std::vector<std::tuple<std::string, std::string, std::string>> languages_;
  std::vector<std::string> reports_;
  std::map<std::string, std::map<std::string, Conversation>> conversations_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> pins_;  // conv -> (msg id, operator)
  std::map<std::string, std::string> pinnedPayloads_;                             // msg id -> payload JSON
  std::map<std::string, std::map<std::string, std::vector<pb::Meta>>> history_;  // user -> peer -> metas
  int64_t now_ = 1'700'000'500'000;
  std::map<std::string, std::map<std::string, size_t>> routedSeen_;  // user -> peer -> history size seen
  std::map<std::string, std::vector<GroupAck>> groupAcks_;            // "group/message" -> receipts
  MembersDirectory membersOf_;

};

}  // namespace tenvik::test
