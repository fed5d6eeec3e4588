/*
 * Turns an HTTP request into a reply by matching its path, then reads or changes the per-user
 * record in mAccounts. answer() strips the query, picks the user out of the path and passes what
 * follows to one handler for each group of endpoints. Each handler takes mMutex itself, so
 * answer() must not hold it when it dispatches, while helpers such as roster(), otherDevices() and
 * presenceRecord() run under the handler's lock. Changes that other people or devices should hear
 * of go out through mChat before the reply is returned. Test code reads the same records through
 * the public getters, or blocks on mChanged until a request brings the expected state.
 */
#include "tests/support/LoopbackAccountService.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "rosterbody.pb.h"
#include "statisticsbody.pb.h"
#include "tests/support/LoopbackInput.h"

namespace tenvik::test {
namespace {

// Decodes one "%XX" at a time: "a%20b" gives "a b". A percent sign without two hex digits after
// it, as in "50%" or "%4", is copied unchanged, so std::stoi only ever sees two hex digits.
std::string accountPercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test comes first so that the two digits exist, and the casts are needed because
    // std::isxdigit is undefined for negative char values, which UTF-8 bytes can be.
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

// Quotes |text| as a JSON string, escaping the quote, the backslash and the newline. Use it for
// plain text; values already held as raw JSON must be inserted without it or they would be quoted
// twice.
std::string accountJsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // The newline becomes the two characters \n, and continue keeps the raw one from being
    // appended as well.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Wall-clock milliseconds since the epoch. Silent modes keep this unit, while presence divides by
// 1000 and keeps seconds.
int64_t accountNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The decoded value of the query parameter |name| of |uri| ("" when absent).
std::string accountQueryValue(const std::string& uri, const std::string& name) {
  // Walks the parts between "&" and returns the first match. Names are compared undecoded; only
  // the value is decoded.
  const size_t query = uri.find('?');
  if (query == std::string::npos) return {};
  size_t at = query + 1;
  while (at < uri.size()) {
    size_t end = uri.find('&', at);
    if (end == std::string::npos) end = uri.size();
    const std::string part = uri.substr(at, end - at);
    const size_t equals = part.find('=');
    // Comparing exactly the text before "=" means a search for "user" does not stop at
    // "username=x". A part without "=" is skipped.
    if (equals != std::string::npos && part.compare(0, equals, name) == 0) {
      return accountPercentDecoded(part.substr(equals + 1));
    }
    at = end + 1;
  }
  return {};
}

// Splits "<anything><marker><user>/<rest>" into user and rest; false when |path| has no marker.
bool accountSplitUserPath(const std::string& path, const std::string& marker, std::string& user, std::string& rest) {
  // The first occurrence of the marker counts: "/org/app/users/bob/contacts/users/al" with
  // "/users/" gives user "bob" and rest "contacts/users/al". |rest| stays percent-encoded so that
  // later splitting at "/" is not confused by an encoded slash.
  const size_t at = path.find(marker);
  if (at == std::string::npos) return false;
  const size_t from = at + marker.size();
  const size_t slash = path.find('/', from);
  user = accountPercentDecoded(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
  rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  // An empty name counts as no match, although |user| and |rest| have been written by then.
  return !user.empty();
}

// The user named after |prefix| in |rest| ("contacts/users/bob" with "contacts/users/": "bob").
std::optional<std::string> accountTail(const std::string& rest, const std::string& prefix) {
  // rfind with position 0 is a starts-with test. A bare prefix with no name behind it is no match.
  if (rest.rfind(prefix, 0) != 0 || rest.size() == prefix.size()) return std::nullopt;
  const std::string name = rest.substr(prefix.size());
  // The slash is looked for before decoding, so a deeper path is refused while a name holding
  // "%2F" is still accepted.
  if (name.find('/') != std::string::npos) return std::nullopt;
  return accountPercentDecoded(name);
}

}  // namespace

std::optional<TestHttpReply> LoopbackAccountService::answer(const TestHttpRequest& request) {
  // Without a "?" find returns npos, and substr then takes the whole URI.
  const std::string path = request.uri.substr(0, request.uri.find('?'));
  static constexpr char kPushReport[] = "/push/report";
  // sizeof counts the terminating zero, hence the "- 1". The size test must come before compare,
  // whose start position would otherwise wrap around on a shorter path and throw.
  if (request.method == "POST" && path.size() >= sizeof(kPushReport) - 1 &&
      path.compare(path.size() - (sizeof(kPushReport) - 1), std::string::npos, kPushReport) == 0) {
    // The lock lives only inside this branch. The handlers below lock the same non-recursive
    // mutex, so widening its scope to the whole method would deadlock.
    std::lock_guard<std::mutex> lock(mMutex);
    mPushReports.push_back(request.body);
    mChanged.notify_all();
    return reply(200, R"({"data":{"result":"ok"}})");
  }
  if (path.find("/metadata/user/") != std::string::npos) return answerAttributes(request.method, path, request.body);
  std::string user;
  std::string rest;
  // The device that made a change names itself; the user's other devices hear of it.
  const std::string resource = accountQueryValue(request.uri, "resource");
  // Once this marker matches, the block-list handler decides alone: if it has no answer, the
  // "/users/" routes below are not tried.
  if (accountSplitUserPath(path, "/sdk/user/", user, rest)) {
    return answerBlocks(request.method, user, rest, request.body, resource);
  }
  if (!accountSplitUserPath(path, "/users/", user, rest)) return std::nullopt;
  if (rest.rfind("blocks", 0) == 0) return answerBlocks(request.method, user, rest, request.body, resource);
  if (rest.rfind("contacts", 0) == 0 || rest.rfind("rosters", 0) == 0) {
    return answerContacts(request.method, user, rest, request.body, resource);
  }
  // This exact match must stay ahead of the "notification" prefix test below, which would
  // otherwise send the request to answerPush as a setting of its own.
  if (rest == "notification" && request.method == "GET") {
    return silentModesAnswer(user, accountQueryValue(request.uri, "user"), accountQueryValue(request.uri, "group"));
  }
  // An empty rest is the path of the user itself, "/users/bob", which stands for the user's push
  // configuration.
  if (rest.empty() || rest.rfind("notification", 0) == 0) {
    return answerPush(request.method, user, rest, request.body, resource);
  }
  if (rest.rfind("presence", 0) == 0) return answerPresence(request.method, user, rest, request.body);
  // The 11 passed to substr below is the length of "disconnect/", so "disconnect/ios%5F1" names
  // the device "ios_1". The resource declared in this block hides the one from the query string.
  if (request.method == "DELETE" && (rest == "disconnect" || rest.rfind("disconnect/", 0) == 0)) {
    // "disconnect/<resource>" ends that device's session, "disconnect" every device's.
    const std::string resource = rest == "disconnect" ? std::string() : accountPercentDecoded(rest.substr(11));
    const bool kicked =
        mChat.kickDevice(user, resource, pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE, "", "");
    return reply(200, std::string("{\"data\":{\"result\":") + (kicked ? "true" : "false") + "}}");
  }
  return std::nullopt;
}

// Decodes |user| itself, so the caller passes the name as it stands in the path. It reads no
// account record and therefore takes no lock.
TestHttpReply LoopbackAccountService::devicesAnswer(const std::string& user) {
  std::string out = "[";
  for (const auto& device : mChat.devicesOf(accountPercentDecoded(user))) {
    // The text starts as "[", so a size above 1 means an element is already there and a comma is
    // due. The other list and object builders here use the same test.
    if (out.size() > 1) out += ",";
    out += "{\"res\":" + accountJsonText(device.resource()) + ",\"device_uuid\":" +
           accountJsonText(device.device_uuid()) + ",\"device_name\":" + accountJsonText(device.device_name()) + "}";
  }
  return reply(200, "{\"data\":" + out + "]}");
}

// Lists the contacts in name order, as the map holds them. The caller must hold mMutex for as long
// as |account| is being read.
std::string LoopbackAccountService::contactEntities(const Account& account) const {
  std::string out = "[";
  for (const auto& [name, remark] : account.contacts) {
    if (out.size() > 1) out += ",";
    out += "{\"username\":" + accountJsonText(name) + ",\"remark\":" + accountJsonText(remark) + "}";
  }
  return out + "]";
}

// Events go out through mChat while mMutex is held. Delivery that called a locking method of this
// class on the same thread would deadlock.
std::optional<TestHttpReply> LoopbackAccountService::answerContacts(const std::string& method, const std::string& user,
                                                                    const std::string& rest, const std::string& body,
                                                                    const std::string& resource) {
  std::lock_guard<std::mutex> lock(mMutex);
  // A user seen for the first time gets an empty record here. The reference survives later
  // insertions into mAccounts because std::map never moves its nodes.
  Account& me = mAccounts[user];
  const std::string version = "\"v" + std::to_string(mVersion) + "\"";
  // The two list endpoints return the same entities but place the version differently: here inside
  // "data", in the next one beside it.
  if (method == "GET" && (rest == "rosters" || rest == "rosters/")) {
    return reply(200, "{\"data\":{\"version\":" + version + "},\"entities\":" + contactEntities(me) + "}");
  }
  if (method == "GET" && (rest == "contacts/users" || rest == "contacts/users/")) {
    return reply(200, "{\"data\":{},\"version\":" + version + ",\"entities\":" + contactEntities(me) + "}");
  }
  // The cursor is empty because the whole list fits in this one page.
  if (method == "GET" && rest == "contacts") {
    return reply(200, "{\"data\":{\"cursor\":\"\",\"contacts\":" + contactEntities(me) + "}}");
  }
  if (method == "POST" && rest == "contacts/apply") {
    rapidjson::Document json;
    loopbackParseJson(json, body);
    // The order of these tests matters: HasMember may only be called on an object, and the
    // "usernames" lookup only once the member is known to exist.
    if (json.HasParseError() || !json.IsObject() || !json.HasMember("usernames") || !json["usernames"].IsArray()) {
      return reply(400, R"({"error_description": "bad request"})");
    }
    const std::string reason = json.HasMember("reason") && json["reason"].IsString() ? json["reason"].GetString() : "";
    std::string applied = "[";
    for (const auto& entry : json["usernames"].GetArray()) {
      if (!entry.IsString()) continue;
      std::string invitee = entry.GetString();
      // The invitee is lower-cased before it serves as a record key, so an invitation to "Bob" is
      // stored with "bob". The cast is there because std::tolower is undefined for negative char
      // values.
      for (char& c : invitee) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // An invitee who has blocked the sender gets no invitation and no event. The request still
      // succeeds, and the name is merely absent from "applyContacts".
      if (mAccounts[invitee].blocked.count(user) != 0) continue;
      // invitedBy is a set, so asking twice leaves one open invitation, though the event below is
      // sent both times.
      mAccounts[invitee].invitedBy.insert(user);
      roster(invitee, pb::RosterBody::ADD, user, reason);
      if (applied.size() > 1) applied += ",";
      applied += accountJsonText(invitee);
    }
    return reply(200, "{\"data\":{\"applyContacts\":" + applied + "]}}");
  }
  if (method == "POST") {
    if (auto inviter = accountTail(rest, "contacts/accept/users/")) {
      // Erasing doubles as the check: 0 means there was no open invitation, and the request ends
      // with nothing changed. A second accept of the same invitation therefore gets 404.
      if (me.invitedBy.erase(*inviter) == 0) return reply(404, R"({"exception": "InvitationNotFoundException"})");
      // emplace leaves an existing entry alone, so a remark already set for this contact is kept.
      // Both lists are filled together, because areFriends looks at one side only.
      me.contacts.emplace(*inviter, "");
      mAccounts[*inviter].contacts.emplace(user, "");
      // Must come before otherDevices, which stamps the current version into its event: with
      // mVersion at 0, this change is announced as "v1".
      ++mVersion;
      roster(*inviter, pb::RosterBody::REMOTE_ACCEPT, user);
      roster(user, pb::RosterBody::ACCEPT, *inviter);
      otherDevices(user, resource, pb::RosterBody::ACCEPT, *inviter);
      return reply(200, R"({"data": {}})");
    }
    if (auto inviter = accountTail(rest, "contacts/decline/users/")) {
      // A decline uses up the invitation too, but no contact list changes, so mVersion stays as it
      // is.
      if (me.invitedBy.erase(*inviter) == 0) return reply(404, R"({"exception": "InvitationNotFoundException"})");
      roster(*inviter, pb::RosterBody::REMOTE_DECLINE, user);
      otherDevices(user, resource, pb::RosterBody::DECLINE, *inviter);
      return reply(200, R"({"data": {}})");
    }
  }
  if (auto other = accountTail(rest, "contacts/users/")) {
    if (method == "DELETE") {
      // The friendship is removed from both sides. Erasing an absent entry does nothing, so
      // deleting someone who is not a contact also succeeds, and still raises the version and
      // sends the events.
      me.contacts.erase(*other);
      mAccounts[*other].contacts.erase(user);
      ++mVersion;
      roster(user, pb::RosterBody::REMOVE, *other);
      roster(*other, pb::RosterBody::REMOVE, user);
      otherDevices(user, resource, pb::RosterBody::REMOVE, *other);
      return reply(200, R"({"entities": []})");
    }
    if (method == "PUT") {
      // Only an existing contact can carry a remark; a missing one is refused rather than created.
      auto found = me.contacts.find(*other);
      if (found == me.contacts.end()) return reply(400, R"({"error_description": "please add as a friend first"})");
      rapidjson::Document json;
      loopbackParseJson(json, body);
      // A body without a string "remark" clears the remark. No roster event follows, only the
      // higher version.
      found->second = json.IsObject() && json.HasMember("remark") && json["remark"].IsString()
                          ? json["remark"].GetString()
                          : "";
      ++mVersion;
      return reply(200, R"({"status": "ok"})");
    }
  }
  return std::nullopt;
}

std::optional<TestHttpReply> LoopbackAccountService::answerBlocks(const std::string& method, const std::string& user,
                                                                  const std::string& rest, const std::string& body,
                                                                  const std::string& resource) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Blocking touches neither contacts nor mVersion. Within this class a block only holds back
  // invitations, in answerContacts.
  Account& me = mAccounts[user];
  if (method == "GET" && rest == "blocks/users") {
    std::string names = "[";
    for (const auto& name : me.blocked) names += (names.size() > 1 ? "," : "") + accountJsonText(name);
    return reply(200, "{\"data\":" + names + "]}");
  }
  if (method == "POST" && rest == "blocks") {
    rapidjson::Document json;
    loopbackParseJson(json, body);
    if (json.HasParseError() || !json.IsObject() || !json.HasMember("usernames") || !json["usernames"].IsArray()) {
      return reply(400, R"({"error_description": "bad request"})");
    }
    for (const auto& entry : json["usernames"].GetArray()) {
      // insert reports whether the name is new, so blocking someone twice tells the other devices
      // once.
      if (entry.IsString() && me.blocked.insert(entry.GetString()).second) {
        otherDevices(user, resource, pb::RosterBody::BAN, entry.GetString());
      }
    }
    return reply(200, R"({"data": {}})");
  }
  if (method == "DELETE") {
    if (auto other = accountTail(rest, "blocks/")) {
      // ALLOW is sent only if the name really was blocked, while the reply is the same either way.
      if (me.blocked.erase(*other) != 0) otherDevices(user, resource, pb::RosterBody::ALLOW, *other);
      return reply(200, R"({"entities": []})");
    }
  }
  return std::nullopt;
}

namespace {

// Keys are escaped but values are inserted as raw JSON, so a string value must bring its own
// quotes: key nickname with value "Al", quotes included, gives {"nickname":"Al"}.
std::string accountObjectText(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += accountJsonText(key) + ":" + value;
  }
  return out + "}";
}

// Keeps every member of the JSON object |body| in |members| as its raw JSON text; false when
// |body| is not an object.
bool accountMergeObject(const std::string& body, std::map<std::string, std::string>& members) {
  rapidjson::Document json;
  loopbackParseJson(json, body);
  // Returns before |members| is touched, so a bad body leaves the stored settings as they were.
  if (json.HasParseError() || !json.IsObject()) return false;
  for (const auto& member : json.GetObject()) {
    // Each member needs a fresh buffer and writer. The value is written out again in compact form,
    // so [1, 2] is kept as [1,2], and code comparing raw values must expect that form.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    member.value.Accept(writer);
    // Members the body does not mention keep their earlier value, so an update is a merge and not
    // a replacement.
    members[member.name.GetString()] = buffer.GetString();
  }
  return true;
}

}  // namespace

