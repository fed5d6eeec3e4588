#pragma once
// The chat service on loopback, in one object: the chat test server (payloads encrypted under a
// session key the server's public key wraps, once the client knows that key) and the REST
// endpoints a login uses: user registration, the token (password grant), the encryption
// information, the token's expiry and the logged-in devices,
// the file store of attachments under the application's path, and the chat service's REST
// endpoints of conversations, history, pins, translation and reports, all on ephemeral ports of
// 127.0.0.1. Used by the public API's tests and by the loopback service
// tool that the examples and scripts/demo run. A client reaches it as private servers:
// chatServer 127.0.0.1, chatPort(), restServer restUrl(), plain HTTP.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/ChatRestService.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/LoopbackFileStore.h"
#include "tests/support/LoopbackAccountService.h"
#include "tests/support/LoopbackGroupService.h"
#include "tests/support/LoopbackChatroomService.h"
#include "tests/support/LoopbackThreadService.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class LoopbackChatService {
 public:
  // Whether the REST endpoints listen on a port of their own, or answer only dispatch() (a fuzz
  // target's requests, handed over in-process).
  enum class RestServer { Listening, DispatchOnly };

  // The file store answers under /<org>/<app>/ of the application key "<org>#<app>".
  explicit LoopbackChatService(const std::string& appkey = "org#app", RestServer restServer = RestServer::Listening);
  ~LoopbackChatService();
  LoopbackChatService(const LoopbackChatService&) = delete;
  LoopbackChatService& operator=(const LoopbackChatService&) = delete;

  // Starts the chat server (the REST server runs from construction); false when it cannot listen.
  bool start();
  void stop();

  // The longest user name that registration takes.
  static constexpr size_t kMaxUserNameLength = 64;

  // Lets |name| log in with |password| (through a REST token) and make tokens.
  void addUser(const std::string& name, const std::string& password);
  // A fresh token of |name| as the token endpoint issues it, valid for the token lifetime; the
  // tokens issued before stay valid (each device of a user logs in with its own).
  std::string issueToken(const std::string& name);
  // Tokens issued from now on expire |lifetime| after they are issued (one day by default).
  void setTokenLifetime(std::chrono::milliseconds lifetime);
  // The token endpoint's answers so far.
  int tokenRequests() const;
  // As the service after a restart: every connection drops and no token issued so far is taken
  // any more (a password still gets a new one).
  void forgetTokens();
  // As the service after a restart with another RSA key: every connection drops, and the key
  // exchange and the encryption information use the other key; issued tokens stay valid.
  void restartWithAnotherKey();

  uint16_t chatPort() const { return mChat.port(); }
  uint16_t restPort() const { return mRest ? mRest->port() : 0; }
  // "http://127.0.0.1:<restPort>".
  std::string restUrl() const;
  ChatTestServer& chat() { return mChat; }
  // The REST server (of a Listening service).
  TestHttpServer& rest() { return *mRest; }
  LoopbackFileStore& files() { return mFiles; }
  // Friendships, the block list and the other account endpoints.
  LoopbackAccountService& account() { return mAccount; }
  // The conversation list, pins, marks, history, translation, reports and group read receipts.
  ChatRestService& chatRest() { return mChatRest; }
  // Groups and their events.
  LoopbackGroupService& groups() { return mGroups; }
  // The user a token issued here belongs to ("" when none).
  std::string userOfToken(const std::string& token) const;
  // The answer of the REST endpoints to |request|, on the caller's thread (the REST server's
  // thread calls it for every request it receives).
  TestHttpReply dispatch(const TestHttpRequest& request);
  // Chat rooms: their REST endpoints, joins and leaves, and their events.
  LoopbackChatroomService& rooms() { return mRooms; }
  // Chat threads: their REST endpoints, the messages sent in them and their notices.
  LoopbackThreadService& threads() { return mThreads; }

 private:
  TestHttpReply answer(const TestHttpRequest& request);
  std::string issueTokenLocked(const std::string& name);
  void addUserLocked(const std::string& name, const std::string& password);
  // The registration of a user (POST /<org>/<app>/users with "username" and "password").
  TestHttpReply registerUserLocked(const TestHttpRequest& request);
  // The reaction endpoints under /reaction/user/<user>: add, remove, list and detail; an added or
  // removed reaction is announced to both sides of the message. Null for other paths.
  std::optional<TestHttpReply> answerReaction(const TestHttpRequest& request, const std::string& path);
  // The service's refusal of a chat meta |user| uploaded (a block between the two users, a room
  // the sender may not speak in); none to let it through.
  std::optional<pb::Status> sendCheck(const std::string& user, const pb::Meta& meta);
  // The user whose token |request| carries; "" for none.
  std::string userOfToken(const TestHttpRequest& request) const;

  ChatTestServer mChat;
  LoopbackAccountService mAccount{mChat};
  LoopbackGroupService mGroups{mChat, [this](const std::string& token) { return userOfToken(token); }};
  LoopbackChatroomService mRooms{mChat, [this](const TestHttpRequest& request) { return userOfToken(request); }};
  LoopbackThreadService mThreads{mChat, [this](const TestHttpRequest& request) { return userOfToken(request); }};
  LoopbackFileStore mFiles;
  ChatRestService mChatRest;
  const std::string mAppPath;  // "/<org>/<app>"
  mutable std::mutex mMutex;
  std::map<std::string, std::string> mPasswords;  // user -> password
  std::map<std::string, int64_t> mTokenExpiry;    // token -> ms since 1970
  std::map<std::string, std::string> mTokenUsers;  // token -> user
  std::chrono::milliseconds mTokenLifetime{std::chrono::hours(24)};
  int mTokenRequests = 0;
  uint64_t mIssued = 0;
  // message id -> reaction -> users who added it, in order
  std::map<std::string, std::map<std::string, std::vector<std::string>>> mReactions;
  // Last: it answers through every member above until its thread ends, so it goes first.
  std::unique_ptr<TestHttpServer> mRest;
};

}  // namespace tenvik::test
