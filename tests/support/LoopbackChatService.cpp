/*
 * Runs a chat server and its REST endpoints as one loopback service for tests. A REST request
 * enters through dispatch(), which offers it to the file, conversation, thread, room and group
 * services in turn and then to answer(), which handles registration, tokens, devices and
 * reactions. On the chat side, hooks installed by the constructor choose who receives a group
 * message and let sendCheck() refuse an upload. mMutex guards the passwords, tokens, token
 * counters and reactions kept here; it is not recursive, so the methods ending in Locked expect it
 * held, and userOfToken() must be called without it.
 */
#include "tests/support/LoopbackChatService.h"

#include <rapidjson/document.h>

#include "messagebody.pb.h"
#include "tests/support/LoopbackInput.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

namespace tenvik::test {
namespace {

// Password logins fetch the server's public key and encrypt their payloads; a token login on a
// fresh installation has no key yet, so encryption is offered, not required.
ChatTestServer::Options loopbackChatOptions() { return ChatTestServer::Options(); }

// Wall-clock time, because token expiry is handed to clients as an absolute timestamp, not as a
// duration.
int64_t loopbackNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text between |prefix| and |suffix| in |path| when it has that form ("" otherwise).
std::string loopbackPathPart(const std::string& path, const std::string& prefix, const std::string& suffix) {
  // For "/org/app/users/ann/resources" with "/users/" and "/resources", the prefix is found at 8,
  // the text starts at 15, and 28 - 10 - 15 = 3 characters remain: "ann". An empty middle part
  // gives "" as well, so callers that test for "" treat it as no match.
  const size_t start = path.find(prefix);
  if (start == std::string::npos) return {};
  const size_t from = start + prefix.size();
  // The length test keeps prefix and suffix from sharing characters: "/users/resources" has 16
  // characters but would need at least 17, so it does not match.
  if (path.size() < from + suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  return path.substr(from, path.size() - suffix.size() - from);
}

bool loopbackEndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// |text| with its %XX escapes (and '+') decoded.
std::string loopbackUrlDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'; a cut-off or malformed one such as "%4" or
    // "%zz" is copied as it stands. The digit checks also mean that stoi cannot throw. "a%2Bb+c"
    // becomes "a+b c".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The decoded value of the query parameter |name| of |uri| ("" when absent).
std::string loopbackQueryValue(const std::string& uri, const std::string& name) {
  const size_t query = uri.find('?');
  if (query == std::string::npos) return "";
  std::stringstream parts(uri.substr(query + 1));
  std::string part;
  while (std::getline(parts, part, '&')) {
    const size_t equals = part.find('=');
    // Compares the whole part before the first '=' with the name, so "msgId" does not match
    // "msgIdList=1". The first match wins, a part without '=' is skipped, and further '=' signs
    // stay in the value.
    if (equals != std::string::npos && part.compare(0, equals, name) == 0) {
      return loopbackUrlDecoded(part.substr(equals + 1));
    }
  }
  return "";
}

std::string loopbackJsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A raw line break is not allowed inside a JSON string, and the PEM key that answer() sends
    // has several.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace {

LoopbackFileStore::Options loopbackFileStoreOptions(const std::string& appkey) {
  LoopbackFileStore::Options options;
  // Splits at the first '#': "org#app" gives org "org" and app "app". A key without '#' leaves the
  // defaults of Options in place, and the REST paths follow them too, since loopbackAppPath()
  // reads the same options.
  const size_t hash = appkey.find('#');
  if (hash != std::string::npos) {
    options.org = appkey.substr(0, hash);
    options.app = appkey.substr(hash + 1);
  }
  return options;
}

// "<org>/<app>" of |appkey|: the path the application's endpoints live under.
std::string loopbackAppPath(const std::string& appkey) {
  const LoopbackFileStore::Options options = loopbackFileStoreOptions(appkey);
  return options.org + "/" + options.app;
}

}  // namespace

// The hooks below capture this and reach the other members, so the object must stay where it is
// and the members must outlive the servers that call them. With DispatchOnly no HTTP server is
// made, and requests come in through dispatch() alone.
LoopbackChatService::LoopbackChatService(const std::string& appkey, RestServer restServer)
    : mChat(loopbackChatOptions()),
      mFiles(loopbackFileStoreOptions(appkey)),
      mChatRest(&mChat, loopbackAppPath(appkey)),
      mAppPath("/" + loopbackAppPath(appkey)) {
  if (restServer == RestServer::Listening) {
    mRest = std::make_unique<TestHttpServer>();
    mRest->setRecordBodies(false);  // attachments pass through here
    mRest->setResponder([this](const TestHttpRequest& request) {
      // Every route reads its input with care; should one still throw, the request fails, not
      // the service with every host's connection.
      try {
        return dispatch(request);
      } catch (const std::exception& failure) {
        // The exception text may hold quotes or line breaks, so it is escaped before it goes into
        // the JSON reply.
        return reply(500, R"({"error":"internal","error_description":")" + loopbackJsonEscaped(failure.what()) + "\"}");
      }
    });
  }
  // A pin in a group or room is told to everyone in it.
  mChatRest.setMembersDirectory([this](const std::string& conversationId) {
    // The id alone does not tell a group from a room. An empty occupant set is taken to mean that
    // it is no group, and the room's members are used instead.
    std::set<std::string> members = mGroups.occupants(conversationId);
    return members.empty() ? mRooms.members(conversationId) : members;
  });
  // A message to a group goes to its occupants, one to a chat room to the room's members.
  mChat.setGroupMembers([this](const std::string& groupId) {
    std::set<std::string> occupants = mGroups.occupants(groupId);
    if (occupants.empty()) occupants = mRooms.members(groupId);
    return std::vector<std::string>(occupants.begin(), occupants.end());
  });
  mThreads.setGroupDirectory([this](const std::string& groupId) { return mGroups.occupants(groupId); });
  // Runs sendCheck() on uploaded metas; a returned status refuses the message and an empty
  // optional lets it pass.
  mChat.setSendCheck([this](const std::string& user, const pb::Meta& meta) { return sendCheck(user, meta); });
  mChat.setRoomScript(
      [this](const std::string& user, const pb::Meta& meta) { return mRooms.mucUpload(user, meta); });
  mChat.setGroupRouter(
      [this](const std::string& sender, const pb::Meta& meta) { return mThreads.routeToThread(sender, meta); });
}

// Decides whether a message from the user may go on. A payload that does not parse as a message
// body is let through, because there is no type or content here to judge it by.
std::optional<pb::Status> LoopbackChatService::sendCheck(const std::string& user, const pb::Meta& meta) {
  pb::MessageBody body;
  if (!body.ParseFromString(meta.payload())) return std::nullopt;
  const auto type = body.type();
  // Acknowledgements pass before the membership and block checks, so a receipt still goes through
  // where an ordinary message would be refused.
  if (type == pb::MessageBody::READ_ACK || type == pb::MessageBody::DELIVER_ACK ||
      type == pb::MessageBody::CHANNEL_ACK) {
    return std::nullopt;
  }
  const std::string& to = meta.to().name();
  if (meta.to().domain().find("conference") != std::string::npos) {
    // Group messages: members only (a removed or blocked member is none); room messages:
    // members only, and not while muted.
    if (auto refused = mGroups.messageCheck(user, to)) return refused;
    return mRooms.messageCheck(user, to);
  }
  // A block holds both ways: neither side's messages reach the other.
  if (mAccount.blocked(to).count(user) != 0 || mAccount.blocked(user).count(to) != 0) {
    pb::Status status;
    status.set_error_code(pb::Status::FAIL);
    status.set_reason("blocked");
    return status;
  }
  return std::nullopt;
}

// Takes the token after "Bearer " and looks it up with the other overload, which locks mMutex. A
// missing header, or one with another scheme, gives "". rfind with position 0 matches only at the
// start of the header.
std::string LoopbackChatService::userOfToken(const TestHttpRequest& request) const {
  const std::string authorization = request.header("Authorization").value_or("");
  const std::string bearer = "Bearer ";
  if (authorization.rfind(bearer, 0) != 0) return {};
  return userOfToken(authorization.substr(bearer.size()));
}

// The first service that returns a reply ends the search, so the order decides who gets a path
// that two of them would take. mMutex must not be held here: the group, room and thread services
// look up tokens through userOfToken(), which locks it. answer() comes last because it always
// replies, with 404 if nothing fits.
TestHttpReply LoopbackChatService::dispatch(const TestHttpRequest& request) {
  if (auto file = mFiles.answer(request)) return std::move(*file);
  if (auto chatRest = mChatRest.answer(request)) return std::move(*chatRest);
  if (auto thread = mThreads.answer(request)) return std::move(*thread);
  if (auto room = mRooms.answer(request)) return std::move(*room);
  if (auto group = mGroups.answer(request)) return std::move(*group);
  return answer(request);
}

// Stops the chat server while the members its hooks use still exist. After an explicit stop() this
// is a second call of mChat.stop().
LoopbackChatService::~LoopbackChatService() { stop(); }

bool LoopbackChatService::start() { return mChat.start(); }

void LoopbackChatService::stop() { mChat.stop(); }

// A DispatchOnly service has no REST port, so its URL ends in ":0" and cannot be used to connect.
std::string LoopbackChatService::restUrl() const { return "http://127.0.0.1:" + std::to_string(restPort()); }

void LoopbackChatService::addUser(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> lock(mMutex);
  addUserLocked(name, password);
}

// Needs mMutex held. A name that is already known gets the new password in place of the old one.
void LoopbackChatService::addUserLocked(const std::string& name, const std::string& password) {
  mPasswords[name] = password;
  // The chat server takes the password too: a login whose token could not be fetched, and the
  // service check's login, send the password itself. The user's tokens stay valid.
  mChat.addUser(name, password);
  // Runs after addUser, so the user's earlier tokens are registered again whatever that call did
  // to the entry. The map is keyed by token, hence the walk through all of them.
  for (const auto& [token, user] : mTokenUsers) {
    if (user == name) mChat.addToken(name, token);
  }
}

std::string LoopbackChatService::issueToken(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  return issueTokenLocked(name);
}

// Needs mMutex held. The name is not looked up in mPasswords, so the caller decides who may have a
// token.
std::string LoopbackChatService::issueTokenLocked(const std::string& name) {
  static std::mt19937_64 random(std::random_device{}());
  // The first token for ann looks like "lbt-ann-1-" plus a random number. The counter keeps two
  // tokens of one user apart even if the random parts are equal.
  const std::string token = "lbt-" + name + "-" + std::to_string(++mIssued) + "-" + std::to_string(random() % 1000000007);
  // The expiry is fixed at issue time, so a later setTokenLifetime() does not move it.
  mTokenExpiry[token] = loopbackNowMs() + mTokenLifetime.count();
  // Every device logs in with a token of its own: a new one leaves the others valid.
  mChat.addToken(name, token);
  mTokenUsers[token] = name;
  return token;
}

void LoopbackChatService::forgetTokens() {
  std::vector<std::string> users;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Both maps are cleared under one lock, so no request sees a token known to one and missing
    // from the other. mPasswords stays, which is what lets users log in again.
    mTokenExpiry.clear();
    mTokenUsers.clear();
    for (const auto& [name, password] : mPasswords) {
      mChat.addUser(name, password, "");
      users.push_back(name);
    }
  }
  // The names were copied so that connections drop after mMutex is released; nothing a disconnect
  // sets off then has to wait for this thread's lock.
  for (const auto& name : users) mChat.dropConnections(name);
}

