/*
 * Answers the thread REST requests from an in-memory map of threads and pushes a notice to the
 * people concerned when a thread is created, renamed, ended or written to. Requests come in
 * through answer, chat messages through routeToThread; both hold the one mutex for their whole
 * work on the map, and the private helpers they call rely on that and do not lock. Callbacks and
 * pushes made from there run under the mutex as well, so they must not call back into this object.
 */
#include "tests/support/LoopbackThreadService.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>

#include "messagebody.pb.h"
#include "mucbody.pb.h"
#include "tests/support/LoopbackInput.h"

namespace tenvik::test {
namespace {

constexpr char kThreadNoPermission[] = R"({"error": "forbidden", "error_description": "you have no permission to do this"})";

// The path segments after "/<org>/<app>/" of |uri|, the query left out.
std::vector<std::string> threadServicePath(const std::string& uri) {
  // Splits "/org/app/thread/thread1?x=1" into org, app, thread, thread1 and drops the first two. A
  // trailing slash yields an empty last segment, which counts towards the path sizes tested in
  // answer.
  const std::string path = uri.substr(0, uri.find('?'));
  std::vector<std::string> segments;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (segments.size() < 2) return {};
  segments.erase(segments.begin(), segments.begin() + 2);
  return segments;
}

// A missing key, a value that is no string and an empty string all come back as "", so callers
// cannot tell them apart.
std::string threadServiceString(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject() || !object.HasMember(key) || !object[key].IsString()) return {};
  return std::string(object[key].GetString(), object[key].GetStringLength());
}

// |text| as a JSON string literal.
std::string threadServiceQuoted(const std::string& text) {
  // The writer adds the surrounding quotes and escapes the content, so a name holding a quote
  // cannot break the hand-built JSON. Control characters are escaped too, so the C string returned
  // here is complete.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return buffer.GetString();
}

}  // namespace

LoopbackThreadService::LoopbackThreadService(ChatTestServer& chat, Requester requester)
    : mChat(chat), mRequester(std::move(requester)) {}

int64_t LoopbackThreadService::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A set given here hides the group directory for that group, even when it is empty.
void LoopbackThreadService::setGroupMembers(const std::string& groupId, std::set<std::string> members) {
  std::lock_guard<std::mutex> lock(mMutex);
  mGroupMembers[groupId] = std::move(members);
}

void LoopbackThreadService::setGroupDirectory(GroupDirectory directory) {
  std::lock_guard<std::mutex> lock(mMutex);
  mGroupDirectory = std::move(directory);
}

// The directory is called with the mutex held, so it must not call a public method of this class.
std::set<std::string> LoopbackThreadService::groupMembersLocked(const std::string& groupId) const {
  auto group = mGroupMembers.find(groupId);
  if (group != mGroupMembers.end()) return group->second;
  return mGroupDirectory ? mGroupDirectory(groupId) : std::set<std::string>();
}

std::set<std::string> LoopbackThreadService::members(const std::string& threadId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mThreads.find(threadId);
  return found == mThreads.end() ? std::set<std::string>() : found->second.members;
}

// The count covers the owner as well, who becomes a member on creation; the time and the count go
// out as numbers, the rest as strings.
std::string LoopbackThreadService::detailsOf(const Thread& thread) {
  return R"({"id": )" + threadServiceQuoted(thread.id) + R"(, "name": )" + threadServiceQuoted(thread.name) +
         R"(, "owner": )" + threadServiceQuoted(thread.owner) + R"(, "groupId": )" +
         threadServiceQuoted(thread.groupId) + R"(, "msgId": )" + threadServiceQuoted(thread.messageId) +
         R"(, "created": )" + std::to_string(thread.created) + R"(, "affiliations_count": )" +
         std::to_string(thread.members.size()) + "}";
}

// Call it with the mutex held, and after the change that the notice should show, since name and
// message count are read from the thread as it is now.
void LoopbackThreadService::notify(const Thread& thread, const std::string& operation, const std::string& from,
                                   const std::string& extra) {
  const std::string data = R"({"id": )" + threadServiceQuoted(thread.id) + R"(, "operation": )" +
                           threadServiceQuoted(operation) + R"(, "name": )" + threadServiceQuoted(thread.name) +
                           R"(, "from": )" + threadServiceQuoted(from) + R"(, "muc_parent_id": )" +
                           threadServiceQuoted(thread.groupId) + R"(, "msg_parent_id": )" +
                           threadServiceQuoted(thread.messageId) + R"(, "create_timestamp": )" +
                           std::to_string(thread.created) + R"(, "update_timestamp": )" + std::to_string(now()) +
                           R"(, "timestamp": )" + std::to_string(now()) + R"(, "message_count": )" +
                           std::to_string(thread.messageCount) + extra + "}";
  // The set merges both circles, so nobody is told twice: with members a and b, group b and c, and
  // a acting, b and c get one notice each.
  std::set<std::string> audience = thread.members;
  const std::set<std::string> group = groupMembersLocked(thread.groupId);
  audience.insert(group.begin(), group.end());
  audience.erase(from);
  for (const auto& user : audience) mChat.pushNotify(user, "thread", data);
}