std::optional<TestHttpReply> LoopbackAccountService::answerPush(const std::string& method, const std::string& user,
                                                                const std::string& rest, const std::string& body,
                                                                const std::string& resource) {
  std::lock_guard<std::mutex> lock(mMutex);
  // |rest| is the key of the setting, with "" for the user's own configuration. The entry is
  // created by a read as well, which then answers an empty object.
  auto& members = mAccounts[user].push[rest];
  // The countdown sits last in the condition so that it runs only for configuration updates while
  // failures are armed. After failPushConfigUpdates(1, 2) two updates see 2 and 1 and pass, the
  // third sees 0 and fails, and the fourth passes because no failures are left.
  if (method == "PUT" && rest.empty() && mFailingConfigUpdates > 0 && mUpdatesBeforeFailing-- <= 0) {
    --mFailingConfigUpdates;
    return reply(500, R"({"error": "internal"})");
  }
  // A refused body returns here, before the update is counted or a waiting thread is woken.
  if (method == "PUT" && !accountMergeObject(body, members)) return reply(400, R"({"error": "bad request"})");
  const bool silentMode = rest.rfind("notification/user/", 0) == 0 || rest.rfind("notification/chatgroup/", 0) == 0;
  if (method == "PUT" && silentMode) {
    // A silent period is asked as a duration and kept, and answered, as its end time.
    rapidjson::Document asked;
    // Parsed a second time because accountMergeObject leaves only raw text behind, and the
    // duration is needed as a number.
    loopbackParseJson(asked, body);
    if (asked.IsObject() && asked.HasMember("ignoreDuration") && asked["ignoreDuration"].IsInt64()) {
      const int64_t duration = asked["ignoreDuration"].GetInt64();
      // Replaces the duration just merged in: 60000 asked at 1700000000000 is kept as
      // 1700000060000. Zero or a negative duration is kept as 0.
      members["ignoreDuration"] = std::to_string(duration > 0 ? accountNowMs() + duration : 0);
    }
    // Runs after the merge and the rewrite, so the notice is built from the setting as it now
    // stands, including members this request did not send.
    silentModeChanged(user, resource, rest, members);
  }
  // The count is raised before the notify and under the same lock, so a thread woken by this
  // update already reads the new number.
  if (method == "PUT" && rest.empty()) ++mAccounts[user].pushConfigUpdates;
  mChanged.notify_all();
  if (method == "GET" && (rest == "notification/mute/type" || rest == "notification/muteIncr/type")) {
    return reply(200, remindTypesPage(user));
  }
  if (method != "PUT" && method != "GET") return std::nullopt;
  // The reply's shape depends on the setting: the user's configuration is one element of
  // "entities", the language is a single member, and other settings are an object under "data".
  if (rest.empty()) return reply(200, "{\"entities\":[" + accountObjectText(members) + "]}");
  if (rest == "notification/language") {
    auto found = members.find("translationLanguage");
    // The stored language is raw JSON and brings its quotes; the pair of quotes stands in when
    // none is set.
    return reply(200, "{\"data\":{\"language\":" + (found == members.end() ? "\"\"" : found->second) + "}}");
  }
  return reply(200, "{\"data\":" + accountObjectText(members) + "}");
}