void LoopbackChatService::restartWithAnotherKey() {
  // The key changes before the connections drop, so a client that reconnects at once already meets
  // the new key.
  mChat.changeKey();
  std::vector<std::string> users;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [name, password] : mPasswords) users.push_back(name);
  }
  for (const auto& name : users) mChat.dropConnections(name);
}

std::string LoopbackChatService::userOfToken(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mTokenUsers.find(token);
  return found == mTokenUsers.end() ? std::string() : found->second;
}

void LoopbackChatService::setTokenLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> lock(mMutex);
  mTokenLifetime = lifetime;
}

int LoopbackChatService::tokenRequests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTokenRequests;
}

// Handles what the services in dispatch() left over. Registration must match the full application
// path, while the token and key endpoints are recognised by the end of the path.
TestHttpReply LoopbackChatService::answer(const TestHttpRequest& request) {
  const std::string path = request.uri.substr(0, request.uri.find('?'));
  // Must come before the lock below, because answerReaction() takes mMutex itself and a second
  // lock on the same thread would deadlock.
  if (auto reaction = answerReaction(request, path)) return std::move(*reaction);
  // Held until the reply is built, also across the calls into mAccount, so nothing reached from
  // there may call a method that locks mMutex.
  std::lock_guard<std::mutex> lock(mMutex);
  if (request.method == "POST" && path == mAppPath + "/users") return registerUserLocked(request);
  if (request.method == "POST" && loopbackEndsWith(path, "/token")) {
    // Counted before the body is read, so refused requests count as well.
    ++mTokenRequests;
    rapidjson::Document body;
    if (!loopbackParseJson(body, request.body) || !body.IsObject() || !body.HasMember("username") ||
        !body["username"].IsString() || !body.HasMember("password") || !body["password"].IsString()) {
      return reply(400, R"({"error": "invalid_request"})");
    }
    const std::string name = body["username"].GetString();
    const auto found = mPasswords.find(name);
    if (found == mPasswords.end()) return reply(404, R"({"error": "user_not_found"})");
    if (found->second != body["password"].GetString()) return reply(400, R"({"error": "invalid_grant"})");
    const std::string token = issueTokenLocked(name);
    // expires_in is in whole seconds, rounded down: the default of 86400000 ms is sent as 86400,
    // and a lifetime of 1500 ms as 1.
    return reply(200, R"({"access_token": ")" + token + R"(", "expires_in": )" +
                          std::to_string(mTokenLifetime.count() / 1000) + "}");
  }
  if (request.method == "GET" && loopbackEndsWith(path, "/security")) {
    // The server's key is given only to a request that carries a token the service issued.
    const std::string authorization = request.header("Authorization").value_or("");
    const std::string bearer = "Bearer ";
    const std::string token =
        authorization.rfind(bearer, 0) == 0 ? authorization.substr(bearer.size()) : std::string();
    // Without a Bearer header the token is "", which is never issued, so that case ends in 401
    // too.
    if (mTokenExpiry.find(token) == mTokenExpiry.end()) return reply(401, R"({"error": "unauthorized"})");
    return reply(200, R"({"data": {"public_key": ")" + loopbackJsonEscaped(mChat.keys().publicKeyPem) +
                          R"(", "app_security_enabled": true}})");
  }
  // The name in the path only has to be non-empty; the expiry returned is that of the token in the
  // header.
  if (request.method == "GET" && !loopbackPathPart(path, "/sdk/users/", "/token/expires").empty()) {
    const std::string authorization = request.header("Authorization").value_or("");
    const std::string bearer = "Bearer ";
    const std::string token =
        authorization.rfind(bearer, 0) == 0 ? authorization.substr(bearer.size()) : std::string();
    const auto found = mTokenExpiry.find(token);
    if (found == mTokenExpiry.end()) return reply(401, R"({"error": "unauthorized"})");
    return reply(200, R"({"expire_timestamp": )" + std::to_string(found->second) + "}");
  }
  if (request.method == "GET" && !loopbackPathPart(path, "/users/", "/resources").empty()) {
    return mAccount.devicesAnswer(loopbackPathPart(path, "/users/", "/resources"));
  }
  // "/users/<user>/disconnect[/<resource>]": the user whose devices are logged out.
  std::string kickedUser;
  const size_t usersAt = path.find("/users/");
  if (usersAt != std::string::npos) {
    const size_t nameAt = usersAt + std::string("/users/").size();
    const size_t nameEnd = path.find('/', nameAt);
    // For "/org/app/users/ann/disconnect/phone" the name runs from 15 to 18 and the comparison
    // starts at the slash after it, so the user is "ann" and the optional resource is ignored
    // here.
    if (nameEnd != std::string::npos && path.compare(nameEnd, std::string("/disconnect").size(), "/disconnect") == 0) {
      kickedUser = path.substr(nameAt, nameEnd - nameAt);
    }
  }
  if (request.method == "DELETE" && !kickedUser.empty()) {
    // Only a token of the user itself logs the user's devices out.
    const std::string authorization = request.header("Authorization").value_or("");
    const std::string bearer = "Bearer ";
    // Searches mTokenUsers directly, since userOfToken() would lock mMutex again. The name is
    // still URL-encoded in the path and is decoded before it is compared with the owner.
    auto owner = mTokenUsers.end();
    if (authorization.rfind(bearer, 0) == 0) owner = mTokenUsers.find(authorization.substr(bearer.size()));
    if (owner == mTokenUsers.end() || owner->second != loopbackUrlDecoded(kickedUser)) {
      return reply(401, R"({"error": "unauthorized"})");
    }
  }
  // A permitted disconnect also ends up here: the block above only turns requests away, and the
  // account service does the rest.
  if (auto handled = mAccount.answer(request)) return *handled;
  return reply(404);
}