std::string LoopbackThreadService::serverMessageOf(const Thread& thread, const std::string& sender,
                                                  const pb::Meta& meta) {
  // A meta that is not chat or does not parse gives "", which routeToThread takes as "keep the
  // previous last message".
  pb::MessageBody message;
  if (meta.ns() != pb::Meta::CHAT || !message.ParseFromString(meta.payload())) return {};
  std::string bodies;
  for (const auto& content : message.contents()) {
    // Other content types are left out of the bodies; a message without any text still gives an
    // object, with an empty list.
    if (content.type() != pb::MessageBody::Content::TEXT) continue;
    bodies += std::string(bodies.empty() ? "" : ", ") + R"({"type": "txt", "msg": )" +
              threadServiceQuoted(content.text()) + "}";
  }
  return R"({"id": )" + threadServiceQuoted(std::to_string(meta.id())) + R"(, "to": )" +
         threadServiceQuoted(thread.id) + R"(, "timestamp": )" + std::to_string(meta.timestamp()) +
         R"(, "payload": {"from": )" + threadServiceQuoted(sender) + R"(, "to": )" + threadServiceQuoted(thread.id) +
         R"(, "type": "groupchat", "bodies": [)" + bodies + "]}}";
}

// The event goes to the removed member alone, addressed directly, because the caller has already
// erased it from the member set.
void LoopbackThreadService::kick(const Thread& thread, const std::string& member, const std::string& by) {
  pb::MUCBody body;
  body.mutable_muc_id()->set_name(thread.id);
  body.set_operation(pb::MUCBody::THREAD_KICK);
  body.mutable_from()->set_name(by);
  body.add_to()->set_name(member);
  body.set_is_thread(true);
  body.set_muc_name(thread.name);
  body.mutable_muc_parent_id()->set_name(thread.groupId);
  mChat.deliverMucEvent(member, by, body);
}

// No value means the addressee is no thread; an empty list means a thread without other members.
// The caller has to keep the two apart. With members a, b and c and sender a, the result is b and
// c.
std::optional<std::vector<std::string>> LoopbackThreadService::routeToThread(const std::string& sender,
                                                                            const pb::Meta& meta) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mThreads.find(meta.to().name());
  if (found == mThreads.end()) return std::nullopt;
  Thread& thread = found->second;
  // Each message counts, even one that leaves the last message unchanged, and it is counted before
  // the notice so that the notice includes it.
  ++thread.messageCount;
  const std::string last = serverMessageOf(thread, sender, meta);
  if (!last.empty()) thread.lastMessage = last;
  notify(thread, "update_msg", sender);
  std::vector<std::string> receivers;
  for (const auto& member : thread.members) {
    if (member != sender) receivers.push_back(member);
  }
  return receivers;
}

