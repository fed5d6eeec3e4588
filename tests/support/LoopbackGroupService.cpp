/*
 * Plays the group side of a chat service in memory: it answers the REST endpoints of groups and
 * hands the chat server the events that follow from each change. answer() finds the user behind
 * the token, takes the mutex, and deals with listings and creation itself; answerAttributes()
 * takes members' attributes and answerGroup() the endpoints of one group. Those check the user's
 * role, change the group, and then call notify() or notifyAll(), which build each event from the
 * group as it now stands. The mutex is held until the answer is ready, so a request's changes and
 * events are not mixed with another's. The free functions at the top read and write the URLs and
 * JSON.
 */
#include "tests/support/LoopbackGroupService.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "mucbody.pb.h"
#include "tests/support/LoopbackInput.h"

namespace tenvik::test {
namespace {

// Turns each "%" followed by two hex digits into that byte, so "a%2Cb" becomes "a,b". An
// incomplete escape such as "%4" is copied as it is, and "+" stays a plus.
std::string groupServiceDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before it decodes, so an encoded "&" or "=" inside a value survives. A piece without "="
// is dropped, and of a repeated key the last value stays.
std::map<std::string, std::string> groupServiceQuery(const std::string& query) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (!pair.empty() && eq != std::string::npos) {
      values[groupServiceDecoded(pair.substr(0, eq))] = groupServiceDecoded(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return values;
}

// |text| as a JSON string literal. A name held as UTF-16 may hold a lone surrogate (bytes ED A0..BF
// xx here, which no UTF-8 text holds); it goes out as its escape, as a UTF-16 server writes it.
std::string groupServiceQuote(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The writer does not validate by default, so surrogate bytes pass through unchanged for the
  // loop below to find.
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  const std::string raw(buffer.GetString(), buffer.GetSize());
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(raw[at]); };
    if (byte(i) == 0xED && i + 2 < raw.size() && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF) {
      const unsigned unit = 0xD000u | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", unit);
      out += escape;
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string groupServiceList(const std::vector<std::string>& names) {
  std::string out = "[";
  // A size above 1 means something already follows the bracket, so a comma is due. The other list
  // builders here use the same test.
  for (const std::string& name : names) out += (out.size() > 1 ? "," : "") + groupServiceQuote(name);
  return out + "]";
}

// The comma-separated names of a path segment.
std::vector<std::string> groupServiceSplit(const std::string& segment) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= segment.size()) {
    size_t comma = segment.find(',', start);
    if (comma == std::string::npos) comma = segment.size();
    if (comma > start) names.push_back(groupServiceDecoded(segment.substr(start, comma - start)));
    start = comma + 1;
  }
  return names;
}

// A missing key, a value that is not a string and an empty string all come back as "", so callers
// cannot tell them apart.
std::string groupServiceText(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return {};
  auto member = object.FindMember(key);
  return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : std::string();
}

bool groupServiceFlag(const rapidjson::Value& object, const char* key, bool fallback) {
  if (!object.IsObject()) return fallback;
  auto member = object.FindMember(key);
  return member != object.MemberEnd() && member->value.IsBool() ? member->value.GetBool() : fallback;
}

// Entries that are not strings are skipped, and a missing or wrong value gives an empty list.
std::vector<std::string> groupServiceNames(const rapidjson::Value& object, const char* key) {
  std::vector<std::string> names;
  if (!object.IsObject()) return names;
  auto member = object.FindMember(key);
  if (member == object.MemberEnd() || !member->value.IsArray()) return names;
  for (const auto& name : member->value.GetArray()) {
    if (name.IsString()) names.emplace_back(name.GetString());
  }
  return names;
}

TestHttpReply groupServiceJson(const std::string& body) {
  return reply(200, body, {{"Content-Type", "application/json"}});
}

TestHttpReply groupServiceError(int status, const std::string& kind, const std::string& description) {
  return reply(status, R"({"error":)" + groupServiceQuote(kind) + R"(,"error_description":)" +
                           groupServiceQuote(description) + "}");
}

TestHttpReply groupServiceDenied() { return groupServiceError(403, "forbidden", "you have no permission to do this"); }

// The refusal of |user|, whom the group blocks, to join it.
TestHttpReply groupServiceBlocked(const std::string& user) {
  return groupServiceError(403, "forbidden", "user " + user + " is in the blacklist");
}

TestHttpReply groupServiceBadNumber(const std::string& what) {
  return groupServiceError(400, "illegal_argument", what + " is no number");
}

// The page [|start|, |start| + |size|) of |count| entries, cut to the entries there are.
std::pair<size_t, size_t> groupServicePage(uint64_t start, uint64_t size, size_t count) {
  const size_t first = static_cast<size_t>(std::min<uint64_t>(start, count));
  return {first, first + static_cast<size_t>(std::min<uint64_t>(size, count - first))};
}

// The "data" array of per-user results.
std::string groupServiceResults(const std::vector<std::string>& users, const std::string& extra = {}) {
  std::string out = "[";
  for (const std::string& user : users) {
    out += (out.size() > 1 ? "," : "") + std::string(R"({"result":true,"user":)") + groupServiceQuote(user) + extra +
           "}";
  }
  return R"({"data":)" + out + "]}";
}

std::string groupServiceFileJson(const std::string& id, const std::string& name, const std::string& owner,
                                 int64_t created, size_t size) {
  return R"({"file_id":)" + groupServiceQuote(id) + R"(,"file_name":)" + groupServiceQuote(name) +
         R"(,"file_owner":)" + groupServiceQuote(owner) + R"(,"created":)" + std::to_string(created) +
         R"(,"file_size":)" + std::to_string(size) + "}";
}

}  // namespace

// The chat server is held by reference and must outlive this service. Without a token function no
// user is known, and each group request is answered 401.
LoopbackGroupService::LoopbackGroupService(ChatTestServer& chat,
                                           std::function<std::string(const std::string& token)> userOfToken)
    : mChat(chat), mUserOfToken(std::move(userOfToken)) {}

// The caller holds mMutex, since the last value is stored. Two calls within millisecond 1000 give
// 1000 and 1001, and a system clock set back still yields rising times.
int64_t LoopbackGroupService::nowLocked() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Strictly rising, so files sort by creation.
  mLastNow = std::max(now, mLastNow + 1);
  return mLastNow;
}