namespace {

// The string members of the JSON array |value|.
std::vector<std::string> accountNames(const rapidjson::Value& value) {
  std::vector<std::string> names;
  // Anything but an array gives an empty list, so callers need not check the type first.
  if (!value.IsArray()) return names;
  for (const auto& entry : value.GetArray()) {
    if (entry.IsString()) names.push_back(entry.GetString());
  }
  return names;
}

}  // namespace

// The caller holds mMutex. Both names are looked up with operator[], so an unknown user gets an
// empty record and is reported with last_time 0 and no devices.
std::string LoopbackAccountService::presenceRecord(const std::string& user, const std::string& viewer) {
  const Account& account = mAccounts[user];
  std::string status = "{";
  for (const auto& [device, value] : account.presenceStatus) {
    if (status.size() > 1) status += ",";
    // The status number is sent as a JSON string, for example {"ios":"1"}.
    status += accountJsonText(device) + ":" + accountJsonText(std::to_string(value));
  }
  status += "}";
  const auto& subscriptions = mAccounts[viewer].subscriptions;
  const auto expiry = subscriptions.find(user);
  // The expiry is that of |viewer|'s subscription to |user| in epoch seconds, or 0 without one, so
  // the same user yields different records for different viewers.
  return "{\"uid\":" + accountJsonText(user) + ",\"last_time\":" + std::to_string(account.presenceTime) +
         ",\"expiry\":" + std::to_string(expiry == subscriptions.end() ? 0 : expiry->second) +
         ",\"ext\":" + accountJsonText(account.presenceDescription) + ",\"status\":" + status + "}";
}

