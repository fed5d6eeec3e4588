#pragma once
// The chat-thread side of the loopback chat service: the REST endpoints of threads (creation,
// details, joining, leaving, destruction, renaming, member removal, thread and member lists, the
// last message of threads) and the "thread" notices the real service sends the members of a
// thread's group and of the thread as threads are created, renamed, get a new last message or
// end; a member removed by the owner gets a thread kick event. A group's members are what a
// test or the group side of the service says they are. State lives in memory.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plexo.pb.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class LoopbackThreadService {
 public:
  // Names the user a REST request comes from (by its token); "" when unknown.
  using Requester = std::function<std::string(const TestHttpRequest&)>;

  LoopbackThreadService(ChatTestServer& chat, Requester requester);
  LoopbackThreadService(const LoopbackThreadService&) = delete;
  LoopbackThreadService& operator=(const LoopbackThreadService&) = delete;

  // The answer to |request| when it is one of the thread endpoints; none otherwise.
  std::optional<TestHttpReply> answer(const TestHttpRequest& request);
  // The members of the thread a chat meta |sender| uploaded is addressed to (the sender left
  // out), after noting it as the thread's last message; none when it is not for a thread.
  std::optional<std::vector<std::string>> routeToThread(const std::string& sender, const pb::Meta& meta);

  // The members of group |groupId| who hear of its threads.
  void setGroupMembers(const std::string& groupId, std::set<std::string> members);
  // Names the members of a group the service's group side holds (empty for an unknown group).
  using GroupDirectory = std::function<std::set<std::string>(const std::string& groupId)>;
  // Where the members of a group that |setGroupMembers| did not name come from.
  void setGroupDirectory(GroupDirectory directory);
  // The members of thread |threadId|; empty for an unknown thread.
  std::set<std::string> members(const std::string& threadId) const;

 private:
  struct Thread {
    std::string id;
    std::string name;
    std::string owner;
    std::string groupId;
    std::string messageId;
    int64_t created = 0;
    int32_t messageCount = 0;
    std::set<std::string> members;
    std::string lastMessage;  // the server message object of the last text, "" before any
  };

  // The JSON object of |thread| as the details and lists give it.
  static std::string detailsOf(const Thread& thread);
  // Sends the notice of |operation| by |from| about |thread| to its group's and its own members
  // but |from|; |extra| adds members to the notice's JSON object (",\"key\": value...").
  void notify(const Thread& thread, const std::string& operation, const std::string& from,
              const std::string& extra = std::string());
  int64_t now() const;
  // The members of |groupId|: those set for it, else the group directory's; the caller holds mMutex.
  std::set<std::string> groupMembersLocked(const std::string& groupId) const;
  // The server message object (envelope and payload) of text meta |meta| sent by |sender| to
  // |thread|; "" when the meta holds no message.
  static std::string serverMessageOf(const Thread& thread, const std::string& sender, const pb::Meta& meta);
  // Tells |member| over the chat protocol that |by| removed it from |thread|.
  void kick(const Thread& thread, const std::string& member, const std::string& by);

  ChatTestServer& mChat;
  Requester mRequester;
  mutable std::mutex mMutex;
  std::map<std::string, Thread> mThreads;
  std::map<std::string, std::set<std::string>> mGroupMembers;
  GroupDirectory mGroupDirectory;
  int mNextThread = 1;
};

}  // namespace tenvik::test