std::optional<TestHttpReply> LoopbackThreadService::answer(const TestHttpRequest& request) {
  const std::vector<std::string> path = threadServicePath(request.uri);
  // No value, rather than a 404, lets the caller try other endpoints for this request.
  if (path.empty() || (path[0] != "thread" && path[0] != "threads")) return std::nullopt;
  // Asked before the mutex is taken, so this callback, unlike the group directory, does not run
  // under it.
  const std::string user = mRequester ? mRequester(request) : std::string();
  rapidjson::Document body;
  // HasMember needs an object, so a missing or broken body becomes an empty one and its fields
  // read as "".
  if (!loopbackParseJson(body, request.body) || !body.IsObject()) body.SetObject();

  std::lock_guard<std::mutex> lock(mMutex);
  if (path[0] == "threads") {
    // /threads/user/<user> or /threads/chatgroups/<group>[/user/<user>]: every match at once.
    std::string entities;
    // The list follows the map's text order of ids, so thread10 comes before thread2.
    for (const auto& [id, thread] : mThreads) {
      bool listed = false;
      if (path.size() >= 3 && path[1] == "user") listed = thread.members.count(path[2]) != 0;
      if (path.size() >= 3 && path[1] == "chatgroups") {
        // In /threads/chatgroups/g1/user/bob the group is segment 2 and the user segment 4;
        // without the user part, the group alone decides.
        listed = thread.groupId == path[2] && (path.size() < 5 || thread.members.count(path[4]) != 0);
      }
      if (listed) entities += (entities.empty() ? "" : ", ") + detailsOf(thread);
    }
    return reply(200, R"({"entities": [)" + entities + R"(], "properties": {"cursor": ""}})");
  }
  // Has to come before the lookup by id below, which would take "message" for a thread id and
  // answer 404.
  if (path.size() == 2 && path[1] == "message" && request.method == "POST") {
    // The last message of each thread named in "threadIds" that has one.
    std::string entities;
    if (body.HasMember("threadIds") && body["threadIds"].IsArray()) {
      for (const auto& id : body["threadIds"].GetArray()) {
        if (!id.IsString()) continue;
        auto named = mThreads.find(std::string(id.GetString(), id.GetStringLength()));
        if (named == mThreads.end() || named->second.lastMessage.empty()) continue;
        // The last message is stored as finished JSON, so it goes in unquoted.
        entities += std::string(entities.empty() ? "" : ", ") + R"({"thread_id": )" +
                    threadServiceQuoted(named->first) + R"(, "last_message": )" + named->second.lastMessage + "}";
      }
    }
    return reply(200, R"({"entities": [)" + entities + "]}");
  }
  if (path.size() == 1 && request.method == "POST") {
    Thread thread;
    // The number is taken before the permission check, so a refused creation uses it up: after a
    // refused thread1 the next is thread2.
    thread.id = "thread" + std::to_string(mNextThread++);
    thread.name = threadServiceString(body, "name");
    thread.groupId = threadServiceString(body, "group_id");
    thread.messageId = threadServiceString(body, "msg_id");
    thread.owner = user;
    thread.created = now();
    thread.members.insert(user);
    const std::set<std::string> group = groupMembersLocked(thread.groupId);
    // A group with no known members lets everyone create; the check applies only once members are
    // known. Returning here leaves no thread and sends no notice.
    if (!group.empty() && group.count(user) == 0) return reply(403, kThreadNoPermission);
    notify(thread, "create", user);
    // Copied because the move on the next line empties the thread, while the reply still needs the
    // id.
    const std::string id = thread.id;
    mThreads.emplace(id, std::move(thread));
    return reply(200, R"({"data": {"thread_id": )" + threadServiceQuoted(id) + "}}");
  }
  if (path.size() < 2) return reply(404, R"({"error": "not found"})");
  auto found = mThreads.find(path[1]);
  if (found == mThreads.end()) return reply(404, R"({"error": "resource_not_found"})");
  Thread& thread = found->second;
  const std::string what = path.size() > 2 ? path[2] : "";

  if (what.empty() && request.method == "GET") return reply(200, R"({"data": )" + detailsOf(thread) + "}");
  if (what == "users" && path.size() == 3 && request.method == "GET") {
    std::string names;
    for (const auto& member : thread.members) names += (names.empty() ? "" : ", ") + threadServiceQuoted(member);
    return reply(200, R"({"data": {"affiliations": [)" + names + R"(]}, "properties": {"cursor": ""}})");
  }
  // The joining user is the one named in the path, not the requester, and joining twice changes
  // nothing. Joining and leaving send no notice.
  if (what == "user" && path.size() == 5 && path[4] == "join" && request.method == "POST") {
    thread.members.insert(path[3]);
    return reply(200, R"({"data": {"status": "ok", "detail": )" + detailsOf(thread) + "}}");
  }
  // Anyone named can leave, the owner included; the thread stays, with its owner unchanged, even
  // when no member is left.
  if (what == "user" && path.size() == 5 && path[4] == "quit" && request.method == "DELETE") {
    thread.members.erase(path[3]);
    return reply(200, R"({"data": {"status": "ok"}})");
  }
  // Everything below is for the owner. Others get 403 even for paths that do not exist, so new
  // endpoints open to all members belong above this line.
  if (user != thread.owner) return reply(403, kThreadNoPermission);
  if (what.empty() && request.method == "PUT") {
    // A body without a name sets the name to "". The rename comes before the notice so that the
    // notice carries the new name.
    thread.name = threadServiceString(body, "name");
    notify(thread, "update", user);
    return reply(200, R"({"data": {"name": )" + threadServiceQuoted(thread.name) + "}}");
  }
  if (what.empty() && request.method == "DELETE") {
    // The notice reads its audience from the thread, and erasing the entry would leave that
    // reference dangling, so it is sent first.
    notify(thread, "delete", user);
    mThreads.erase(found);
    return reply(200, R"({"data": {"status": "ok"}})");
  }
  if (what == "users" && path.size() == 4 && request.method == "DELETE") {
    // Removing someone who is not a member sends no kick and still answers 200, with the result
    // false.
    const bool removed = thread.members.erase(path[3]) != 0;
    if (removed) kick(thread, path[3], user);
    return reply(200, std::string(R"({"data": {"result": )") + (removed ? "true" : "false") + "}}");
  }
  return reply(404, R"({"error": "not served by the loopback thread service"})");
}

}  // namespace tenvik::test