std::optional<TestHttpReply> LoopbackAccountService::answerPresence(const std::string& method, const std::string& user,
                                                                    const std::string& rest, const std::string& body) {
  std::lock_guard<std::mutex> lock(mMutex);
  rapidjson::Document json;
  loopbackParseJson(json, body);
  // Names come either from a "usernames" member or from a bare array. Any other body, including
  // one that fails to parse, means no names and is not an error.
  const std::vector<std::string> names =
      !json.HasParseError() && json.IsObject() && json.HasMember("usernames") ? accountNames(json["usernames"])
      : !json.HasParseError() && json.IsArray()                              ? accountNames(json)
                                                                              : std::vector<std::string>();
  // The requesting user is the viewer of every record in the reply.
  const auto records = [&](const std::vector<std::string>& of) {
    std::string out = "[";
    for (const auto& name : of) out += (out.size() > 1 ? "," : "") + presenceRecord(name, user);
    return out + "]";
  };
  if (method == "GET" && rest == "presence/sublist") {
    std::string out = "[";
    for (const auto& [name, until] : mAccounts[user].subscriptions) {
      out += (out.size() > 1 ? "," : "") + std::string("{\"uid\":") + accountJsonText(name) + "}";
    }
    return reply(200, "{\"result\":{\"sublist\":" + out + "]}}");
  }
  if (method == "DELETE" && rest == "presence") {
    for (const auto& name : names) mAccounts[user].subscriptions.erase(name);
    return reply(200, R"({"result": "ok"})");
  }
  if (method != "POST") return std::nullopt;
  // A POST to plain "presence" only queries: it returns the records without subscribing.
  if (rest == "presence") return reply(200, "{\"result\":" + records(names) + "}");
  // The plain "presence" case has returned above, so |rest| has at least the nine characters
  // skipped here and substr cannot throw. For "presence/" the tail is empty, which counts as 0
  // seconds below.
  const std::string tail = rest.substr(std::string("presence/").size());
  const size_t slash = tail.find('/');
  if (slash == std::string::npos) {  // presence/<expiry seconds>: subscribe
    const std::optional<uint64_t> seconds = tail.empty() ? std::optional<uint64_t>(0) : loopbackCount(tail);
    // Past about 290 million years the end of a subscription is no number of 64 bits.
    if (!seconds || *seconds > uint64_t{1} << 52) return reply(400, R"({"error_description": "bad expiry"})");
    // The clock gives milliseconds while subscription ends are seconds: "presence/60" at
    // 1700000000000 ms stores 1700000060.
    const int64_t until = accountNowMs() / 1000 + static_cast<int64_t>(*seconds);
    for (const auto& name : names) {
      // Users are not subscribed to themselves, though their own record still appears in the
      // reply, with expiry 0.
      if (name != user) mAccounts[user].subscriptions[name] = until;
    }
    return reply(200, "{\"result\":" + records(names) + "}");
  }
  // presence/<device>/<status>: publish, then tell every subscriber.
  const std::optional<int64_t> status = loopbackInteger(tail.substr(slash + 1));
  // The range is checked before the cast to int below and before the account changes, so a status
  // of 2147483648 is refused and leaves nothing behind.
  if (!status || *status < INT32_MIN || *status > INT32_MAX) return reply(400, R"({"error_description": "bad status"})");
  Account& me = mAccounts[user];
  // The device name is decoded only after the split at the slash, so an encoded slash stays part
  // of the name. Other devices keep their status.
  me.presenceStatus[accountPercentDecoded(tail.substr(0, slash))] = static_cast<int>(*status);
  // Without a string "ext" the earlier description is kept.
  if (json.IsObject() && json.HasMember("ext") && json["ext"].IsString()) me.presenceDescription = json["ext"].GetString();
  // Time, status and description are set before the loop because presenceRecord reads them back
  // for each subscriber.
  me.presenceTime = accountNowMs() / 1000;
  for (auto& [name, account] : mAccounts) {
    if (account.subscriptions.count(user) == 0) continue;
    pb::Meta meta;
    meta.set_ns(pb::Meta::NOTIFY);
    meta.mutable_from()->set_name(user);
    // The payload is built anew for each subscriber, since the record carries that subscriber's
    // own expiry.
    meta.set_payload("{\"type\":\"presence\",\"data\":{\"event\":\"update\",\"values\":[" +
                     presenceRecord(user, name) + "]}}");
    mChat.deliver(name, meta);
  }
  return reply(200, R"({"result": "ok"})");
}