// Needs mMutex held. Checks run in order: allowed characters and a password, then length, then
// whether the name is taken; nothing is stored until all have passed.
TestHttpReply LoopbackChatService::registerUserLocked(const TestHttpRequest& request) {
  rapidjson::Document body;
  loopbackParseJson(body, request.body);
  // Reads a string member, giving "" when the body is no object or the member is missing or of
  // another type, so all of these are refused like an empty value.
  const auto text = [&](const char* name) {
    if (!body.IsObject()) return std::string();
    const auto member = body.FindMember(name);
    return member != body.MemberEnd() && member->value.IsString() ? std::string(member->value.GetString())
                                                                  : std::string();
  };
  const std::string name = body.HasParseError() ? std::string() : text("username");
  const std::string password = body.HasParseError() ? std::string() : text("password");
  // "ann_1" passes and "Ann" does not. The empty test is needed because all_of is true for an
  // empty range, and the casts keep negative char values out of islower and isdigit, where they
  // are undefined.
  const bool nameAllowed = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
           c == '-' || c == '.';
  });
  if (!nameAllowed || password.empty()) {
    return reply(400, R"({"error": "illegal_argument", "error_description": "username or password is not valid"})");
  }
  // A name of exactly 64 characters is accepted, one of 65 is refused.
  if (name.size() > kMaxUserNameLength) {
    return reply(400, R"({"error": "illegal_argument", "error_description": "USERNAME_TOO_LONG"})");
  }
  if (mPasswords.count(name) != 0) {
    // The name goes into the JSON unescaped, since the character check above has already ruled out
    // quotes and backslashes.
    return reply(400, R"({"error": "duplicate_unique_property_exists", "error_description": "the user )" + name +
                          R"( exists"})");
  }
  addUserLocked(name, password);
  return reply(200, R"({"action": "post", "entities": [{"username": ")" + name + R"(", "activated": true}]})");
}