// The owner, the admins and the plain members are held apart, so all three places have to be
// looked at.
bool LoopbackGroupService::isOccupant(const Group& group, const std::string& user) {
  return group.owner == user || group.admins.count(user) != 0 || group.members.count(user) != 0;
}

// Returns a set of its own, so a caller can go through it whatever happens to the group's sets,
// and a user found in two roles is counted once.
std::set<std::string> LoopbackGroupService::everyone(const Group& group) {
  std::set<std::string> all(group.admins);
  all.insert(group.members.begin(), group.members.end());
  if (!group.owner.empty()) all.insert(group.owner);
  return all;
}

std::set<std::string> LoopbackGroupService::occupants(const std::string& groupId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mGroups.find(groupId);
  return found == mGroups.end() ? std::set<std::string>() : everyone(found->second);
}

// Only a sender outside a known group is refused; an unknown group gives none, which leaves the
// message to other checks.
std::optional<pb::Status> LoopbackGroupService::messageCheck(const std::string& user, const std::string& groupId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mGroups.find(groupId);
  if (found == mGroups.end() || isOccupant(found->second, user)) return std::nullopt;
  pb::Status status;
  status.set_error_code(pb::Status::FAIL);
  status.set_reason("not in group or chatroom");
  return status;
}

std::optional<LoopbackGroupService::Group> LoopbackGroupService::group(const std::string& groupId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mGroups.find(groupId);
  if (found == mGroups.end()) return std::nullopt;
  return found->second;
}

// Sets the end of the mute directly, in ms since 1970 like the mutes set over REST. No event is
// sent, and an unknown group is ignored.
void LoopbackGroupService::setMute(const std::string& groupId, const std::string& user, int64_t until) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mGroups.find(groupId);
  if (found != mGroups.end()) found->second.mutes[user] = until;
}

// The event goes to every occupant on each call, also when the state was already the same.
void LoopbackGroupService::setDisabled(const std::string& groupId, bool disabled) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mGroups.find(groupId);
  if (found == mGroups.end()) return;
  found->second.disabled = disabled;
  notifyAll(found->second, disabled ? pb::MUCBody::DISABLE_GROUP : pb::MUCBody::ABLE_GROUP, "admin", {});
}

std::optional<std::string> LoopbackGroupService::sharedFileBytes(const std::string& groupId,
                                                                 const std::string& fileId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mGroups.find(groupId);
  if (found == mGroups.end()) return std::nullopt;
  for (const SharedFile& file : found->second.files) {
    if (file.id == fileId) return file.bytes;
  }
  return std::nullopt;
}

// Entries read "<recipient>:<operation number>:<group id>", in the order the events were handed to
// the chat server.
std::vector<std::string> LoopbackGroupService::sentEvents() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSent;
}

// Sends one event to one user. The caller holds mMutex, because the event counter, the clock and
// the sent list change here. Name and member count are taken from the group as passed, so callers
// change the group first and notify afterwards.
void LoopbackGroupService::notify(const std::string& to, const Group& group, int operation, const std::string& from,
                                  const std::vector<std::string>& targets, const std::string& reason,
                                  const std::string& info) {
  pb::MUCBody body;
  body.mutable_muc_id()->set_name(group.id);
  body.mutable_muc_id()->set_domain("conference.tenvik.chat");
  body.set_operation(static_cast<pb::MUCBody::Operation>(operation));
  body.mutable_from()->set_name(from);
  // The targets are the users the event is about, not its recipient, who is named in the meta
  // below.
  for (const std::string& target : targets) body.add_to()->set_name(target);
  if (!reason.empty()) body.set_reason(reason);
  if (!info.empty()) body.mutable_event_info()->set_ext(info);
  body.set_is_chatroom(false);
  body.set_muc_name(group.name);
  body.set_muc_member_count(static_cast<int32_t>(everyone(group).size()));
  pb::Meta meta;
  // The counter gives each delivered event its own id, also when the same change is told to
  // several users.
  meta.set_id(7'000'000'000'000ULL + mNextMeta++);
  meta.set_ns(pb::Meta::MUC);
  meta.set_timestamp(static_cast<uint64_t>(nowLocked()));
  meta.mutable_from()->set_name(group.id);
  meta.mutable_from()->set_domain("conference.tenvik.chat");
  meta.mutable_to()->set_name(to);
  meta.set_payload(body.SerializeAsString());
  mSent.push_back(to + ":" + std::to_string(operation) + ":" + group.id);
  mChat.deliver(to, meta);
}

// Reaches the occupants of this moment. Someone just taken out of the group is no longer among
// them and needs a notify() of their own; an empty exception leaves nobody out.
void LoopbackGroupService::notifyAll(const Group& group, int operation, const std::string& from,
                                     const std::vector<std::string>& targets, const std::string& reason,
                                     const std::string& except, const std::string& info) {
  for (const std::string& user : everyone(group)) {
    if (user != except) notify(user, group, operation, from, targets, reason, info);
  }
}

