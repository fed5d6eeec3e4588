#include "tests/support/LoopbackChatService.h"

#include <rapidjson/document.h>

#include <random>

namespace tenvik::test {
namespace {

// Password logins fetch the server's public key and encrypt their payloads; a token login on a
// fresh installation has no key yet, so encryption is offered, not required.
ChatTestServer::Options loopbackChatOptions() { return ChatTestServer::Options(); }

int64_t loopbackNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text between |prefix| and |suffix| in |path| when it has that form ("" otherwise).
std::string loopbackPathPart(const std::string& path, const std::string& prefix, const std::string& suffix) {
  const size_t start = path.find(prefix);
  if (start == std::string::npos) return {};
  const size_t from = start + prefix.size();
  if (path.size() < from + suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  return path.substr(from, path.size() - suffix.size() - from);
}

bool loopbackEndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string loopbackJsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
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
  const size_t hash = appkey.find('#');
  if (hash != std::string::npos) {
    options.org = appkey.substr(0, hash);
    options.app = appkey.substr(hash + 1);
  }
  return options;
}

}  // namespace

LoopbackChatService::LoopbackChatService(const std::string& appkey)
    : mChat(loopbackChatOptions()), mFiles(loopbackFileStoreOptions(appkey)) {
  mRest.setRecordBodies(false);  // attachments pass through here
  mRest.setResponder([this](const TestHttpRequest& request) {
    if (auto file = mFiles.answer(request)) return std::move(*file);
    if (auto room = mRooms.answer(request)) return std::move(*room);
    if (auto thread = mThreads.answer(request)) return std::move(*thread);
    return answer(request);
  });
  mChat.setRoomScript(
      [this](const std::string& user, const pb::Meta& meta) { return mRooms.mucUpload(user, meta); });
  mChat.setGroupRouter(
      [this](const std::string& sender, const pb::Meta& meta) { return mThreads.routeToThread(sender, meta); });
}

std::string LoopbackChatService::userOfToken(const TestHttpRequest& request) const {
  const std::string authorization = request.header("Authorization").value_or("");
  const std::string bearer = "Bearer ";
  if (authorization.rfind(bearer, 0) != 0) return {};
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mTokenUsers.find(authorization.substr(bearer.size()));
  return found == mTokenUsers.end() ? std::string() : found->second;
}

LoopbackChatService::~LoopbackChatService() { stop(); }

bool LoopbackChatService::start() { return mChat.start(); }

void LoopbackChatService::stop() { mChat.stop(); }

std::string LoopbackChatService::restUrl() const { return "http://127.0.0.1:" + std::to_string(mRest.port()); }

void LoopbackChatService::addUser(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPasswords[name] = password;
}

std::string LoopbackChatService::issueToken(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  return issueTokenLocked(name);
}

std::string LoopbackChatService::issueTokenLocked(const std::string& name) {
  static std::mt19937_64 random(std::random_device{}());
  const std::string token = "lbt-" + name + "-" + std::to_string(++mIssued) + "-" + std::to_string(random() % 1000000007);
  mTokenExpiry[token] = loopbackNowMs() + mTokenLifetime.count();
  mTokenUsers[token] = name;
  mChat.addUser(name, "", token);
  return token;
}

void LoopbackChatService::setTokenLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> lock(mMutex);
  mTokenLifetime = lifetime;
}

int LoopbackChatService::tokenRequests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTokenRequests;
}

TestHttpReply LoopbackChatService::answer(const TestHttpRequest& request) {
  std::lock_guard<std::mutex> lock(mMutex);
  const std::string path = request.uri.substr(0, request.uri.find('?'));
  if (request.method == "POST" && loopbackEndsWith(path, "/token")) {
    ++mTokenRequests;
    rapidjson::Document body;
    body.Parse(request.body.c_str(), request.body.size());
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("username") || !body["username"].IsString() ||
        !body.HasMember("password") || !body["password"].IsString()) {
      return reply(400, R"({"error": "invalid_request"})");
    }
    const std::string name = body["username"].GetString();
    const auto found = mPasswords.find(name);
    if (found == mPasswords.end()) return reply(404, R"({"error": "user_not_found"})");
    if (found->second != body["password"].GetString()) return reply(400, R"({"error": "invalid_grant"})");
    const std::string token = issueTokenLocked(name);
    return reply(200, R"({"access_token": ")" + token + R"(", "expires_in": )" +
                          std::to_string(mTokenLifetime.count() / 1000) + "}");
  }
  if (request.method == "GET" && loopbackEndsWith(path, "/security")) {
    return reply(200, R"({"data": {"public_key": ")" + loopbackJsonEscaped(mChat.keys().publicKeyPem) +
                          R"(", "app_security_enabled": true}})");
  }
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
  if (auto handled = mAccount.answer(request)) return *handled;
  return reply(404);
}

}  // namespace tenvik::test