// Must be called without mMutex, which it takes only around its use of mReactions. For a path
// ending in "/reaction/user/ann/detail" the user is "ann" and detail is true.
std::optional<TestHttpReply> LoopbackChatService::answerReaction(const TestHttpRequest& request,
                                                                 const std::string& path) {
  const std::string marker = "/reaction/user/";
  const size_t at = path.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string user = loopbackUrlDecoded(path.substr(at + marker.size()));
  const bool detail = loopbackEndsWith(user, "/detail");
  if (detail) user = user.substr(0, user.size() - std::string("/detail").size());
  // One reaction as the service writes it; with the operation |op| ("create" or "delete") of |who|.
  const auto reactionJson = [&](const std::string& reaction, const std::vector<std::string>& users,
                                const std::string& op, const std::string& who) {
    // "state" tells whether the user from the path is in the list. In a notice that is the user
    // who reacted, so each recipient gets the same value.
    std::string json = R"({"reaction":")" + loopbackJsonEscaped(reaction) + R"(","count":)" +
                       std::to_string(users.size()) + R"(,"state":)" +
                       (std::find(users.begin(), users.end(), user) != users.end() ? "true" : "false") +
                       R"(,"userList":[)";
    for (size_t i = 0; i < users.size(); ++i) json += (i ? ",\"" : "\"") + loopbackJsonEscaped(users[i]) + "\"";
    json += "]";
    if (!op.empty()) json += R"(,"op":[{"operator":")" + loopbackJsonEscaped(who) + R"(","reactionType":")" + op + "\"}]";
    return json + "}";
  };
  const auto ok = [](const std::string& data) {
    return reply(200, R"({"requestStatusCode":"ok","data":)" + data + "}");
  };
  if (request.method == "POST" || request.method == "DELETE") {
    std::string messageId;
    std::string reaction;
    // An addition carries the message id and reaction in a JSON body, a removal in the query
    // string.
    if (request.method == "POST") {
      rapidjson::Document body;
      if (!loopbackParseJson(body, request.body) || !body.IsObject() || !body.HasMember("msgId") ||
          !body["msgId"].IsString() || !body.HasMember("message") || !body["message"].IsString()) {
        return reply(400, R"({"error_description": "invalid request"})");
      }
      messageId = body["msgId"].GetString();
      reaction = body["message"].GetString();
    } else {
      messageId = loopbackQueryValue(request.uri, "msgId");
      reaction = loopbackQueryValue(request.uri, "message");
    }
    const bool add = request.method == "POST";
    std::vector<std::string> users;
    {
      // The lock ends with this block, so the group lookups and pushes below run without it.
      std::lock_guard<std::mutex> lock(mMutex);
      auto& list = mReactions[messageId][reaction];
      const auto found = std::find(list.begin(), list.end(), user);
      // Refuses both changes that would do nothing: adding when the user is already listed, and
      // removing when the user is not.
      if (add == (found != list.end())) {
        return reply(400, R"({"error_description": "the user is already operation this message"})");
      }
      if (add) {
        list.push_back(user);
      } else {
        list.erase(found);
      }
      // The copy is taken after the change, so the notice shows the new count: if ann and bob had
      // reacted and bob removes his, it says 1 with only ann listed.
      users = list;
    }
    // Both sides of the message hear of the change.
    char* end = nullptr;
    // The number is used only to find the recipients; the reaction is stored under the id text as
    // sent. An id such as "abc" becomes 0 here.
    const uint64_t serverId = std::strtoull(messageId.c_str(), &end, 10);
    // If the chat server knows neither a group nor two parties for the id, the change is kept and
    // answered with ok, but nobody is notified.
    if (const auto group = mChat.groupOf(serverId)) {
      // A group or room message: every member hears of the change, the one who made it too.
      std::set<std::string> members = mGroups.occupants(*group);
      if (members.empty()) members = mRooms.members(*group);
      const std::string data = R"([{"messageId":")" + loopbackJsonEscaped(messageId) + R"(","from":")" +
                               loopbackJsonEscaped(user) + R"(","to":")" + loopbackJsonEscaped(*group) +
                               R"(","reactions":[)" + reactionJson(reaction, users, add ? "create" : "delete", user) +
                               "]}]";
      for (const std::string& member : members) mChat.pushNotify(member, "reaction", data);
    } else if (const auto parties = mChat.partiesOf(serverId)) {
      // From the user who reacted to the other side of the message.
      const std::string other = user == parties->first ? parties->second : parties->first;
      const std::string data = R"([{"messageId":")" + loopbackJsonEscaped(messageId) + R"(","from":")" +
                               loopbackJsonEscaped(user) + R"(","to":")" + loopbackJsonEscaped(other) +
                               R"(","reactions":[)" + reactionJson(reaction, users, add ? "create" : "delete", user) +
                               "]}]";
      for (const std::string& side : {parties->first, parties->second}) mChat.pushNotify(side, "reaction", data);
    }
    return ok("{}");
  }
  // Has to come before the plain GET below, which would otherwise take the detail request as a
  // list.
  if (request.method == "GET" && detail) {
    const std::string messageId = loopbackQueryValue(request.uri, "msgId");
    const std::string reaction = loopbackQueryValue(request.uri, "message");
    std::lock_guard<std::mutex> lock(mMutex);
    const auto& users = mReactions[messageId][reaction];
    std::string data = reactionJson(reaction, users, "", "");
    // Inserts before the closing brace, so {"count":0} would become {"count":0,"cursor":""}.
    data.insert(data.size() - 1, R"(,"cursor":"")");
    return ok(data);
  }
  if (request.method == "GET") {
    // The value is decoded before it is split, so ids separated by "%2C" work like those separated
    // by a plain comma. Results keep the order of the request.
    std::stringstream ids(loopbackQueryValue(request.uri, "msgIdList"));
    std::string id;
    std::string data = "[";
    std::lock_guard<std::mutex> lock(mMutex);
    while (std::getline(ids, id, ',')) {
      // The text starts as "[", so a length above 1 means an entry is already there and a comma is
      // needed.
      if (data.size() > 1) data += ",";
      data += R"({"msgId":")" + loopbackJsonEscaped(id) + R"(","reactionList":[)";
      bool first = true;
      for (const auto& [reaction, users] : mReactions[id]) {
        // Removing the last user leaves an empty list in the map, and so does a detail request for
        // an unknown reaction; neither may show up as a reaction.
        if (users.empty()) continue;
        if (!first) data += ",";
        first = false;
        data += reactionJson(reaction, users, "", "");
      }
      data += "]}";
    }
    return ok(data + "]");
  }
  // A reaction path with another method ends here with 405 and does not go on to the other
  // endpoints.
  return reply(405);
}

}  // namespace tenvik::test