// Each call replaces what an earlier one left over, so a count of 0 switches the failures off.
void LoopbackAccountService::failPushConfigUpdates(int count, int after) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFailingConfigUpdates = count;
  mUpdatesBeforeFailing = after;
}

// Looks the user up with find, so asking about an unknown user gives 0 and creates no record.
// Updates answered with 400 or 500 are not in the count.
int LoopbackAccountService::pushConfigUpdates(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mAccounts.find(user);
  return found == mAccounts.end() ? 0 : found->second.pushConfigUpdates;
}

// |value| goes into replies as it is, so it must be valid JSON text, with quotes if it is a
// string. The call is not counted as an update and sends no notice to devices.
void LoopbackAccountService::setPushConfig(const std::string& user, const std::string& key, const std::string& value,
                                           const std::string& resource) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAccounts[user].push[resource][key] = value;
}

namespace {

// |text| with each "%XX" decoded ("+" stays as it is: the client encodes blanks as "%20").
std::string accountFormDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<TestHttpReply> LoopbackAccountService::answerAttributes(const std::string& method,
                                                                      const std::string& path,
                                                                      const std::string& body) {
  std::lock_guard<std::mutex> lock(mMutex);
  // |only| limits the output to the named keys; a null pointer means no limit.
  const auto attributesText = [](const std::map<std::string, std::string>& attributes,
                                 const std::set<std::string>* only) {
    std::string out = "{";
    for (const auto& [key, value] : attributes) {
      if (only != nullptr && only->count(key) == 0) continue;
      if (out.size() > 1) out += ",";
      out += accountJsonText(key) + ":" + accountJsonText(value);
    }
    return out + "}";
  };
  // The fetch is recognised by the method as well as the ending, so a PUT to the same path is an
  // update for a user named "get".
  const std::string getTail = "/metadata/user/get";
  if (method == "POST" && path.size() >= getTail.size() &&
      path.compare(path.size() - getTail.size(), std::string::npos, getTail) == 0) {
    rapidjson::Document json;
    loopbackParseJson(json, body);
    if (json.HasParseError() || !json.IsObject() || !json.HasMember("targets") || !json.HasMember("properties")) {
      return reply(400, R"({"error_description": "bad request"})");
    }
    const std::vector<std::string> targets = accountNames(json["targets"]);
    const std::vector<std::string> properties = accountNames(json["properties"]);
    // A set, because the lambda asks for every attribute whether it was wanted. With no properties
    // named, each known target gets an empty object.
    const std::set<std::string> wanted(properties.begin(), properties.end());
    std::string out = "{";
    for (const std::string& target : targets) {
      // find instead of operator[] keeps a fetch from creating accounts; unknown targets are left
      // out of the reply.
      auto account = mAccounts.find(target);
      if (account == mAccounts.end()) continue;
      if (out.size() > 1) out += ",";
      out += accountJsonText(target) + ":" + attributesText(account->second.attributes, &wanted);
    }
    return reply(200, "{\"data\":" + out + "}}");
  }
  const size_t at = path.find("/metadata/user/");
  // Everything after the marker is the user name, further slashes included.
  const std::string user = accountFormDecoded(path.substr(at + std::string("/metadata/user/").size()));
  if (method != "PUT" || user.empty()) return std::nullopt;
  Account& account = mAccounts[user];
  // "key=value " pairs joined with "&", each value percent-encoded and followed by one blank.
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    // Blanks are trimmed before decoding, so the separator's blank goes while an encoded one
    // stays: "nick=Al%20 " stores "Al" followed by one space.
    std::string pair = body.substr(start, end - start);
    while (!pair.empty() && pair.back() == ' ') pair.pop_back();
    // The first "=" separates key and value, so a value may contain more of them. A pair without
    // one is ignored, and an empty value is stored as empty text.
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) account.attributes[pair.substr(0, equals)] = accountFormDecoded(pair.substr(equals + 1));
    // After the last pair |end| is the body's size, so this steps past it and ends the loop.
    start = end + 1;
  }
  // Answers with all attributes of the user, not just those in this request.
  return reply(200, "{\"data\":" + attributesText(account.attributes, nullptr) + "}");
}

