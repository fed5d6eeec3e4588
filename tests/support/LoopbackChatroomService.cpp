/*
 * Plays a chat room service for tests, in memory: it keeps rooms in mRooms, answers HTTP requests
 * about them and pushes the resulting MUC events to members through the chat server. HTTP requests
 * enter at answer, joins and leaves at mucUpload, and messageCheck decides whether a user's
 * message must be refused; all three work on the same rooms under mMutex. The helpers that take a
 * Room, along with now and attributesAnswer, do not lock and need the caller to hold that mutex.
 * An empty optional from answer or mucUpload means the request is not for this service.
 */
#include "tests/support/LoopbackChatroomService.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "tests/support/LoopbackInput.h"

namespace tenvik::test {
namespace {

using RoomServiceJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr char kNoPermission[] = R"({"error": "forbidden", "error_description": "you have no permission to do this"})";
// It is an ordinary time in milliseconds, so messageCheck compares it like any other end and needs
// no special case for endless mutes.
constexpr int64_t kForever = 4'638'873'600'000;  // what a mute without an end lasts until

// The path segments after "/<org>/<app>/" of |uri|, the query left out, each URL-decoded.
std::vector<std::string> roomServicePath(const std::string& uri) {
  const std::string path = uri.substr(0, uri.find('?'));
  std::vector<std::string> segments;
  // Starts past the leading slash. "/o/a/chatrooms/r1" splits into o, a, chatrooms and r1, and the
  // last two are returned. A trailing slash adds one empty segment at the end.
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string raw = path.substr(start, end - start);
    // Decoding happens after the split, so an encoded slash stays inside its segment instead of
    // starting a new one.
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A percent sign without two hex digits behind it is copied as it stands, so std::stoi only
      // ever sees valid hex. "%41" becomes "A", while "%4" stays "%4".
      if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        decoded += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += raw[i];
      }
    }
    segments.push_back(std::move(decoded));
    start = end + 1;
  }
  // With fewer than two segments the erase below would run past the end of the vector.
  if (segments.size() < 2) return {};
  segments.erase(segments.begin(), segments.begin() + 2);  // org and app
  return segments;
}

// The value of query parameter |name| of |uri|; "" when absent.
std::string roomServiceQuery(const std::string& uri, const std::string& name) {
  const size_t query = uri.find('?');
  if (query == std::string::npos) return {};
  // The added ampersands let the first and last parameters match the same pattern as those in
  // between, and keep "size" from matching inside "pagesize".
  const std::string text = "&" + uri.substr(query + 1) + "&";
  const size_t at = text.find("&" + name + "=");
  if (at == std::string::npos) return {};
  // The 2 covers the "&" and the "=". For "pagenum=2&pagesize=5" the text is
  // "&pagenum=2&pagesize=5&", so pagesize is found at 10 and its value starts at 10 + 8 + 2 = 20.
  // The value is returned without URL-decoding.
  const size_t from = at + name.size() + 2;
  return text.substr(from, text.find('&', from) - from);
}