// The answer depends on who asks: the permission and the shield flag are those of the viewer, and
// an outsider gets "none".
std::string LoopbackGroupService::groupJson(const Group& group, const std::string& viewer) const {
  std::string permission = "none";
  if (group.owner == viewer) {
    permission = "owner";
  } else if (group.admins.count(viewer) != 0) {
    permission = "admin";
  } else if (group.members.count(viewer) != 0) {
    permission = "member";
  }
  std::string roles = "[";
  for (const std::string& admin : group.admins) {
    roles += (roles.size() > 1 ? "," : "") + std::string(R"({"admin":)") + groupServiceQuote(admin) + "}";
  }
  roles += "]";
  // Creation sets the style: 0 is private, 1 private with members allowed to invite, 2 public with
  // approval, 3 public and open to join.
  const bool isPublic = group.style >= 2;
  return R"({"id":)" + groupServiceQuote(group.id) + R"(,"name":)" + groupServiceQuote(group.name) +
         R"(,"description":)" + groupServiceQuote(group.description) + R"(,"owner":)" + groupServiceQuote(group.owner) +
         R"(,"public":)" + (isPublic ? "true" : "false") + R"(,"membersonly":)" +
         (group.style == 2 ? "true" : "false") + R"(,"allowinvites":)" + (group.style == 1 ? "true" : "false") +
         R"(,"maxusers":)" + std::to_string(group.maxUsers) + R"(,"invite_need_confirm":)" +
         (group.inviteNeedConfirm ? "true" : "false") + R"(,"custom":)" + groupServiceQuote(group.custom) +
         R"(,"affiliations_count":)" + std::to_string(everyone(group).size()) + R"(,"mute":)" +
         (group.allMuted ? "true" : "false") + R"(,"shieldgroup":)" +
         (group.shielding.count(viewer) != 0 ? "true" : "false") + R"(,"permission":)" +
         groupServiceQuote(permission) + R"(,"disabled":)" + (group.disabled ? "true" : "false") + R"(,"roles":)" + roles + "}";
}

// Finds the endpoint by searching the path, as other segments may come before it. None means the
// request is not about groups, and nothing has been changed or checked by then.
std::optional<TestHttpReply> LoopbackGroupService::answer(const TestHttpRequest& request) {
  std::string path = request.uri;
  std::string query;
  if (const size_t mark = path.find('?'); mark != std::string::npos) {
    query = path.substr(mark + 1);
    path.resize(mark);
  }
  const size_t metadataAt = path.find("/sdk/metadata/chatgroup/");
  const bool sdk = path.find("/sdk/chatgroups/") != std::string::npos;
  const bool publicList = path.find("/publicchatgroups") != std::string::npos;
  const size_t joinedAt = path.find("/joined_chatgroups");
  // The public and joined lists have no slash right before "chatgroups", so this search does not
  // find them and they need their own tests above.
  size_t at = path.find("/chatgroups");
  if (metadataAt == std::string::npos && !sdk && !publicList && joinedAt == std::string::npos &&
      at == std::string::npos) {
    return std::nullopt;
  }

  const std::string authorization = request.header("Authorization").value_or("");
  // A header without the prefix gives an empty token, which still goes to the token function; an
  // empty user in return means 401.
  const std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
  const std::string user = mUserOfToken ? mUserOfToken(token) : std::string();
  if (user.empty()) return groupServiceError(401, "unauthorized", "token missing or unknown");
  const auto params = groupServiceQuery(query);
  auto param = [&params](const std::string& key) {
    auto found = params.find(key);
    return found == params.end() ? std::string() : found->second;
  };

  // Held until the answer is returned, through answerGroup(), answerAttributes() and the delivery
  // of events. The mutex is not recursive, so nothing called from here may use the public methods
  // that lock it, such as occupants() or messageCheck().
  std::lock_guard<std::mutex> lock(mMutex);
  // 24 is the length of the metadata prefix, so what is passed on starts with the group id.
  if (metadataAt != std::string::npos) return answerAttributes(request, user, path.substr(metadataAt + 24));
  // The user's groups (by page or all).
  if (joinedAt != std::string::npos || path.find("/chatgroups/user/") != std::string::npos) {
    // The suffix is 13 characters; checking the length first keeps the subtraction from wrapping
    // on a short path.
    const bool count = path.size() >= 13 && path.compare(path.size() - 13, 13, "/joined_count") == 0;
    // The pointers stay good because the lock is held and mGroups does not change before the
    // answer is built.
    std::vector<const Group*> joined;
    for (const auto& [id, group] : mGroups) {
      if (isOccupant(group, user)) joined.push_back(&group);
    }
    if (count) return groupServiceJson(R"({"data":)" + std::to_string(joined.size()) + "}");
    std::pair<size_t, size_t> page{0, joined.size()};
    // Without a page size all groups are listed. Pages count from 0: with 25 groups and a size of
    // 10, page 2 starts at 20 and lists five, and page 3 is above 25 / 10 = 2 and lists nothing.
    if (!param("pagesize").empty()) {
      const auto size = loopbackCount(param("pagesize"));
      const auto number = loopbackCount(param("pagenum").empty() ? "0" : param("pagenum"));
      if (!size) return groupServiceBadNumber("pagesize");
      if (!number) return groupServiceBadNumber("pagenum");
      // A page past the end (or a product past 64 bits) lists nothing.
      const uint64_t start = *size == 0 || *number > joined.size() / *size ? joined.size() : *number * *size;
      page = groupServicePage(start, *size, joined.size());
    }
    std::string list = "[";
    for (size_t i = page.first; i < page.second; ++i) {
      list += (list.size() > 1 ? "," : "") + groupJson(*joined[i], user);
    }
    list += "]";
    return groupServiceJson(R"({"entities":)" + list + R"(,"data":)" + list + "}");
  }
  if (publicList) {
    std::vector<const Group*> listed;
    for (const auto& [id, group] : mGroups) {
      if (group.style >= 2) listed.push_back(&group);
    }
    // The cursor is simply the index of the next group, as text. With 5 public groups and a limit
    // of 2 the answers carry "2", then "4", then an empty cursor that ends the listing. A group
    // destroyed in between shifts the later ones.
    const auto from = param("cursor").empty() ? std::optional<uint64_t>(0) : loopbackCount(param("cursor"));
    const auto limit = param("limit").empty() ? std::optional<uint64_t>(listed.size()) : loopbackCount(param("limit"));
    if (!from) return groupServiceBadNumber("cursor");
    if (!limit) return groupServiceBadNumber("limit");
    std::string list = "[";
    const auto [first, end] = groupServicePage(*from, *limit, listed.size());
    size_t i = first;
    for (; i < end; ++i) {
      list += (list.size() > 1 ? "," : "") + std::string(R"({"id":)") + groupServiceQuote(listed[i]->id) +
              R"(,"name":)" + groupServiceQuote(listed[i]->name) + "}";
    }
    const std::string cursor = i < listed.size() ? std::to_string(i) : std::string();
    return groupServiceJson(R"({"data":)" + list + R"(],"cursor":)" + groupServiceQuote(cursor) + "}");
  }

  // Both offsets leave the slash in front of the id, so the remainder is either empty or starts
  // with "/".
  std::string rest = path.substr(sdk ? path.find("/sdk/chatgroups/") + 15 : at + 11);
  rapidjson::Document json;
  // A body that is not a JSON object counts as an empty one, so fields fall back to their defaults
  // instead of failing the request.
  if (!loopbackParseJson(json, request.body) || !json.IsObject()) json.SetObject();
  if (rest.empty() || rest == "/") {
    if (request.method != "POST") return groupServiceError(405, "method_not_allowed", "");
    Group group;
    group.id = std::to_string(300000000 + mNextGroup++);
    group.name = groupServiceText(json, "name");
    group.description = groupServiceText(json, "description");
    group.owner = user;
    const bool isPublic = groupServiceFlag(json, "public", false);
    // The join rule matters only for public groups and the invite rule only for private ones. A
    // body with "public" and "membersonly" true gives 2; one with neither "public" nor
    // "allowinvites" gives 0.
    group.style = isPublic ? (groupServiceFlag(json, "membersonly", false) ? 2 : 3)
                           : (groupServiceFlag(json, "allowinvites", false) ? 1 : 0);
    if (json.HasMember("maxusers") && json["maxusers"].IsInt()) group.maxUsers = json["maxusers"].GetInt();
    group.inviteNeedConfirm = groupServiceFlag(json, "invite_need_confirm", true);
    group.custom = groupServiceText(json, "custom");
    const std::string welcome = groupServiceText(json, "welcome");
    // std::move alone moves nothing: the key is read before the assignment empties the local
    // group. From here on the stored group must be used.
    Group& stored = mGroups[group.id] = std::move(group);
    for (const std::string& invitee : groupServiceNames(json, "members")) {
      // Skips the creator, who is the owner already, and a name listed twice once it has been
      // added directly.
      if (invitee == user || isOccupant(stored, invitee)) continue;
      // With confirmation an invitee is only remembered and joins through "/invite_verify";
      // without it the invitee is a member at once.
      if (stored.inviteNeedConfirm) {
        stored.invited.insert(invitee);
        notify(invitee, stored, pb::MUCBody::INVITE, user, {invitee}, welcome);
      } else {
        stored.members.insert(invitee);
        notify(invitee, stored, pb::MUCBody::DIRECT_JOINED, user, {invitee}, welcome);
      }
    }
    return groupServiceJson(R"({"data":{"id":)" + groupServiceQuote(stored.id) + "}}");
  }
  rest.erase(0, 1);
  const size_t slash = rest.find('/');
  // "/300000001/users/u1" splits into the id "300000001" and the remainder "/users/u1". Only the
  // id is decoded here; names in the remainder are decoded after they have been split.
  const std::string groupId = groupServiceDecoded(rest.substr(0, slash));
  rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  auto found = mGroups.find(groupId);
  if (found == mGroups.end()) return groupServiceError(404, "resource_not_found", "group " + groupId + " not found");
  Group& group = found->second;

  if (sdk) {
    // "/<id>/mute/<user>": whether that user is muted.
    const std::string who = groupServiceDecoded(rest.substr(rest.rfind('/') + 1));
    return groupServiceJson(std::string(R"({"data":)") + (group.mutes.count(who) != 0 ? "true" : "false") + "}");
  }
  return answerGroup(request, user, group, rest);
}