// Unlike setPushConfig, |value| is plain text here and is quoted when a reply is built.
void LoopbackAccountService::setUserAttribute(const std::string& user, const std::string& key,
                                              const std::string& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAccounts[user].attributes[key] = value;
}

// Returns a copy, so the caller can read it without the lock while requests go on changing the
// account.
std::map<std::string, std::string> LoopbackAccountService::userAttributes(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mAccounts.find(user);
  return found == mAccounts.end() ? std::map<std::string, std::string>() : found->second.attributes;
}

std::vector<std::string> LoopbackAccountService::waitForPushReports(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // The wait gives up mMutex while it sleeps, which lets answer() store reports. Reports that
  // arrived earlier satisfy it at once. After a timeout the list may be shorter than |count|, so
  // callers check its size.
  mChanged.wait_for(lock, timeout, [&] { return mPushReports.size() >= count; });
  return mPushReports;
}

bool LoopbackAccountService::waitForPushConfig(const std::string& user, const std::string& key,
                                               const std::string& value, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // The comparison is on raw JSON text, so a string must be given with its quotes. The result is
  // false if the value has not appeared by the timeout.
  return mChanged.wait_for(lock, timeout, [&] {
    auto account = mAccounts.find(user);
    if (account == mAccounts.end()) return false;
    // The empty key is the user's own configuration; settings of single conversations are not
    // looked at.
    auto config = account->second.push.find("");
    if (config == account->second.push.end()) return false;
    auto found = config->second.find(key);
    return found != config->second.end() && found->second == value;
  });
}