// The names of a comma-separated path segment.
std::vector<std::string> roomServiceNames(const std::string& segment) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= segment.size()) {
    const size_t end = std::min(segment.find(',', start), segment.size());
    // Empty names are dropped, so "a,,b" gives a and b, and an empty segment gives no names.
    if (end > start) names.push_back(segment.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The strings of the array under key. A missing key or a value that is no array gives an empty
// list, and items that are not strings are skipped, so callers need no checks of their own.
std::vector<std::string> roomServiceStrings(const rapidjson::Value& object, const char* key) {
  std::vector<std::string> out;
  if (!object.IsObject() || !object.HasMember(key) || !object[key].IsArray()) return out;
  for (const auto& item : object[key].GetArray()) {
    if (item.IsString()) out.emplace_back(item.GetString(), item.GetStringLength());
  }
  return out;
}

// A missing member and one of another type both read as "". A caller that must tell absent from
// empty has to ask HasMember first, as the PUT of a room does.
std::string roomServiceString(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject() || !object.HasMember(key) || !object[key].IsString()) return {};
  return std::string(object[key].GetString(), object[key].GetStringLength());
}

void roomServiceString(RoomServiceJsonWriter& writer, const std::string& text) {
  // The explicit length keeps text with embedded null characters whole.
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// |text| as a JSON string literal.
std::string roomServiceQuoted(const std::string& text) {
  rapidjson::StringBuffer buffer;
  RoomServiceJsonWriter writer(buffer);
  roomServiceString(writer, text);
  return buffer.GetString();
}

TestHttpReply roomServiceBadNumber(const std::string& what) {
  return reply(400, R"({"error": "illegal_argument", "error_description": )" + roomServiceQuoted(what + " is no number") +
                        "}");
}

// The count in query parameter |name| of |uri|; |fallback| when absent or empty, none when it
// is no count.
std::optional<uint64_t> roomServiceCount(const std::string& uri, const std::string& name, uint64_t fallback) {
  const std::string text = roomServiceQuery(uri, name);
  return text.empty() ? std::optional<uint64_t>(fallback) : loopbackCount(text);
}

// The answer naming each of |users| as done: {"data": [{"result": true, "user": ...}, ...]}.
std::string roomServiceDone(const std::vector<std::string>& users) {
  rapidjson::StringBuffer buffer;
  RoomServiceJsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("data");
  writer.StartArray();
  // Each name is reported with true whether or not the request changed anything for it; a kick
  // that skips the owner still lists the owner here.
  for (const auto& user : users) {
    writer.StartObject();
    writer.Key("result");
    writer.Bool(true);
    writer.Key("user");
    roomServiceString(writer, user);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return buffer.GetString();
}

// {"data": [names...]}.
std::string roomServiceNameList(const std::set<std::string>& names) {
  rapidjson::StringBuffer buffer;
  RoomServiceJsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("data");
  writer.StartArray();
  for (const auto& name : names) roomServiceString(writer, name);
  writer.EndArray();
  writer.EndObject();
  return buffer.GetString();
}

}  // namespace

LoopbackChatroomService::LoopbackChatroomService(ChatTestServer& chat, Requester requester)
    : mChat(chat), mRequester(std::move(requester)) {}

// Pins the time seen by mutes, creation times and change events. It stays at this value until the
// next call, so a test ends a mute by setting a later time.
void LoopbackChatroomService::setClock(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mMutex);
  mNow = nowMs;
}

// Reads mNow without locking, because its callers already hold mMutex and a std::mutex must not be
// locked twice by one thread.
int64_t LoopbackChatroomService::now() const {
  if (mNow) return *mNow;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An unknown room and a room without members both give an empty set; use room to tell them apart.
std::set<std::string> LoopbackChatroomService::members(const std::string& roomId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mRooms.find(roomId);
  return found == mRooms.end() ? std::set<std::string>() : found->second.members;
}

std::map<std::string, std::pair<std::string, std::string>> LoopbackChatroomService::attributes(
    const std::string& roomId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mRooms.find(roomId);
  return found == mRooms.end() ? std::map<std::string, std::pair<std::string, std::string>>()
                               : found->second.attributes;
}

// Hands out a copy, so the caller can inspect it after the lock is released while requests go on
// changing the original.
std::optional<LoopbackChatroomService::Room> LoopbackChatroomService::room(const std::string& roomId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mRooms.find(roomId);
  if (found == mRooms.end()) return std::nullopt;
  return found->second;
}

// Includes mutes whose time has passed. Entries leave the map only through an unmute request or
// with the room, since expiry is judged on reading in messageCheck.
std::map<std::string, int64_t> LoopbackChatroomService::mutes(const std::string& roomId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mRooms.find(roomId);
  return found == mRooms.end() ? std::map<std::string, int64_t>() : found->second.mutes;
}

// The highest role wins, so the order of the tests matters: admins are members too and would
// otherwise be reported as "member". The owner is recognised even after leaving the member list.
std::string LoopbackChatroomService::roleOf(const Room& room, const std::string& user) const {
  if (user == room.owner) return "owner";
  if (room.admins.count(user) != 0) return "admin";
  if (room.members.count(user) != 0) return "member";
  return "none";
}

// The "permission" field depends on who asks, so the same room gives different details to its
// owner and to a plain member. The "roles" field lists each admin as its own one-key object.
std::string LoopbackChatroomService::details(const Room& room, const std::string& user) const {
  rapidjson::StringBuffer buffer;
  RoomServiceJsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("data");
  writer.StartArray();
  writer.StartObject();
  writer.Key("id");
  roomServiceString(writer, room.id);
  writer.Key("name");
  roomServiceString(writer, room.name);
  writer.Key("description");
  roomServiceString(writer, room.description);
  writer.Key("owner");
  roomServiceString(writer, room.owner);
  writer.Key("maxusers");
  writer.Int(room.maxUsers);
  writer.Key("affiliations_count");
  writer.Int(static_cast<int>(room.members.size()));
  writer.Key("created");
  writer.Int64(room.created);
  writer.Key("permission");
  roomServiceString(writer, roleOf(room, user));
  writer.Key("roles");
  writer.StartArray();
  for (const auto& admin : room.admins) {
    writer.StartObject();
    writer.Key("admin");
    roomServiceString(writer, admin);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  return buffer.GetString();
}

// Builds one event and delivers it to each current member not in skip. Membership is read at the
// moment of the call, so callers choose whether to change it before or after. Delivery happens
// with mMutex held, so it must not call back into a locking method of this service on the same
// thread.
void LoopbackChatroomService::tell(const Room& room, pb::MUCBody::Operation operation, const std::string& from,
                                   const std::set<std::string>& skip, const std::function<void(pb::MUCBody&)>& edit) {
  pb::MUCBody body;
  body.mutable_muc_id()->set_name(room.id);
  body.set_operation(operation);
  body.mutable_from()->set_name(from);
  body.set_is_chatroom(true);
  body.set_muc_member_count(static_cast<int32_t>(room.members.size()));
  // Runs after the common fields are set, so a caller can override them as well as add to them;
  // leaving a room relies on this to correct the member count.
  if (edit) edit(body);
  for (const auto& member : room.members) {
    if (skip.count(member) == 0) mChat.deliverMucEvent(member, from, body);
  }
}

// Takes users out on behalf of by, for kicks and for blocks. Users who are not members are
// skipped, and so is the owner, who cannot be removed this way.
void LoopbackChatroomService::removeFromRoom(Room& room, const std::vector<std::string>& users,
                                             const std::string& by) {
  for (const auto& user : users) {
    if (room.members.count(user) == 0 || user == room.owner) continue;
    // The removed user gets a KICK of their own, sent directly because the ABSENCE below goes only
    // to those who remain.
    pb::MUCBody kick;
    kick.mutable_muc_id()->set_name(room.id);
    kick.set_operation(pb::MUCBody::KICK);
    kick.mutable_from()->set_name(by);
    kick.add_to()->set_name(user);
    kick.set_is_chatroom(true);
    mChat.deliverMucEvent(user, by, kick);
    room.members.erase(user);
    room.admins.erase(user);
    dropAutoDeleted(room, user);
    // Sent after the erase, so the skip set can be empty and the count is already right: with
    // three members and one kicked, the other two hear of a count of 2.
    tell(room, pb::MUCBody::ABSENCE, user, {});
  }
}

// Removes the attributes that the departing user set with auto-delete. Attributes they set without
// it stay, and so do those another user has since taken over.
void LoopbackChatroomService::dropAutoDeleted(Room& room, const std::string& user) {
  for (auto it = room.attributes.begin(); it != room.attributes.end();) {
    if (it->second.second == user && room.autoDeleted.count(it->first) != 0) {
      // The flag goes first because it->first is no longer valid once the attribute is erased.
      room.autoDeleted.erase(it->first);
      it = room.attributes.erase(it);
    } else {
      ++it;
    }
  }
}

// Gives the error status for a message that must be refused. An empty result means no objection,
// which covers both a permitted message and a room id not held here.
std::optional<pb::Status> LoopbackChatroomService::messageCheck(const std::string& user, const std::string& roomId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mRooms.find(roomId);
  if (found == mRooms.end()) return std::nullopt;
  const Room& room = found->second;
  pb::Status status;
  if (room.members.count(user) == 0) {
    status.set_error_code(pb::Status::FAIL);
    status.set_reason("not in group or chatroom");
    return status;
  }
  const bool privileged = user == room.owner || room.admins.count(user) != 0;
  const auto mute = room.mutes.find(user);
  // The end itself is outside the mute: with an end of 5000 the user is muted at 4999 and free at
  // 5000.
  const bool muted = mute != room.mutes.end() && mute->second > now();
  // A personal mute applies to anyone, including the owner, the admins and users on the allowed
  // list. Mute-all spares those three groups.
  if (muted || (room.allMuted && !privileged && room.allowed.count(user) == 0)) {
    status.set_error_code(pb::Status::PERMISSION_DENIED);
    status.set_reason("user is mute");
    return status;
  }
  return std::nullopt;
}

// Handles joins and leaves sent over the chat connection. A known room answers OK to other
// operations too, without changing anything.
std::optional<pb::Status> LoopbackChatroomService::mucUpload(const std::string& user, const pb::Meta& meta) {
  if (meta.ns() != pb::Meta::MUC) return std::nullopt;
  pb::MUCBody body;
  if (!body.ParseFromString(meta.payload()) || !body.is_chatroom()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mMutex);
  pb::Status status;
  auto found = mRooms.find(body.muc_id().name());
  if (found == mRooms.end()) {
    status.set_error_code(pb::Status::FAIL);
    status.set_reason("muc_not_found");
    return status;
  }
  Room& room = found->second;
  status.set_error_code(pb::Status::OK);
  if (body.operation() == pb::MUCBody::JOIN) {
    // The block list is checked before the insert, so a blocked user neither enters the member
    // list nor causes an event.
    if (room.blocked.count(user) != 0) {
      status.set_error_code(pb::Status::FAIL);
      status.set_reason(user + " is in the blacklist");
      return status;
    }
    // Only a first join is announced; joining again answers OK in silence. The insert comes before
    // the event, so the count the others receive includes the newcomer.
    if (room.members.insert(user).second) {
      tell(room, pb::MUCBody::PRESENCE, user, {user}, [&](pb::MUCBody& event) { event.set_ext(body.ext()); });
    }
  } else if (body.operation() == pb::MUCBody::LEAVE) {
    if (room.members.count(user) != 0) {
      // The members are told while the user is still in the set, so the lambda lowers the count by
      // hand: with three members the event says 2. A leave from someone who is not a member is
      // answered OK without an event.
      tell(room, pb::MUCBody::ABSENCE, user, {user}, [&](pb::MUCBody& event) {
        event.set_muc_member_count(static_cast<int32_t>(room.members.size() - 1));
      });
      room.members.erase(user);
      room.admins.erase(user);
      dropAutoDeleted(room, user);
    }
  }
  return status;
}

// Routes one HTTP request. After the path checks it locks once for the rest of the call, so a
// change, its events and its reply are not interleaved with other requests.
std::optional<TestHttpReply> LoopbackChatroomService::answer(const TestHttpRequest& request) {
  std::vector<std::string> path = roomServicePath(request.uri);
  // "/sdk/chatrooms/<id>/mute/<user>": the muted-or-not query of the client's own user.
  if (path.size() >= 2 && path[0] == "sdk" && path[1] == "chatrooms") path.erase(path.begin());
  if (path.empty()) return std::nullopt;
  const bool rooms = path[0] == "chatrooms";
  const bool metadata = path.size() >= 3 && path[0] == "metadata" && path[1] == "chatroom";
  if (!rooms && !metadata) return std::nullopt;
  // Joined-count and other user paths are not rooms.
  if (rooms && path.size() >= 2 && path[1] == "user") return std::nullopt;
  // The callback runs before the lock is taken. Without one the user is the empty string.
  const std::string user = mRequester ? mRequester(request) : std::string();
  rapidjson::Document body;
  // A missing or malformed body becomes an empty object, because HasMember may only be called on
  // an object.
  if (!loopbackParseJson(body, request.body) || !body.IsObject()) body.SetObject();

  std::lock_guard<std::mutex> lock(mMutex);
  if (metadata) return attributesAnswer(request, path[2], path.size() > 3 ? path[3] : "", user);

  if (path.size() == 1 && request.method == "POST") {
    Room room;
    room.id = "room" + std::to_string(mNextRoom++);
    room.name = roomServiceString(body, "name");
    room.description = roomServiceString(body, "description");
    room.owner = user;
    room.created = now();
    if (body.HasMember("maxusers") && body["maxusers"].IsInt()) room.maxUsers = body["maxusers"].GetInt();
    room.members.insert(user);
    // Members named at creation are added without an event, and the set absorbs duplicates,
    // including the owner.
    for (const auto& member : roomServiceStrings(body, "members")) room.members.insert(member);
    // Copied before the move below, which may leave room.id empty. The id is only "room" and
    // digits, so it can go into the reply without JSON escaping.
    const std::string id = room.id;
    mRooms.emplace(id, std::move(room));
    return reply(200, R"({"data": {"id": ")" + id + R"("}})");
  }
  if (path.size() == 1 && request.method == "GET") {
    // Page "pagenum" (from 1) of "pagesize" rooms, with the count of all.
    const auto number = roomServiceCount(request.uri, "pagenum", 1);
    const auto size = roomServiceCount(request.uri, "pagesize", mRooms.size());
    if (!number) return roomServiceBadNumber("pagenum");
    if (!size) return roomServiceBadNumber("pagesize");
    // Pages past the end (or a product past 64 bits) list nothing.
    const uint64_t skipped = std::max<uint64_t>(*number, 1) - 1;
    // Testing the size for 0 first avoids a division by zero, and comparing before multiplying
    // avoids overflow. With 5 rooms and pages of 2, page 3 skips 2 pages and starts at 4, listing
    // one room; page 4 skips 3, more than 5 / 2 = 2, so it starts at 5 and lists none.
    const uint64_t first = *size == 0 || skipped > mRooms.size() / *size ? mRooms.size() : skipped * *size;
    std::string data;
    uint64_t index = 0;
    for (const auto& [id, room] : mRooms) {
      // Written as a difference because first + size could overflow with a huge page size; the
      // first test keeps the subtraction from going below zero.
      if (index >= first && index - first < *size) {
        data += std::string(data.empty() ? "" : ", ") + R"({"id": )" + roomServiceQuoted(id) + R"(, "name": )" +
                roomServiceQuoted(room.name) + R"(, "owner": )" + roomServiceQuoted(room.owner) +
                R"(, "affiliations_count": )" + std::to_string(room.members.size()) + "}";
      }
      ++index;
    }
    return reply(200, R"({"data": [)" + data + R"(], "count": )" + std::to_string(mRooms.size()) + "}");
  }
  if (path.size() < 2) return reply(404, R"({"error": "not found"})");
  auto found = mRooms.find(path[1]);
  if (found == mRooms.end()) return reply(404, R"({"error": "service_resource_not_found"})");
  Room& room = found->second;
  // Empty when the request is about the room itself, which the branches below use to tell reading,
  // changing and destroying a room from its sub-resources.
  const std::string what = path.size() > 2 ? path[2] : "";
  const bool manager = user == room.owner || room.admins.count(user) != 0;

  // The reads from here to the manager check are open to any requester, members or not.
  if (what.empty() && request.method == "GET") return reply(200, details(room, user));
  if (what == "roles" && request.method == "GET") {
    std::string data;
    for (const auto& admin : room.admins) {
      data += std::string(data.empty() ? "" : ", ") + R"({"role": "admin", "username": )" + roomServiceQuoted(admin) +
              R"(, "online": true})";
    }
    return reply(200, R"({"data": [)" + data + "]}");
  }
  if (what == "users" && request.method == "GET") {
    // Plain members only; the cursor is the index of the next one.
    std::vector<std::string> plain;
    for (const auto& member : room.members) {
      // The members are a sorted set, so the index used as cursor points at the same name between
      // calls as long as membership and roles do not change.
      if (member != room.owner && room.admins.count(member) == 0) plain.push_back(member);
    }
    const auto cursor = roomServiceCount(request.uri, "cursor", 0);
    const auto limit = roomServiceCount(request.uri, "limit", plain.size());
    if (!cursor) return roomServiceBadNumber("cursor");
    if (!limit) return roomServiceBadNumber("limit");
    rapidjson::StringBuffer buffer;
    RoomServiceJsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("data");
    writer.StartArray();
    // Both values are clamped to what is left, so oversized numbers cannot run past the list. With
    // 5 names, cursor 2 and limit 2 list indexes 2 and 3 and return "4"; cursor 4 then lists the
    // last one.
    size_t next = static_cast<size_t>(std::min<uint64_t>(*cursor, plain.size()));
    const size_t end = next + static_cast<size_t>(std::min<uint64_t>(*limit, plain.size() - next));
    for (; next < end; ++next) roomServiceString(writer, plain[next]);
    writer.EndArray();
    writer.Key("cursor");
    // An empty cursor tells the client that the listing is complete.
    roomServiceString(writer, next < plain.size() ? std::to_string(next) : std::string());
    writer.EndObject();
    return reply(200, buffer.GetString());
  }
  if (what == "announcement" && request.method == "GET") {
    rapidjson::StringBuffer buffer;
    RoomServiceJsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("data");
    writer.StartObject();
    writer.Key("announcement");
    roomServiceString(writer, room.announcement);
    writer.EndObject();
    writer.EndObject();
    return reply(200, buffer.GetString());
  }

  // The number of segments separates two reads of the allowed list: five ask about the user in the
  // last segment, four ask for the whole list, which is for managers only.
  if (what == "white" && path.size() == 5 && request.method == "GET") {
    return reply(200, std::string(R"({"data": {"white": )") + (room.allowed.count(path[4]) ? "true" : "false") + "}}");
  }
  if (what == "mute" && path.size() == 4 && request.method == "GET") {
    return reply(200, std::string(R"({"data": )") + (room.mutes.count(path[3]) ? "true" : "false") + "}");
  }

  // Everything below reads the room's lists or changes the room: owner or admins only.
  if (!manager) return reply(403, kNoPermission);
  if (what == "blocks" && request.method == "GET") return reply(200, roomServiceNameList(room.blocked));
  if (what == "white" && path.size() == 4 && request.method == "GET") return reply(200, roomServiceNameList(room.allowed));
  if (what == "mute" && path.size() == 3 && request.method == "GET") {
    std::string data;
    for (const auto& [name, expire] : room.mutes) {
      data += std::string(data.empty() ? "" : ", ") + R"({"user": )" + roomServiceQuoted(name) + R"(, "expire": )" +
              std::to_string(expire) + "}";
    }
    return reply(200, R"({"data": [)" + data + "]}");
  }
  if (what == "users" && path.size() == 4 && request.method == "DELETE") {
    const std::vector<std::string> names = roomServiceNames(path[3]);
    removeFromRoom(room, names, user);
    return reply(200, roomServiceDone(names));
  }
  if (what == "blocks" && request.method == "POST") {
    const std::vector<std::string> names = roomServiceStrings(body, "usernames");
    // Blocking works for users outside the room too: they get no event here, but mucUpload refuses
    // their later join. A blocked owner is listed but stays in the room.
    for (const auto& name : names) room.blocked.insert(name);
    removeFromRoom(room, names, user);
    return reply(200, roomServiceDone(names));
  }
  if (what == "blocks" && path.size() == 5 && request.method == "DELETE") {
    const std::vector<std::string> names = roomServiceNames(path[4]);
    // Lifting a block does not bring the user back; they have to join again.
    for (const auto& name : names) room.blocked.erase(name);
    return reply(200, roomServiceDone(names));
  }
  if (what == "white" && request.method == "POST") {
    const std::vector<std::string> names = roomServiceStrings(body, "usernames");
    // Names need not belong to members. The list takes effect only while the room is muted as a
    // whole.
    for (const auto& name : names) room.allowed.insert(name);
    tell(room, pb::MUCBody::ADD_USER_WHITE_LIST, user, {user}, [&](pb::MUCBody& event) {
      for (const auto& name : names) event.add_to()->set_name(name);
    });
    return reply(200, roomServiceDone(names));
  }
  if (what == "white" && path.size() == 5 && request.method == "DELETE") {
    const std::vector<std::string> names = roomServiceNames(path[4]);
    for (const auto& name : names) room.allowed.erase(name);
    tell(room, pb::MUCBody::REMOVE_USER_WHITE_LIST, user, {user}, [&](pb::MUCBody& event) {
      for (const auto& name : names) event.add_to()->set_name(name);
    });
    return reply(200, roomServiceDone(names));
  }
  if (what.empty() && request.method == "DELETE") {
    // Admins pass the manager check above, but only the owner may destroy the room.
    if (user != room.owner) return reply(403, kNoPermission);
    // The members must hear of it before the erase, since the member list goes with the room.
    tell(room, pb::MUCBody::DESTROY, user, {user});
    // room is a reference into the map and dangles after the erase, so the id is copied first.
    const std::string id = room.id;
    mRooms.erase(found);
    return reply(200, R"({"data": {"success": true, "id": ")" + id + R"("}})");
  }
  if (what.empty() && request.method == "PUT") {
    const std::string newOwner = roomServiceString(body, "newowner");
    // A transfer ends the request here, so a name or description in the same body is not applied.
    if (!newOwner.empty()) {
      if (user != room.owner || room.members.count(newOwner) == 0) return reply(403, kNoPermission);
      // Kept because room.owner is overwritten on the next line and the event must still come from
      // the previous owner, who remains a plain member unless made admin again.
      const std::string oldOwner = room.owner;
      room.owner = newOwner;
      room.admins.erase(newOwner);
      tell(room, pb::MUCBody::ASSIGN_OWNER, oldOwner, {oldOwner},
           [&](pb::MUCBody& event) { event.add_to()->set_name(newOwner); });
      return reply(200, R"({"data": {"newowner": true}})");
    }
    std::string changed;
    // HasMember decides, not the value, so an empty name is stored as a change while an absent one
    // leaves the old name alone.
    if (body.HasMember("name")) {
      room.name = roomServiceString(body, "name");
      changed += R"("name": true)";
    }
    if (body.HasMember("description")) {
      room.description = roomServiceString(body, "description");
      changed += std::string(changed.empty() ? "" : ", ") + R"("description": true)";
    }
    // The members hear of the new name or description with the time of the change.
    rapidjson::StringBuffer change;
    RoomServiceJsonWriter changeWriter(change);
    changeWriter.StartObject();
    changeWriter.Key("last_modified");
    roomServiceString(changeWriter, std::to_string(now()));
    if (body.HasMember("name")) {
      changeWriter.Key("name");
      roomServiceString(changeWriter, room.name);
    }
    if (body.HasMember("description")) {
      changeWriter.Key("description");
      roomServiceString(changeWriter, room.description);
    }
    changeWriter.EndObject();
    // Sent even when neither field is in the body; the event then carries last_modified alone and
    // the reply has an empty data object.
    tell(room, pb::MUCBody::UPDATE, user, {user}, [&](pb::MUCBody& event) {
      event.mutable_event_info()->set_ext(change.GetString());
    });
    return reply(200, R"({"data": {)" + changed + "}}");
  }
  if (what == "admin" && request.method == "POST") {
    const std::string admin = roomServiceString(body, "newadmin");
    // New admins must already be members, and leaving or being kicked clears both sets, so an
    // admin is always in the room.
    if (user != room.owner || room.members.count(admin) == 0) return reply(403, kNoPermission);
    room.admins.insert(admin);
    tell(room, pb::MUCBody::ADD_ADMIN, user, {user}, [&](pb::MUCBody& event) { event.add_to()->set_name(admin); });
    return reply(200, R"({"data": {"newadmin": )" + roomServiceQuoted(admin) + "}}");
  }
  if (what == "admin" && request.method == "DELETE" && path.size() > 3) {
    const std::string admin = path[3];
    // The erase is both the test and the change. The owner check stands first so that a request
    // from anyone else stops before it can erase.
    if (user != room.owner || room.admins.erase(admin) == 0) return reply(403, kNoPermission);
    tell(room, pb::MUCBody::REMOVE_ADMIN, user, {user}, [&](pb::MUCBody& event) { event.add_to()->set_name(admin); });
    return reply(200, R"({"data": {"result": "success", "oldadmin": )" + roomServiceQuoted(admin) + "}}");
  }
  if (what == "mute" && request.method == "POST") {
    const std::vector<std::string> names = roomServiceStrings(body, "usernames");
    // A missing duration, or one that is no integer, stays negative and means a mute without end.
    int64_t duration = -1;
    if (body.HasMember("mute_duration") && body["mute_duration"].IsInt64()) duration = body["mute_duration"].GetInt64();
    // At time 5000 a duration of 1000 ends at 6000. A duration of 0 ends at once, since
    // messageCheck needs an end later than now.
    const int64_t expire = duration < 0 ? kForever : now() + duration;
    rapidjson::StringBuffer buffer;
    RoomServiceJsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("data");
    writer.StartArray();
    std::string mutedJson;
    for (const auto& name : names) {
      // Muting someone again replaces the earlier end rather than adding to it.
      room.mutes[name] = expire;
      writer.StartObject();
      writer.Key("result");
      writer.Bool(true);
      writer.Key("user");
      roomServiceString(writer, name);
      writer.Key("expire");
      writer.Int64(expire);
      writer.EndObject();
      // Collects the same ends for the event, whose ext maps each name to its time, as in
      // {"user_mute_time": {"amy": 6000}}.
      mutedJson += std::string(mutedJson.empty() ? "" : ", ") + roomServiceQuoted(name) + ": " + std::to_string(expire);
    }
    writer.EndArray();
    writer.EndObject();
    tell(room, pb::MUCBody::ADD_MUTE, user, {user}, [&](pb::MUCBody& event) {
      for (const auto& name : names) event.add_to()->set_name(name);
      event.set_ext(R"({"user_mute_time": {)" + mutedJson + "}}");
    });
    return reply(200, buffer.GetString());
  }
  if (what == "mute" && request.method == "DELETE" && path.size() > 3) {
    const std::vector<std::string> names = roomServiceNames(path[3]);
    std::string data;
    for (const auto& name : names) {
      // Erasing a name that is not muted does nothing, and it is still reported and announced as
      // done.
      room.mutes.erase(name);
      data += std::string(data.empty() ? "" : ", ") + R"({"result": true, "user": )" + roomServiceQuoted(name) + "}";
    }
    tell(room, pb::MUCBody::REMOVE_MUTE, user, {user}, [&](pb::MUCBody& event) {
      for (const auto& name : names) event.add_to()->set_name(name);
    });
    return reply(200, R"({"data": [)" + data + "]}");
  }
  if (what == "ban" && (request.method == "POST" || request.method == "DELETE")) {
    // Mute-all on and off: the answer carries the state the room is left in.
    room.allMuted = request.method == "POST";
    // Only the room-wide flag changes; personal mutes and the allowed list are kept and apply
    // again as before.
    tell(room, room.allMuted ? pb::MUCBody::BAN_GROUP : pb::MUCBody::REMOVE_BAN_GROUP, user, {user});
    return reply(200, std::string(R"({"data": {"mute": )") + (room.allMuted ? "true" : "false") + "}}");
  }
  if (what == "announcement" && request.method == "POST") {
    room.announcement = roomServiceString(body, "announcement");
    // An empty, missing or non-string announcement counts as deleting it, which changes the kind
    // of event sent.
    const bool deleted = room.announcement.empty();
    tell(room, deleted ? pb::MUCBody::DELETE_ANNOUNCEMENT : pb::MUCBody::UPDATE_ANNOUNCEMENT, user, {user},
         [&](pb::MUCBody& event) { event.set_reason(room.announcement); });
    return reply(200, R"({"data": {"result": true}})");
  }
  // Only managers get this far; for other users an unknown sub-resource has already ended in the
  // 403 above.
  return reply(404, R"({"error": "not served by the loopback room service"})");
}

// Reads, sets and deletes a room's attributes, each stored as a pair of value and the user who set
// it. rest is the segment after the room id. The caller holds mMutex.
TestHttpReply LoopbackChatroomService::attributesAnswer(const TestHttpRequest& request, const std::string& roomId,
                                                        const std::string& rest, const std::string& user) {
  auto found = mRooms.find(roomId);
  if (found == mRooms.end()) return reply(404, R"({"error": "service_resource_not_found"})");
  Room& room = found->second;
  rapidjson::Document body;
  if (!loopbackParseJson(body, request.body) || !body.IsObject()) body.SetObject();

  // POST is the read here. It comes before the membership check, so users outside the room can
  // read attributes but not change them.
  if (request.method == "POST" && rest.empty()) {
    const std::vector<std::string> keys = roomServiceStrings(body, "keys");
    rapidjson::StringBuffer buffer;
    RoomServiceJsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("data");
    writer.StartObject();
    for (const auto& [key, entry] : room.attributes) {
      // Without any keys in the request the whole map is returned; keys the room does not hold are
      // left out rather than reported.
      if (!keys.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
      roomServiceString(writer, entry.first);
    }
    writer.EndObject();
    writer.EndObject();
    return reply(200, buffer.GetString());
  }
  // Changes are made in the name of the requester; further path segments are not consulted for the
  // user.
  if (rest != "user" || room.members.count(user) == 0) return reply(403, kNoPermission);
  const std::string path = request.uri.substr(0, request.uri.find('?'));
  // The 7 is the length of "/forced". The size is tested first because the subtraction would wrap
  // around on a shorter path.
  const bool forced = path.size() >= 7 && path.compare(path.size() - 7, 7, "/forced") == 0;

  std::vector<std::string> succeeded;
  std::map<std::string, std::string> failed;
  std::map<std::string, std::string> properties;
  const bool setting = request.method == "PUT";
  if (setting) {
    const bool autoDelete = roomServiceString(body, "autoDelete") == "DELETE";
    if (!body.HasMember("metaData") || !body["metaData"].IsObject()) return reply(400, R"({"error": "bad body"})");
    for (const auto& member : body["metaData"].GetObject()) {
      const std::string key(member.name.GetString(), member.name.GetStringLength());
      const std::string value = member.value.IsString() ? member.value.GetString() : "";
      auto held = room.attributes.find(key);
      // A key belongs to whoever set it last. Someone else's key is refused unless forced, and the
      // loop goes on, so one refusal does not stop the other keys.
      if (held != room.attributes.end() && held->second.second != user && !forced) {
        failed[key] = key + " is not part of you";
        continue;
      }
      // A forced write also takes over the key, so from now on the previous holder is the one
      // refused.
      room.attributes[key] = {value, user};
      // The mark follows the latest write: setting a key again without auto-delete makes it
      // outlast the user's stay.
      if (autoDelete) {
        room.autoDeleted.insert(key);
      } else {
        room.autoDeleted.erase(key);
      }
      succeeded.push_back(key);
      properties[key] = value;
    }
  } else if (request.method == "DELETE") {
    // Keys are handled in order against the current map, so a key listed twice is deleted the
    // first time and reported as missing the second, and appears in both lists of the reply.
    for (const auto& key : roomServiceStrings(body, "keys")) {
      auto held = room.attributes.find(key);
      if (held == room.attributes.end()) {
        failed[key] = key + " is not exist";
      } else if (held->second.second != user && !forced) {
        failed[key] = key + " is not part of you";
      } else {
        room.attributes.erase(held);
        // Kept in step with the attributes, so that a later attribute of the same name does not
        // inherit the mark.
        room.autoDeleted.erase(key);
        succeeded.push_back(key);
      }
    }
  } else {
    return reply(404, R"({"error": "not served by the loopback room service"})");
  }

  // Partial success is still a 200. If a is the user's and b is held by another, successKeys is
  // ["a"] and errorKeys is {"b": "b is not part of you"}.
  rapidjson::StringBuffer answerText;
  RoomServiceJsonWriter answerWriter(answerText);
  answerWriter.StartObject();
  answerWriter.Key("data");
  answerWriter.StartObject();
  answerWriter.Key("successKeys");
  answerWriter.StartArray();
  for (const auto& key : succeeded) roomServiceString(answerWriter, key);
  answerWriter.EndArray();
  answerWriter.Key("errorKeys");
  answerWriter.StartObject();
  for (const auto& [key, text] : failed) {
    answerWriter.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    roomServiceString(answerWriter, text);
  }
  answerWriter.EndObject();
  answerWriter.EndObject();
  answerWriter.EndObject();

  // The room hears only of keys that changed, and of nothing when all failed. After a delete
  // properties is empty, so the event names the keys without values.
  if (!succeeded.empty()) {
    rapidjson::StringBuffer eventText;
    RoomServiceJsonWriter eventWriter(eventText);
    eventWriter.StartObject();
    eventWriter.Key("result");
    eventWriter.StartObject();
    eventWriter.Key("successKeys");
    eventWriter.StartArray();
    for (const auto& key : succeeded) roomServiceString(eventWriter, key);
    eventWriter.EndArray();
    eventWriter.EndObject();
    eventWriter.Key("properties");
    eventWriter.StartObject();
    for (const auto& [key, value] : properties) {
      eventWriter.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
      roomServiceString(eventWriter, value);
    }
    eventWriter.EndObject();
    eventWriter.EndObject();
    const std::string ext = eventText.GetString();
    tell(room, setting ? pb::MUCBody::SET_METADATA : pb::MUCBody::DELETE_METADATA, user, {user},
         [&](pb::MUCBody& event) { event.mutable_event_info()->set_ext(ext); });
  }
  return reply(200, answerText.GetString());
}

}  // namespace tenvik::test