// Runs with mMutex held by answer(). Its refusals carry a numeric error_code in place of the error
// word used by the other group endpoints.
TestHttpReply LoopbackGroupService::answerAttributes(const TestHttpRequest& request, const std::string& user,
                                                     const std::string& rest) {
  // "<id>/user/<member>" (PUT: set) or "<id>/get" (POST: read).
  const size_t slash = rest.find('/');
  auto found = mGroups.find(groupServiceDecoded(rest.substr(0, slash)));
  auto refuse = [](int status, int code, const std::string& text) {
    return reply(status, R"({"error_code":)" + std::to_string(code) + R"(,"error_description":)" +
                             groupServiceQuote(text) + "}");
  };
  // The missing slash must be caught here, since substr() below would throw on npos.
  if (found == mGroups.end() || slash == std::string::npos) return refuse(404, 60003, "group not found");
  Group& group = found->second;
  if (!isOccupant(group, user)) return refuse(404, 60003, "user is not in the group");
  const std::string tail = rest.substr(slash);
  rapidjson::Document body;
  if (!loopbackParseJson(body, request.body) || !body.IsObject()) body.SetObject();
  if (request.method == "PUT" && tail.rfind("/user/", 0) == 0) {
    const std::string member = groupServiceDecoded(tail.substr(6));
    // Users may set their own attributes; those of others take the owner or an admin.
    if (member != user && group.owner != user && group.admins.count(user) == 0) {
      return refuse(403, 60002, "you have no permission to do this");
    }
    auto data = body.FindMember("metaData");
    if (data == body.MemberEnd() || !data->value.IsObject()) return refuse(400, 60005, "no attributes");
    std::string properties;
    for (const auto& entry : data->value.GetObject()) {
      // The given entries are merged into the stored ones, so keys not named keep their values,
      // and values that are not strings are skipped. The same text then serves the event and the
      // answer.
      if (!entry.value.IsString()) continue;
      group.attributes[member][entry.name.GetString()] = entry.value.GetString();
      properties += (properties.empty() ? "" : ",") + groupServiceQuote(entry.name.GetString()) + ":" +
                    groupServiceQuote(entry.value.GetString());
    }
    // The event carries the change in its information text.
    const std::string ext = R"({"username":)" + groupServiceQuote(member) + R"(,"properties":{)" + properties + "}}";
    for (const std::string& other : everyone(group)) {
      // The user who made the change learns of it from the answer. When an admin changes a
      // member's attributes, that member is told like the rest.
      if (other == user) continue;
      // Built here and not through notify(): this event carries the group, the operation, the
      // sender and the information text, without the group's name, member count or recipient.
      pb::MUCBody event;
      event.mutable_muc_id()->set_name(group.id);
      event.set_operation(pb::MUCBody::GROUP_MEMBER_METADATA_UPDATE);
      event.mutable_from()->set_name(user);
      event.mutable_event_info()->set_ext(ext);
      pb::Meta meta;
      meta.set_id(7'000'000'000'000ULL + mNextMeta++);
      meta.set_ns(pb::Meta::MUC);
      meta.set_timestamp(static_cast<uint64_t>(nowLocked()));
      meta.mutable_from()->set_name(group.id);
      meta.mutable_from()->set_domain("conference.tenvik.chat");
      meta.set_payload(event.SerializeAsString());
      mSent.push_back(other + ":" + std::to_string(pb::MUCBody::GROUP_MEMBER_METADATA_UPDATE) + ":" + group.id);
      mChat.deliver(other, meta);
    }
    return groupServiceJson(R"({"data":{)" + properties + "}}");
  }
  if (request.method == "POST" && tail == "/get") {
    const std::vector<std::string> targets = groupServiceNames(body, "targets");
    const std::vector<std::string> keys = groupServiceNames(body, "properties");
    std::string out;
    for (const std::string& member : targets) {
      auto stored = group.attributes.find(member);
      // A member without stored attributes is left out of the answer, while one whose stored keys
      // do not match the request appears with an empty object.
      if (stored == group.attributes.end()) continue;
      std::string values;
      for (const auto& [key, value] : stored->second) {
        // An empty list of keys means all of them.
        if (!keys.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        values += (values.empty() ? "" : ",") + groupServiceQuote(key) + ":" + groupServiceQuote(value);
      }
      out += (out.empty() ? "" : ",") + groupServiceQuote(member) + ":{" + values + "}";
    }
    return groupServiceJson(R"({"data":{)" + out + "}}");
  }
  return refuse(404, 0, "no such attribute endpoint");
}

// Needs mMutex held and a group that lives in mGroups. Each branch checks the role, changes the
// group, sends the events and answers; a path or method that fits none runs down to the 404 at the
// end.
TestHttpReply LoopbackGroupService::answerGroup(const TestHttpRequest& request, const std::string& user, Group& group,
                                                const std::string& rest) {
  const std::string& method = request.method;
  rapidjson::Document body;
  if (!loopbackParseJson(body, request.body) || !body.IsObject()) body.SetObject();
  // The roles are worked out once, before any change, so they describe the user as the request
  // arrived. A manager is the owner or an admin.
  const bool owner = group.owner == user;
  const bool manager = owner || group.admins.count(user) != 0;
  const bool occupant = isOccupant(group, user);
  auto segmentNames = [&rest](const std::string& head) { return groupServiceSplit(rest.substr(head.size())); };
  // compare() copes with a remainder shorter than the head, which then simply does not match.
  auto starts = [&rest](const std::string& head) { return rest.compare(0, head.size(), head) == 0; };

  if (rest.empty()) {
    if (method == "GET") return groupServiceJson(R"({"data":[)" + groupJson(group, user) + "]}");
    if (method == "DELETE") {
      if (!owner) return groupServiceDenied();
      // The occupants are told while the group still exists, as the events are built from it.
      // Erasing it ends the reference, so the id is copied first for the answer.
      notifyAll(group, pb::MUCBody::DESTROY, user, {}, {}, user);
      const std::string id = group.id;
      mGroups.erase(id);
      return groupServiceJson(R"({"data":{"id":)" + groupServiceQuote(id) + R"(,"success":true}})");
    }
    if (method == "PUT") {
      if (!manager) return groupServiceDenied();
      const std::string newOwner = groupServiceText(body, "newowner");
      // A change of owner is handled alone: name, description and custom text in the same body are
      // not applied.
      if (!newOwner.empty()) {
        if (!owner || !isOccupant(group, newOwner)) return groupServiceDenied();
        // The order keeps each user in one role: the new owner leaves the other sets, and the old
        // one joins the members before the field is overwritten. With owner u1 and admin u2, u2
        // becomes the owner and u1 a plain member.
        group.admins.erase(newOwner);
        group.members.erase(newOwner);
        group.members.insert(group.owner);
        group.owner = newOwner;
        notifyAll(group, pb::MUCBody::ASSIGN_OWNER, user, {newOwner});
        return groupServiceJson(R"({"data":{"newowner":true}})");
      }
      std::string changed;
      for (const char* key : {"name", "description", "custom"}) {
        // Only fields given as strings are touched. An empty string is a value like any other and
        // clears the field.
        if (!body.HasMember(key) || !body[key].IsString()) continue;
        const std::string value = body[key].GetString();
        if (std::string(key) == "name") group.name = value;
        if (std::string(key) == "description") group.description = value;
        if (std::string(key) == "custom") group.custom = value;
        changed += (changed.empty() ? "" : ",") + std::string("\"") + key + "\":true";
      }
      // The other occupants hear of the change with its time.
      std::string info = R"({"last_modified":)" + groupServiceQuote(std::to_string(nowLocked()));
      for (const char* key : {"name", "description", "custom"}) {
        if (body.HasMember(key) && body[key].IsString()) info += std::string(",\"") + key + "\":" + groupServiceQuote(body[key].GetString());
      }
      // A request that changed nothing sends no event. The closing brace of the information text
      // is added here.
      if (!changed.empty()) notifyAll(group, pb::MUCBody::UPDATE, user, {}, {}, user, info + "}");
      return groupServiceJson(R"({"data":{)" + changed + "}}");
    }
  }
  if (rest == "/users" && method == "GET") {
    if (!occupant) return groupServiceDenied();
    // Lists the plain members alone, sorted by name; the owner and the admins are found in the
    // group's details.
    const std::vector<std::string> all(group.members.begin(), group.members.end());
    const std::map<std::string, std::string> params = groupServiceQuery(
        request.uri.find('?') == std::string::npos ? std::string() : request.uri.substr(request.uri.find('?') + 1));
    const auto named = [&params](const char* key) {
      auto found = params.find(key);
      return found == params.end() ? std::optional<std::string>() : found->second;
    };
    // Paging works as in the public list: the cursor is an index into the sorted names and comes
    // back empty at the end.
    const auto from = named("cursor") ? loopbackCount(*named("cursor")) : std::optional<uint64_t>(0);
    const auto limit = named("limit") ? loopbackCount(*named("limit")) : std::optional<uint64_t>(all.size());
    if (!from) return groupServiceBadNumber("cursor");
    if (!limit) return groupServiceBadNumber("limit");
    std::vector<std::string> page;
    const auto [first, end] = groupServicePage(*from, *limit, all.size());
    size_t i = first;
    for (; i < end; ++i) page.push_back(all[i]);
    const std::string cursor = i < all.size() ? std::to_string(i) : std::string();
    return groupServiceJson(R"({"data":)" + groupServiceList(page) + R"(,"cursor":)" + groupServiceQuote(cursor) + "}");
  }
  if (starts("/users/") && method == "DELETE") {
    if (!manager) return groupServiceDenied();
    std::vector<std::string> removed;
    for (const std::string& name : segmentNames("/users/")) {
      // The owner cannot be removed, and names not in the group are passed over and missing from
      // the answer.
      if (name == group.owner || !isOccupant(group, name)) continue;
      group.admins.erase(name);
      group.members.erase(name);
      removed.push_back(name);
      // The removed user is no longer an occupant, so the kick is sent to that user directly.
      // Removing u1 and u2 in one request lets u2 see u1 leave before being kicked too.
      notify(name, group, pb::MUCBody::KICK, user, {name});
      notifyAll(group, pb::MUCBody::ABSENCE, name, {}, {}, user);
    }
    return groupServiceJson(groupServiceResults(removed));
  }
  if (rest == "/invite" && method == "POST") {
    // Plain members may invite only in style 1; the owner and admins may in all styles.
    if (!occupant || (!manager && group.style != 1)) return groupServiceDenied();
    const std::string welcome = groupServiceText(body, "welcome");
    std::vector<std::string> invited;
    for (const std::string& invitee : groupServiceNames(body, "usernames")) {
      // Occupants and blocked users are skipped without an error and are missing from the answer.
      if (isOccupant(group, invitee) || group.bans.count(invitee) != 0) continue;
      invited.push_back(invitee);
      if (group.inviteNeedConfirm) {
        group.invited.insert(invitee);
        notify(invitee, group, pb::MUCBody::INVITE, user, {invitee}, welcome);
      } else {
        group.members.insert(invitee);
        notify(invitee, group, pb::MUCBody::DIRECT_JOINED, user, {invitee}, welcome);
        // After a direct join the others see the newcomer arrive; the newcomer already has the
        // event above.
        notifyAll(group, pb::MUCBody::PRESENCE, invitee, {}, {}, invitee);
      }
    }
    return groupServiceJson(groupServiceResults(invited));
  }
  if (rest == "/invite_verify" && method == "POST") {
    const std::string invitee = groupServiceText(body, "invitee").empty() ? user : groupServiceText(body, "invitee");
    // Users can answer only for themselves, and erasing uses the invitation up whether it is
    // accepted or declined. The name is compared first, so a request on behalf of somebody else
    // leaves that invitation in place.
    if (invitee != user || group.invited.erase(invitee) == 0) return groupServiceDenied();
    const bool accept = groupServiceFlag(body, "verifyResult", false);
    if (accept) {
      group.members.insert(invitee);
      // The owner hears of the acceptance and then, with the other occupants, of the arrival.
      notify(group.owner, group, pb::MUCBody::INVITE_ACCEPT, invitee, {group.owner});
      notifyAll(group, pb::MUCBody::PRESENCE, invitee, {}, {}, invitee);
    } else {
      notify(group.owner, group, pb::MUCBody::INVITE_DECLINE, invitee, {group.owner}, groupServiceText(body, "reason"));
    }
    return groupServiceJson(R"({"data":{"result":true}})");
  }
  if (rest == "/apply" && method == "POST") {
    if (occupant) return groupServiceError(403, "forbidden", "user already in group");
    if (group.bans.count(user) != 0) return groupServiceBlocked(user);
    if (group.style < 2) return groupServiceDenied();
    // The owner and the admins count toward the limit, so a group for 3 with an owner, an admin
    // and a member is full.
    if (everyone(group).size() >= static_cast<size_t>(group.maxUsers)) {
      return groupServiceError(403, "forbidden", "member list is full");
    }
    // Style 3 lets the user in at once. Style 2 only remembers the application and tells the owner
    // and the admins, who answer it through "/apply_verify".
    if (group.style == 3) {
      group.members.insert(user);
      notifyAll(group, pb::MUCBody::PRESENCE, user, {}, {}, user);
    } else {
      group.applicants.insert(user);
      for (const std::string& admin : everyone(group)) {
        if (admin == group.owner || group.admins.count(admin) != 0) {
          notify(admin, group, pb::MUCBody::APPLY, user, {admin}, groupServiceText(body, "message"));
        }
      }
    }
    return groupServiceJson(R"({"data":{"result":true}})");
  }
  if (rest == "/apply_verify" && method == "POST") {
    const std::string applicant = groupServiceText(body, "applicant");
    // Erasing both checks that there is an application and uses it up, so a second answer to it is
    // refused.
    if (!manager || group.applicants.erase(applicant) == 0) return groupServiceDenied();
    if (group.bans.count(applicant) != 0) return groupServiceBlocked(applicant);
    // A missing verifyResult counts as a decline, as it does for invitations.
    if (groupServiceFlag(body, "verifyResult", false)) {
      group.members.insert(applicant);
      notify(applicant, group, pb::MUCBody::APPLY_ACCEPT, user, {applicant});
      notifyAll(group, pb::MUCBody::PRESENCE, applicant, {}, {}, applicant);
    } else {
      notify(applicant, group, pb::MUCBody::APPLY_DECLINE, user, {applicant}, groupServiceText(body, "reason"));
    }
    return groupServiceJson(R"({"data":{"result":true}})");
  }
  if (rest == "/quit" && method == "DELETE") {
    if (!occupant) return groupServiceDenied();
    // An owner has to hand the group over or destroy it, so the group is not left without one.
    if (owner) return groupServiceError(403, "forbidden", "owner can not quit group");
    group.admins.erase(user);
    group.members.erase(user);
    // The user has been taken out already, so the event reaches just those who stay.
    notifyAll(group, pb::MUCBody::ABSENCE, user, {});
    return groupServiceJson(R"({"data":{"result":true}})");
  }
  if (rest == "/admin" && method == "POST") {
    const std::string admin = groupServiceText(body, "newadmin");
    // Erasing from the members is check and move in one: an outsider, an admin or the owner is not
    // in that set and gets the refusal.
    if (!owner || group.members.erase(admin) == 0) return groupServiceDenied();
    group.admins.insert(admin);
    notifyAll(group, pb::MUCBody::ADD_ADMIN, user, {admin});
    return groupServiceJson(R"({"data":{"newadmin":)" + groupServiceQuote(admin) + "}}");
  }
  if (starts("/admin/") && method == "DELETE") {
    const std::string admin = groupServiceDecoded(rest.substr(7));
    if (!owner || group.admins.erase(admin) == 0) return groupServiceDenied();
    // A former admin stays in the group as a plain member.
    group.members.insert(admin);
    notifyAll(group, pb::MUCBody::REMOVE_ADMIN, user, {admin});
    return groupServiceJson(R"({"data":{"result":"success","oldadmin":)" + groupServiceQuote(admin) + "}}");
  }
  if (rest == "/mute") {
    if (method == "GET") {
      if (!occupant) return groupServiceDenied();
      std::string list = "[";
      for (const auto& [name, until] : group.mutes) {
        list += (list.size() > 1 ? "," : "") + std::string(R"({"user":)") + groupServiceQuote(name) +
                R"(,"expire":)" + std::to_string(until) + "}";
      }
      return groupServiceJson(R"({"data":)" + list + "]}");
    }
    if (method == "POST") {
      if (!manager) return groupServiceDenied();
      int64_t duration = 0;
      if (body.HasMember("mute_duration") && body["mute_duration"].IsInt64()) duration = body["mute_duration"].GetInt64();
      // The duration is in milliseconds. A negative one stands for the fixed end written here, and
      // a missing one gives 0, a mute that ends at the present time. All names in the request
      // share the same end.
      const int64_t until = duration < 0 ? int64_t{4638873600000} : nowLocked() + duration;
      std::vector<std::string> muted;
      std::string out = "[";
      for (const std::string& name : groupServiceNames(body, "usernames")) {
        if (!isOccupant(group, name)) continue;
        // Muting a user again replaces the earlier end.
        group.mutes[name] = until;
        muted.push_back(name);
        out += (out.size() > 1 ? "," : "") + std::string(R"({"result":true,"user":)") + groupServiceQuote(name) +
               R"(,"expire":)" + std::to_string(until) + "}";
      }
      // One event names all muted users together and goes to every occupant, the requester
      // included; if nobody was muted, none is sent.
      if (!muted.empty()) notifyAll(group, pb::MUCBody::ADD_MUTE, user, muted);
      return groupServiceJson(R"({"data":)" + out + "]}");
    }
  }
  if (starts("/mute/") && method == "DELETE") {
    if (!manager) return groupServiceDenied();
    std::vector<std::string> unmuted;
    for (const std::string& name : segmentNames("/mute/")) {
      if (group.mutes.erase(name) != 0) unmuted.push_back(name);
    }
    if (!unmuted.empty()) notifyAll(group, pb::MUCBody::REMOVE_MUTE, user, unmuted);
    return groupServiceJson(groupServiceResults(unmuted));
  }
  // This mutes or unmutes the group as a whole. Blocked users are kept in bans, which
  // "/blocks/users" below manages.
  if (rest == "/ban" && (method == "POST" || method == "DELETE")) {
    if (!manager) return groupServiceDenied();
    group.allMuted = method == "POST";
    notifyAll(group, group.allMuted ? pb::MUCBody::BAN_GROUP : pb::MUCBody::REMOVE_BAN_GROUP, user, {});
    return groupServiceJson(std::string(R"({"data":{"mute":)") + (group.allMuted ? "true" : "false") + "}}");
  }
  if (rest == "/shield" && (method == "POST" || method == "DELETE")) {
    if (!occupant) return groupServiceDenied();
    if (method == "POST") {
      // A setting of this user alone: it shows as "shieldgroup" in the details this user asks for,
      // and nobody is told.
      group.shielding.insert(user);
    } else {
      group.shielding.erase(user);
    }
    return groupServiceJson(R"({"data":{"result":true}})");
  }
  if (rest == "/blocks/users") {
    if (!manager) return groupServiceDenied();
    if (method == "GET") {
      return groupServiceJson(R"({"data":)" +
                              groupServiceList(std::vector<std::string>(group.bans.begin(), group.bans.end())) + "}");
    }
    if (method == "POST") {
      std::vector<std::string> blocked;
      for (const std::string& name : groupServiceNames(body, "usernames")) {
        if (name == group.owner) continue;
        // Blocking comes before the occupancy test, so outsiders can be blocked as well. An open
        // invitation or application is dropped with it, and can no longer be used to get in.
        group.bans.insert(name);
        group.invited.erase(name);
        group.applicants.erase(name);
        blocked.push_back(name);
        if (!isOccupant(group, name)) continue;
        // A blocked member is put out of the group as a removed member is: she is told, the
        // others see her leave.
        group.admins.erase(name);
        group.members.erase(name);
        notify(name, group, pb::MUCBody::KICK, user, {name});
        notifyAll(group, pb::MUCBody::ABSENCE, name, {}, {}, user);
      }
      return groupServiceJson(groupServiceResults(blocked));
    }
  }
  // Unblocking does not bring the user back into the group; it only allows joining or being
  // invited again.
  if (starts("/blocks/users/") && method == "DELETE") {
    if (!manager) return groupServiceDenied();
    std::vector<std::string> unblocked;
    for (const std::string& name : segmentNames("/blocks/users/")) {
      if (group.bans.erase(name) != 0) unblocked.push_back(name);
    }
    return groupServiceJson(groupServiceResults(unblocked));
  }
  if (rest == "/white/users") {
    if (method == "GET") {
      if (!occupant) return groupServiceDenied();
      return groupServiceJson(
          R"({"data":)" + groupServiceList(std::vector<std::string>(group.allowed.begin(), group.allowed.end())) + "}");
    }
    if (method == "POST") {
      if (!manager) return groupServiceDenied();
      const std::vector<std::string> added = groupServiceNames(body, "usernames");
      group.allowed.insert(added.begin(), added.end());
      // All the given names are added and reported, also those already on the list, in a single
      // event to every occupant.
      if (!added.empty()) notifyAll(group, pb::MUCBody::ADD_USER_WHITE_LIST, user, added);
      return groupServiceJson(groupServiceResults(added));
    }
  }
  if (starts("/white/users/")) {
    if (method == "GET") {
      const std::string who = groupServiceDecoded(rest.substr(13));
      return groupServiceJson(std::string(R"({"data":{"white":)") + (group.allowed.count(who) ? "true" : "false") + "}}");
    }
    if (method == "DELETE") {
      if (!manager) return groupServiceDenied();
      std::vector<std::string> removed;
      for (const std::string& name : segmentNames("/white/users/")) {
        // Only names that were on the list are reported, and an event is sent only if there was
        // one.
        if (group.allowed.erase(name) != 0) removed.push_back(name);
      }
      if (!removed.empty()) notifyAll(group, pb::MUCBody::REMOVE_USER_WHITE_LIST, user, removed);
      return groupServiceJson(groupServiceResults(removed));
    }
  }
  if (rest == "/announcement") {
    if (!occupant) return groupServiceDenied();
    if (method == "GET") {
      return groupServiceJson(R"({"data":{"announcement":)" + groupServiceQuote(group.announcement) + "}}");
    }
    if (method == "POST") {
      if (!manager) return groupServiceDenied();
      group.announcement = groupServiceText(body, "announcement");
      // An empty text means the announcement was deleted and selects the other event. A new text
      // travels in the event's reason, and the requester is not told.
      notifyAll(group, group.announcement.empty() ? pb::MUCBody::DELETE_ANNOUNCEMENT : pb::MUCBody::UPDATE_ANNOUNCEMENT,
                user, {}, group.announcement, user);
      return groupServiceJson(R"({"data":{"id":)" + groupServiceQuote(group.id) + R"(,"result":true}})");
    }
  }
  if (rest == "/share_files") {
    if (!occupant) return groupServiceDenied();
    if (method == "GET") {
      std::string list = "[";
      // Files are appended as they arrive, so going backwards lists the newest first.
      for (auto it = group.files.rbegin(); it != group.files.rend(); ++it) {
        list += (list.size() > 1 ? "," : "") + groupServiceFileJson(it->id, it->name, it->owner, it->created,
                                                                     it->bytes.size());
      }
      return groupServiceJson(R"({"data":)" + list + "]}");
    }
    if (method == "POST") {
      for (TestHttpPart& part : request.parts()) {
        if (part.name != "file") continue;
        SharedFile file;
        file.id = "sf-" + std::to_string(mNextFile++);
        // The name comes from the file part, else from the "filename" header, else it is just
        // "file".
        file.name = part.filename.value_or(request.header("filename").value_or("file"));
        file.owner = user;
        file.created = nowLocked();
        file.bytes = std::move(part.data);
        // The description is built before the file is moved into the group, which takes the bytes
        // and their size with it. It goes out in the event's reason and in the answer.
        const std::string json =
            groupServiceFileJson(file.id, file.name, file.owner, file.created, file.bytes.size());
        group.files.push_back(std::move(file));
        notifyAll(group, pb::MUCBody::UPLOAD_FILE, user, {}, R"({"data":)" + json + "}", user);
        return groupServiceJson(R"({"data":)" + json + "}");
      }
      return groupServiceError(400, "invalid_parameter", "no file part");
    }
  }
  if (starts("/share_files/")) {
    if (!occupant) return groupServiceDenied();
    const std::string fileId = groupServiceDecoded(rest.substr(13));
    auto file = std::find_if(group.files.begin(), group.files.end(),
                             [&fileId](const SharedFile& f) { return f.id == fileId; });
    // A file is looked up in this group alone, so an id from another group is answered 404.
    if (file == group.files.end()) return groupServiceError(404, "resource_not_found", "file not found");
    if (method == "GET") return reply(200, file->bytes, {{"Content-Type", "application/octet-stream"}});
    if (method == "DELETE") {
      // Besides the owner and the admins, the user who uploaded the file may delete it.
      if (!manager && file->owner != user) return groupServiceDenied();
      group.files.erase(file);
      // The id is a copy decoded from the path, so it is still good after the file is erased; it
      // goes out as the event's reason.
      notifyAll(group, pb::MUCBody::DELETE_FILE, user, {}, fileId, user);
      return groupServiceJson(R"({"data":{"file_id":)" + groupServiceQuote(fileId) + R"(,"result":true}})");
    }
  }
  // Known paths called with a method they do not handle end here as well; method and path are
  // named to make a failing test easy to read.
  return groupServiceError(404, "resource_not_found", "no such group endpoint: " + method + " " + rest);
}

}  // namespace tenvik::test