// Each of the three lookups can miss, and each miss gives an empty string without creating an
// entry. A stored empty JSON string differs from that, as it still has its two quotes.
std::string LoopbackAccountService::pushConfig(const std::string& user, const std::string& key,
                                              const std::string& resource) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto account = mAccounts.find(user);
  if (account == mAccounts.end()) return {};
  auto config = account->second.push.find(resource);
  if (config == account->second.push.end()) return {};
  auto found = config->second.find(key);
  return found == config->second.end() ? std::string() : found->second;
}

// Sends the event to |to| through the chat server, with |from| as sender in both the event and its
// envelope. The reason field is left unset when there is none.
void LoopbackAccountService::roster(const std::string& to, int operation, const std::string& from,
                                    const std::string& reason) {
  pb::RosterBody event;
  event.set_operation(static_cast<pb::RosterBody::Operation>(operation));
  event.mutable_from()->set_name(from);
  if (!reason.empty()) event.set_reason(reason);
  pb::Meta meta;
  meta.set_ns(pb::Meta::ROSTER);
  meta.mutable_from()->set_name(from);
  meta.set_payload(event.SerializeAsString());
  mChat.deliver(to, meta);
}

// Reads only |a|'s list; accepting and removing change both lists under one lock, so the two sides
// agree.
bool LoopbackAccountService::areFriends(const std::string& a, const std::string& b) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mAccounts.find(a);
  return found != mAccounts.end() && found->second.contacts.count(b) != 0;
}

std::set<std::string> LoopbackAccountService::blocked(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mAccounts.find(user);
  return found == mAccounts.end() ? std::set<std::string>() : found->second.blocked;
}

void LoopbackAccountService::otherDevices(const std::string& user, const std::string& resource, int operation,
                                          const std::string& contact) {
  // Without the acting device's name there is no telling which device to leave out, so nobody is
  // told.
  if (resource.empty()) return;
  pb::RosterBody event;
  event.set_operation(static_cast<pb::RosterBody::Operation>(operation));
  event.mutable_from()->set_name(contact);
  // The event names the device that made the change as its target, although it is the user's other
  // devices that receive it.
  pb::JID* device = event.add_to();
  device->set_name(user);
  device->set_client_resource(resource);
  // Takes the version as it is now, so callers that change contacts raise mVersion first.
  event.set_roster_ver("v" + std::to_string(mVersion));
  pb::Meta meta;
  meta.set_ns(pb::Meta::ROSTER);
  meta.mutable_from()->set_name(contact);
  meta.mutable_to()->set_name(user);
  meta.set_payload(event.SerializeAsString());
  // The queue passed along is named after the contact, not after the user whose devices are told.
  pb::JID queue;
  queue.set_name(contact);
  mChat.deliverToOtherDevices(user, resource, meta, queue);
}

void LoopbackAccountService::silentModeChanged(const std::string& user, const std::string& resource,
                                               const std::string& path, const std::map<std::string, std::string>& members) {
  // One of the two prefixes must be present, as answerPush ensures: "notification/chatgroup/42"
  // gives the group id "42", and anything else is cut as a user path.
  const bool group = path.rfind("notification/chatgroup/", 0) == 0;
  const std::string id = path.substr(group ? std::string("notification/chatgroup/").size()
                                           : std::string("notification/user/").size());
  // The account's own setting names no conversation: the change list has no entry for it.
  if (!group && id == user) return;
  std::string element = "{" + accountJsonText(group ? "group" : "user") + ":" + accountJsonText(id) +
                        ",\"operator_resource\":" + accountJsonText(resource);
  // The type is already raw JSON and is added without quoting. A setting that never had one, such
  // as a silent period alone, is announced without it.
  if (auto type = members.find("type"); type != members.end()) element += ",\"type\":" + type->second;
  element += "}";
  mChat.pushNotifyPayload(user, R"({"type":"user_notification_mute","values":[)" + element + "]}", resource);
}

// Takes mMutex itself, unlike the other silent-mode helpers, because answer() calls it directly.
TestHttpReply LoopbackAccountService::silentModesAnswer(const std::string& user, const std::string& users,
                                                        const std::string& groups) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto& push = mAccounts[user].push;
  const auto entries = [&](const std::string& list, const std::string& prefix) {
    std::string out = "{";
    size_t at = 0;
    // The emptiness test stops an empty list from entering the loop. For "a,,b" the middle id is
    // empty and is skipped.
    while (at <= list.size() && !list.empty()) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      const std::string id = list.substr(at, end - at);
      // Moves on before the test for an empty id; after it, the continue would repeat the same
      // position forever.
      at = end + 1;
      if (id.empty()) continue;
      const auto found = push.find(prefix + id);
      const std::map<std::string, std::string> none;
      // A conversation without a stored setting is still listed, with an empty object.
      out += (out.size() > 1 ? "," : "") + accountJsonText(id) + ":" +
             accountObjectText(found == push.end() ? none : found->second);
    }
    return out + "}";
  };
  return reply(200, "{\"data\":{\"user\":" + entries(users, "notification/user/") +
                        ",\"group\":" + entries(groups, "notification/chatgroup/") + "}}");
}

// The caller holds mMutex. Goes through the stored settings in key order and keeps those of
// conversations that have a "type", giving entries such as {"user":"bob","value":"ALL"}.
std::string LoopbackAccountService::remindTypesPage(const std::string& user) {
  std::string entries;
  for (const auto& [resource, members] : mAccounts[user].push) {
    auto type = members.find("type");
    if (type == members.end()) continue;
    // Tries both prefixes on each key; a key with neither, such as the user's configuration or the
    // language, adds nothing.
    for (const auto& [prefix, kind] : {std::pair<std::string, std::string>{"notification/user/", "user"},
                                       {"notification/chatgroup/", "group"}}) {
      if (resource.rfind(prefix, 0) != 0) continue;
      const std::string id = resource.substr(prefix.size());
      if (kind == "user" && id == user) continue;  // the account's own remind type
      entries += (entries.empty() ? "" : ",") + std::string("{") + accountJsonText(kind) + ":" + accountJsonText(id) +
                 ",\"value\":" + type->second + "}";
    }
  }
  // The empty cursor marks the page as complete, and the timestamp is the time of this answer in
  // milliseconds.
  return "{\"data\":[" + entries + "],\"cursor\":\"\",\"timestamp\":" + std::to_string(accountNowMs()) + "}";
}

}  // namespace tenvik::test
