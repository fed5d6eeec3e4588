/*
 * Answers the chat REST calls of a client under test from state held in memory. answer() strips
 * the application prefix, splits path and query, and tries the routes in turn; a route replies
 * with JSON, and an empty result means that none matched. Tests seed the state through the
 * setters, routes change it and tell the affected users through announce(), and the chat server's
 * messages and uploads are drawn on when chat_ is not null. mutex_ guards the tables; answer()
 * holds it while it tries the routes, and the methods ending in Locked count on their caller
 * holding it.
 */
#include "tests/support/ChatRestService.h"

#include <algorithm>
#include <cctype>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <openssl/evp.h>
#include <rapidjson/writer.h>

#include "messagebody.pb.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/LoopbackInput.h"

namespace tenvik::test {

namespace {

// Undoes URL encoding: %2F becomes a slash and + a space, so a%2Fb+c gives a/b c. A percent sign
// without two hex digits behind it is copied as it stands, so 100% comes through unchanged.
std::string restServiceUrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an encoded %26 or %3D inside a value cannot cut it short.
// A name without = maps to an empty text, and when a name is repeated the last value wins.
std::map<std::string, std::string> restServiceQuery(const std::string& query) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (!pair.empty()) {
      values[restServiceUrlDecode(pair.substr(0, eq))] =
          eq == std::string::npos ? std::string() : restServiceUrlDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return values;
}

// A non-object, an absent member and one that is no string give the same empty text, so callers
// test for empty instead of for presence.
std::string restServiceText(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return {};
  auto member = object.FindMember(key);
  return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : std::string();
}

// |text| as a JSON string literal.
std::string restServiceQuote(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return buffer.GetString();
}

std::string restServiceBase64(const std::string& bytes) {
  // EVP_EncodeBlock() writes four characters for each three bytes begun and a terminating zero,
  // hence the + 1. For 4 bytes that is 4 * 2 + 1 = 9, of which the returned length 8 is kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

// The history filter's word for the kind of the first content of |meta|'s message.
std::string restServiceKindWord(const pb::Meta& meta) {
  // The position is the numeric content type, so the order must follow the enum; an IMAGE content,
  // type 1, gives img.
  static const char* const kWords[] = {"txt", "img", "video", "loc", "audio", "file", "cmd", "custom", "combine"};
  pb::MessageBody body;
  // The empty word matches no filter, as restServiceSplit() leaves empty parts out; a message
  // without readable contents is thus dropped as soon as kinds are asked for.
  if (!body.ParseFromString(meta.payload()) || body.contents_size() == 0) return {};
  const int type = static_cast<int>(body.contents(0).type());
  return type >= 0 && type < 9 ? kWords[type] : std::string();
}

// Cuts at commas and skips empty parts: txt,,img, gives txt and img, and an empty text gives no
// parts.
std::vector<std::string> restServiceSplit(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The number of a mark word ("mark_3": 3); none for another text.
std::optional<int> markNumber(const std::string& mark) {
  if (mark.compare(0, 5, "mark_") != 0) return std::nullopt;
  const std::optional<uint64_t> number = loopbackCount(std::string_view(mark).substr(5));
  // The upper limit keeps the number well inside an int before the cast.
  if (!number || *number > 1000) return std::nullopt;
  return static_cast<int>(*number);
}

// Text, fractions and numbers beyond 64 bits count as missing and give the fallback.
int64_t restServiceInt(const rapidjson::Value& object, const char* key, int64_t fallback) {
  if (!object.IsObject()) return fallback;
  auto member = object.FindMember(key);
  return member != object.MemberEnd() && member->value.IsInt64() ? member->value.GetInt64() : fallback;
}

}  // namespace

// prefix_ is built from appKeyPath before appKey_ moves it away, which holds as long as prefix_ is
// declared first in the class. For org/app the prefix is /org/app, while channel ids start with
// org#app.
ChatRestService::ChatRestService(ChatTestServer* chat, std::string appKeyPath)
    : chat_(chat), prefix_("/" + appKeyPath), appKey_(std::move(appKeyPath)) {
  // The application key of the path "org/app" is "org#app".
  if (const size_t slash = appKey_.find('/'); slash != std::string::npos) appKey_[slash] = '#';
}

void ChatRestService::setTranslation(const std::string& language, const std::string& text) {
  std::lock_guard lock(mutex_);
  translations_[language] = text;
}

void ChatRestService::addSupportedLanguage(const std::string& code, const std::string& name,
                                           const std::string& nativeName) {
  std::lock_guard lock(mutex_);
  languages_.emplace_back(code, name, nativeName);
}

// answer() calls the directory with mutex_ held, so it must not wait for a thread that needs this
// service.
void ChatRestService::setMembersDirectory(MembersDirectory membersOf) {
  std::lock_guard lock(mutex_);
  membersOf_ = std::move(membersOf);
}

// Time stands still between calls: pins and notices carry this value as it was last set.
void ChatRestService::setClock(int64_t nowMs) {
  std::lock_guard lock(mutex_);
  now_ = nowMs;
}

void ChatRestService::setConversation(const std::string& user, const std::string& conversationId,
                                      const Conversation& conversation) {
  std::lock_guard lock(mutex_);
  conversations_[user][conversationId] = conversation;
}

void ChatRestService::setPinnedMessage(const std::string& conversationId, const std::string& messageId,
                                       const std::string& pinOperator, const std::string& payload) {
  std::lock_guard lock(mutex_);
  // Pins are kept oldest first; seeding the same message twice lists it twice, unlike the pin
  // route, which removes the earlier entry.
  pins_[conversationId].emplace_back(messageId, pinOperator);
  pinnedPayloads_[messageId] = payload;
}

void ChatRestService::setHistory(const std::string& user, const std::string& peer, std::vector<pb::Meta> metas) {
  // Ascending ids are what the roaming route relies on when it reverses the list for older
  // messages and hands out the last id as cursor.
  std::sort(metas.begin(), metas.end(), [](const pb::Meta& a, const pb::Meta& b) { return a.id() < b.id(); });
  std::lock_guard lock(mutex_);
  // From now on this list hides whatever the chat server holds for the pair, even when it is
  // empty.
  history_[user][peer] = std::move(metas);
}

std::vector<std::string> ChatRestService::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

// Shows the table as it stands. A conversation that came about through a routed message appears
// here once a listing route has run conversationsLocked().
std::map<std::string, ChatRestService::Conversation> ChatRestService::conversations(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto found = conversations_.find(user);
  return found == conversations_.end() ? std::map<std::string, Conversation>() : found->second;
}

std::vector<std::string> ChatRestService::pinnedMessages(const std::string& conversationId) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  auto found = pins_.find(conversationId);
  if (found != pins_.end()) {
    for (const auto& [id, pinOperator] : found->second) ids.push_back(id);
  }
  return ids;
}

void ChatRestService::addGroupReadAck(const std::string& groupId, const std::string& messageId,
                                      const std::string& user, const std::string& content, int64_t timestamp) {
  std::lock_guard lock(mutex_);
  auto& acks = groupAcks_[groupId + "/" + messageId];
  // The size is read before the insertion, so the ids run set-1, set-2 and so on within one
  // message.
  acks.push_back(GroupAck{user, "set-" + std::to_string(acks.size() + 1), content, timestamp});
}

// Turns messages routed by the chat server into conversations. routedSeen_ holds how many messages
// of a peer were there at the last look, and a conversation is added when the count has grown and
// none is listed. With 3 seen, a deleted conversation stays away at 3 messages and returns with
// the fourth.
std::map<std::string, ChatRestService::Conversation>& ChatRestService::conversationsLocked(const std::string& user) {
  auto& list = conversations_[user];
  if (chat_ == nullptr) return list;
  for (const auto& [peer, metas] : chat_->roamingHistoryOf(user)) {
    size_t& seen = routedSeen_[user][peer];
    // A group's messages name it in a conference domain; rooms keep no conversation.
    const bool group = !metas.empty() && metas.back().to().domain().find("conference") != std::string::npos;
    pb::MessageBody body;
    const bool room = group && body.ParseFromString(metas.back().payload()) && body.type() == pb::MessageBody::CHATROOM;
    if (metas.size() > seen && !list.contains(peer) && !room) list[peer].type = group ? "groupchat" : "chat";
    seen = metas.size();
  }
  return list;
}

// Seeded history takes precedence over the chat server's; the two are not mixed.
std::vector<pb::Meta> ChatRestService::historyLocked(const std::string& user, const std::string& peer) const {
  if (auto byUser = history_.find(user); byUser != history_.end()) {
    if (auto byPeer = byUser->second.find(peer); byPeer != byUser->second.end()) return byPeer->second;
  }
  if (chat_ == nullptr) return {};
  auto routed = chat_->roamingHistoryOf(user);
  auto found = routed.find(peer);
  return found == routed.end() ? std::vector<pb::Meta>() : found->second;
}

// Removes the messages for which drop gives true from the user's seeded history and from the one
// the chat server keeps.
void ChatRestService::dropHistoryLocked(const std::string& user, const std::string& peer,
                                        const std::function<bool(const pb::Meta&)>& drop) {
  if (auto byUser = history_.find(user); byUser != history_.end()) {
    if (auto byPeer = byUser->second.find(peer); byPeer != byUser->second.end()) {
      auto& metas = byPeer->second;
      metas.erase(std::remove_if(metas.begin(), metas.end(), drop), metas.end());
    }
  }
  if (chat_ == nullptr) return;
  chat_->removeRoamingHistory(user, peer, drop);
  if (auto seen = routedSeen_.find(user); seen != routedSeen_.end() && seen->second.contains(peer)) {
    auto routed = chat_->roamingHistoryOf(user);
    // The count has to shrink with the history. If 5 were seen and all go, it becomes 0 and the
    // next message, 1 > 0, lists the conversation again; left at 5 it would not.
    seen->second[peer] = routed.contains(peer) ? routed[peer].size() : 0;
  }
}

std::vector<ChatRestService::GroupAck> ChatRestService::groupAcksLocked(const std::string& groupId,
                                                                        const std::string& messageId) const {
  // Seeded acknowledgements come first, then those found among the chat server's uploads in the
  // order it lists them; the paging key is a position in this joint list.
  std::vector<GroupAck> acks;
  if (auto set = groupAcks_.find(groupId + "/" + messageId); set != groupAcks_.end()) acks = set->second;
  if (chat_ == nullptr) return acks;
  for (const auto& meta : chat_->uploads()) {
    if (meta.ns() != pb::Meta::CHAT || meta.to().name() != groupId ||
        meta.to().domain().find("conference") == std::string::npos) {
      continue;
    }
    pb::MessageBody body;
    if (!body.ParseFromString(meta.payload()) || body.type() != pb::MessageBody::READ_ACK ||
        std::to_string(body.ack_message_id()) != messageId) {
      continue;
    }
    // The sender inside the body wins over the envelope's, which fills in when the body names
    // none.
    const std::string user = body.from().name().empty() ? meta.from().name() : body.from().name();
    acks.push_back(GroupAck{user, std::to_string(meta.id()), body.ack_content(), static_cast<int64_t>(meta.timestamp())});
  }
  return acks;
}

void ChatRestService::announce(const std::string& user, const std::string& dataJson) {
  // Without a chat server the state still changes and the event is dropped.
  if (chat_ != nullptr) chat_->pushConversationEvent(user, dataJson);
}

std::optional<TestHttpReply> ChatRestService::answer(const TestHttpRequest& request) {
  // The prefix is compared as plain text, so /org/app2/users also gets past it, but the rest then
  // starts with 2 and fits no route.
  if (request.uri.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;
  std::string path = request.uri.substr(prefix_.size());
  std::string query;
  if (const size_t mark = path.find('?'); mark != std::string::npos) {
    query = path.substr(mark + 1);
    path.resize(mark);
  }
  const auto params = restServiceQuery(query);
  auto param = [&params](const std::string& key) {
    auto found = params.find(key);
    return found == params.end() ? std::string() : found->second;
  };
  // The count in query parameter |key|, |fallback| when it is absent or empty; none when it is
  // no count (the route then answers 400).
  auto countParam = [&param](const std::string& key, uint64_t fallback) -> std::optional<uint64_t> {
    const std::string text = param(key);
    return text.empty() ? std::optional<uint64_t>(fallback) : loopbackCount(text);
  };
  const auto badNumber = [](const std::string& what) {
    return reply(400, R"({"error":"illegal_argument","error_description":)" + restServiceQuote(what + " is no number") +
                          "}");
  };
  rapidjson::Document body;
  // A body that does not parse or is no object counts as absent; what that means is left to the
  // route: a 400, or a look at the query instead.
  const bool hasBody = loopbackParseJson(body, request.body) && body.IsObject();
  // The user named by a path of the form |head| + user + |tail|.
  auto userOf = [&path](const std::string& head, const std::string& tail) -> std::optional<std::string> {
    // The length check makes sure of at least one character between head and tail and keeps the
    // two from overlapping.
    if (path.size() <= head.size() + tail.size() || path.compare(0, head.size(), head) != 0 ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
      return std::nullopt;
    }
    const std::string user = path.substr(head.size(), path.size() - head.size() - tail.size());
    // A slash left in the middle belongs to a longer route: bob/time under the roaming head is
    // refused for the empty tail and picked up by /time. It is checked before decoding, so a user
    // id may hold an encoded %2F.
    if (user.find('/') != std::string::npos) return std::nullopt;
    return restServiceUrlDecode(user);
  };
  // Held until the reply is built, so a request sees and changes the tables in one step. The body
  // was parsed before it.
  std::lock_guard lock(mutex_);
  const int64_t now = now_;

  if (auto user = userOf("/users/", "/translate"); user && request.method == "POST") {
    if (!hasBody || !body.HasMember("to") || !body["to"].IsArray()) return reply(400, R"({"error":"bad"})");
    std::string translations;
    for (const auto& language : body["to"].GetArray()) {
      if (!language.IsString()) continue;
      auto text = translations_.find(language.GetString());
      // A language without a prepared text is left out of the answer instead of failing the call.
      if (text == translations_.end()) continue;
      if (!translations.empty()) translations += ",";
      translations += R"({"to":)" + restServiceQuote(text->first) + R"(,"text":)" + restServiceQuote(text->second) + "}";
    }
    return reply(200, R"([{"translations":[)" + translations + "]}]");
  }
  if (auto user = userOf("/users/", "/translate/support/language"); user && request.method == "GET") {
    std::string list;
    for (const auto& [code, name, native] : languages_) {
      if (!list.empty()) list += ",";
      list += R"({"code":)" + restServiceQuote(code) + R"(,"name":)" + restServiceQuote(name) +
              R"(,"nativeName":)" + restServiceQuote(native) + "}";
    }
    return reply(200, "[" + list + "]");
  }
  if (auto user = userOf("/user/", "/moderation/report/message"); user && request.method == "POST") {
    if (!hasBody) return reply(400, R"({"error":"bad"})");
    // Kept word for word, so that a test can compare the whole body.
    reports_.push_back(request.body);
    return reply(200, "{}");
  }
  if (auto user = userOf("/sdk/user/", "/user_channels/list"); user && request.method == "GET") {
    const auto from = countParam("cursor", 0);
    const auto pageSize = countParam("limit", 10);
    if (!from) return badNumber("cursor");
    if (!pageSize) return badNumber("limit");
    // Filtering comes before paging, so the cursor counts positions among the pinned conversations
    // when is_top is true.
    const bool pinOnly = param("is_top") == "true";
    std::vector<std::pair<std::string, Conversation>> listed;
    for (const auto& entry : conversationsLocked(*user)) {
      if (!pinOnly || entry.second.pinned) listed.push_back(entry);
    }
    std::string infos;
    // A cursor past the end is pulled back to the end and gives an empty page. Limiting the page
    // size to what is left keeps the sum for end from overflowing.
    size_t at = static_cast<size_t>(std::min<uint64_t>(*from, listed.size()));
    const size_t end = at + static_cast<size_t>(std::min<uint64_t>(*pageSize, listed.size() - at));
    for (; at < end; ++at) {
      const auto& [id, conversation] = listed[at];
      const std::string domain = conversation.type == "chat" ? "tenvik.chat" : "conference.tenvik.chat";
      std::string marks;
      for (int mark : conversation.marks) marks += (marks.empty() ? "" : ",") + restServiceQuote("mark_" + std::to_string(mark));
      if (!infos.empty()) infos += ",";
      infos += R"({"channel_id":)" + restServiceQuote(appKey_ + "_" + id + "@" + domain) + R"(,"is_top":)" +
               (conversation.pinned ? "true" : "false") + R"(,"update_top_status_time":)" +
               std::to_string(conversation.pinTime) + R"(,"marks":[)" + marks + "]}";
    }
    // The cursor is the position of the next entry and empty after the last: 25 conversations in
    // pages of 10 give 10, 20 and then an empty text.
    const std::string cursor = at < listed.size() ? std::to_string(at) : std::string();
    return reply(200, R"({"data":{"cursor":)" + restServiceQuote(cursor) + R"(,"channel_infos":[)" + infos + "]}}");
  }
  if (auto user = userOf("/users/", "/messageroaming"); user && request.method == "POST") {
    if (!hasBody) return reply(400, R"({"error":"bad"})");
    std::string peer = restServiceText(body, "queue");
    // The queue may come with a domain after an @; histories are kept under the bare name.
    peer = peer.substr(0, peer.find('@'));
    const std::string start = restServiceText(body, "start");
    // The cursor the client hands out after the last page: nothing comes after it.
    if (start == "undefined") return reply(200, R"({"data":{"msgs":[]}})");
    const std::optional<uint64_t> key = start.empty() ? std::optional<uint64_t>(0) : loopbackCount(start);
    if (!key) return badNumber("start");
    size_t count = 20;
    if (body.HasMember("pull_number") && body["pull_number"].IsInt()) {
      // Zero and negative counts are refused before the cast to an unsigned size; a missing or
      // non-integer value leaves the 20.
      if (body["pull_number"].GetInt() < 1) return badNumber("pull_number");
      count = static_cast<size_t>(body["pull_number"].GetInt());
    }
    const bool newer = body.HasMember("is_positive") && body["is_positive"].IsTrue();
    const std::string sender = restServiceText(body, "userId");
    // A missing bound becomes -1 and leaves that side of the time range open; given bounds are
    // inclusive.
    const int64_t startTime = restServiceInt(body, "startTime", -1);
    const int64_t endTime = restServiceInt(body, "endTime", -1);
    const std::vector<std::string> kinds = restServiceSplit(restServiceText(body, "msgType"));
    std::vector<pb::Meta> candidates;
    for (const auto& meta : historyLocked(*user, peer)) {
      // The key itself is left out, so a page starts behind the message the previous one ended
      // with.
      if (*key != 0 && (newer ? meta.id() <= *key : meta.id() >= *key)) continue;
      if (!sender.empty() && meta.from().name() != sender) continue;
      const int64_t time = static_cast<int64_t>(meta.timestamp());
      if ((startTime >= 0 && time < startTime) || (endTime >= 0 && time > endTime)) continue;
      if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), restServiceKindWord(meta)) == kinds.end()) continue;
      candidates.push_back(meta);
    }
    // Towards older messages the newest come first, towards newer ones the oldest.
    if (!newer) std::reverse(candidates.begin(), candidates.end());
    const size_t taken = std::min(count, candidates.size());
    std::string msgs;
    for (size_t i = 0; i < taken; ++i) {
      if (!msgs.empty()) msgs += ",";
      msgs += R"({"msg":)" + restServiceQuote(restServiceBase64(candidates[i].SerializeAsString())) + "}";
    }
    std::string next;
    // Given while messages remain, as the id of the last one sent. With ids 1 to 5, going older by
    // 2: 5 and 4 with next_key 4, then 3 and 2 with next_key 2, then 1 without a next_key.
    if (taken < candidates.size() && taken > 0) next = R"(,"next_key":)" + restServiceQuote(std::to_string(candidates[taken - 1].id()));
    return reply(200, R"({"data":{"msgs":[)" + msgs + "]" + next + "}}");
  }
  if (auto user = userOf("/sdk/user/", "/user_channel/top")) {
    const bool pin = request.method == "POST";
    // A POST pins and other methods unpin; unpinning reads the query even when a body came along.
    const std::string to = pin && hasBody ? restServiceText(body, "to") : param("to");
    const std::string type = pin && hasBody ? restServiceText(body, "type") : param("type");
    if (to.empty()) return reply(400, R"({"error":"bad","error_description":"no conversation"})");
    // Indexing creates the conversation when the user has none with this name yet.
    Conversation& conversation = conversations_[*user][to];
    conversation.type = type;
    conversation.pinned = pin;
    // The reply and the event carry the clock in both cases, while an unpinned conversation stores
    // 0.
    conversation.pinTime = pin ? now : 0;
    announce(*user, R"({"res":)" + restServiceQuote(param("resource")) + R"(,"id":)" + restServiceQuote(to) +
                        R"(,"op":")" + (pin ? "top" : "not_top") + R"(","type":)" + restServiceQuote(type) +
                        R"(,"ts":)" + std::to_string(now) + "}");
    return reply(200, R"({"data":{"update_top_status_time":)" + std::to_string(now) + "}}");
  }
  if (auto user = userOf("/sdk/user/", "/user_channels/mark")) {
    const bool add = request.method == "POST";
    if (!hasBody || !body.HasMember("targets") || !body["targets"].IsArray()) return reply(400, R"({"error":"bad"})");
    const std::string mark = restServiceText(body, "mark");
    // Checked before the loop, so a bad mark word changes no target.
    const std::optional<int> number = markNumber(mark);
    if (!number) return badNumber("mark");
    for (const auto& target : body["targets"].GetArray()) {
      const std::string to = restServiceText(target, "to");
      const std::string type = restServiceText(target, "type");
      Conversation& conversation = conversations_[*user][to];
      conversation.type = type;
      if (add) {
        conversation.marks.insert(*number);
      } else {
        conversation.marks.erase(*number);
      }
      // One event goes out per target, not one per request.
      announce(*user, R"({"res":)" + restServiceQuote(param("resource")) + R"(,"id":)" + restServiceQuote(to) +
                          R"(,"op":")" + (add ? "mark" : "mark_delete") + R"(","type":)" + restServiceQuote(type) +
                          R"(,"ext":)" + restServiceQuote(mark) + "}");
    }
    return reply(200, R"({"data":{"ignore":[]}})");
  }
  if (auto user = userOf("/user/", "/user_channel"); user && request.method == "DELETE") {
    const std::string channel = hasBody ? restServiceText(body, "channel") : param("channel");
    if (channel.empty()) return reply(400, R"({"error":"bad"})");
    bool deleteRoam = false;
    if (hasBody && body.HasMember("delete_roam")) deleteRoam = body["delete_roam"].IsTrue();
    const std::string type = hasBody ? restServiceText(body, "type") : param("type");
    // routedSeen_ is not cleared here, so messages already counted do not list the conversation
    // again.
    conversations_[*user].erase(channel);
    // With the conversation goes the user's server history of it (the other side keeps its own).
    if (deleteRoam) dropHistoryLocked(*user, channel, [](const pb::Meta&) { return true; });
    announce(*user, R"({"res":)" + restServiceQuote(param("resource")) + R"(,"id":)" + restServiceQuote(channel) +
                        R"(,"op":"del","type":)" + restServiceQuote(type) +
                        R"(,"isDeleteRoam":)" + (deleteRoam ? "true" : "false") + "}");
    return reply(200, R"({"result":"ok"})");
  }
  if (auto user = userOf("/sdk/user/", "/user_channel/pin")) {
    if (request.method == "GET") {
      std::string infos;
      auto found = pins_.find(param("to"));
      if (found != pins_.end()) {
        for (const auto& [id, pinOperator] : found->second) {
          if (!infos.empty()) infos += ",";
          auto payload = pinnedPayloads_.find(id);
          // Both times are the service clock at the moment of the question, as no time is stored
          // with a pin.
          infos += R"({"pin_opt_at":)" + std::to_string(now) + R"(,"pin_operator":)" + restServiceQuote(pinOperator) +
                   R"(,"message":{"id":)" + restServiceQuote(id) + R"(,"payload":)" +
                   restServiceQuote(payload != pinnedPayloads_.end() ? payload->second : "{}") +
                   R"(,"timestamp":)" + std::to_string(now) + "}}";
        }
      }
      return reply(200, R"({"data":{"cursor":"","msg_infos":[)" + infos + "]}}");
    }
    const bool pin = request.method == "POST";
    if (!hasBody) return reply(400, R"({"error":"bad"})");
    const std::string id = restServiceText(body, "pin_msg_id");
    const std::string to = restServiceText(body, "to");
    const std::string type = restServiceText(body, "type");
    auto& list = pins_[to];
    // Removing first serves both cases: unpinning is then done, and pinning again moves the
    // message to the end under the new operator instead of doubling it.
    list.erase(std::remove_if(list.begin(), list.end(), [&id](const auto& entry) { return entry.first == id; }),
               list.end());
    if (pin) list.emplace_back(id, *user);
    const std::string notice = R"({"op":")" + std::string(pin ? "pin" : "pin_delete") + R"(","ext":)" +
                               restServiceQuote(id) + R"(,"from":)" + restServiceQuote(*user) + R"(,"id":)" +
                               restServiceQuote(to) + R"(,"type":)" + restServiceQuote(type) + R"(,"res":)" +
                               restServiceQuote(param("resource")) + R"(,"ts":)" + std::to_string(now) + "}";
    announce(*user, notice);
    // In a one-to-one chat the other user hears of it too; for other types the members come from
    // the directory, and without one nobody else is told.
    if (type == "chat") {
      announce(to, notice);
    } else if (membersOf_) {
      // Everyone in the group or room hears of it; the user's own devices heard already.
      for (const std::string& member : membersOf_(to)) {
        if (member != *user) announce(member, notice);
      }
    }
    return reply(200, R"({"timestamp":)" + std::to_string(now) + "}");
  }
  // The whole list and its page-number form.
  const auto wholeList = userOf("/users/", "/user_channels");
  const auto pagedList = userOf("/users/", "/user_channels/page");
  if ((wholeList || pagedList) && request.method == "GET") {
    const std::string& owner = wholeList ? *wholeList : *pagedList;
    std::vector<std::pair<std::string, Conversation>> listed;
    for (const auto& entry : conversationsLocked(owner)) listed.push_back(entry);
    size_t first = 0;
    size_t count = listed.size();
    if (pagedList && !param("pageNum").empty() && !param("pageSize").empty()) {
      const auto number = loopbackCount(param("pageNum"));
      const auto size = loopbackCount(param("pageSize"));
      if (!number) return badNumber("pageNum");
      if (!size) return badNumber("pageSize");
      // A page cannot hold more than the list; for an empty list this makes count 0, which is
      // tested before the division below.
      count = static_cast<size_t>(std::min<uint64_t>(*size, listed.size()));
      // Pages past the end (or a product past 64 bits) list nothing.
      const uint64_t skipped = *number > 0 ? *number - 1 : 0;
      // Dividing instead of multiplying avoids overflow. For 25 entries in pages of 10, page 3
      // skips 2 pages, 2 > 25 / 10 = 2 is false, and it starts at 20; page 4 skips 3 and lists
      // nothing. Page 0 is treated as page 1.
      first = count == 0 || skipped > listed.size() / count ? listed.size() : static_cast<size_t>(skipped) * count;
    }
    std::string infos;
    for (size_t at = first; at < listed.size() && at - first < count; ++at) {
      const auto& [id, conversation] = listed[at];
      const std::string domain = conversation.type == "chat" ? "tenvik.chat" : "conference.tenvik.chat";
      if (!infos.empty()) infos += ",";
      infos += R"({"channel_id":)" + restServiceQuote(appKey_ + "_" + id + "@" + domain) + R"(,"is_top":)" +
               (conversation.pinned ? "true" : "false") + R"(,"update_top_status_time":)" +
               std::to_string(conversation.pinTime) + "}";
    }
    return reply(200, R"({"data":{"channel_infos":[)" + infos + "]}}");
  }
  if (auto user = userOf("/sdk/user/", "/user_channels/mark/search"); user && request.method == "GET") {
    const std::optional<int> number = markNumber(param("mark"));
    const auto from = countParam("cursor", 0);
    const auto pageSize = countParam("limit", 10);
    if (!number) return badNumber("mark");
    if (!from) return badNumber("cursor");
    if (!pageSize) return badNumber("limit");
    std::vector<std::pair<std::string, Conversation>> listed;
    for (const auto& entry : conversationsLocked(*user)) {
      // Positions in the cursor count the conversations with this mark alone, so a client must
      // keep to one mark while paging.
      if (entry.second.marks.contains(*number)) listed.push_back(entry);
    }
    std::string infos;
    size_t at = static_cast<size_t>(std::min<uint64_t>(*from, listed.size()));
    const size_t end = at + static_cast<size_t>(std::min<uint64_t>(*pageSize, listed.size() - at));
    for (; at < end; ++at) {
      const auto& [id, conversation] = listed[at];
      const std::string domain = conversation.type == "chat" ? "tenvik.chat" : "conference.tenvik.chat";
      std::string marks;
      for (int each : conversation.marks) marks += (marks.empty() ? "" : ",") + restServiceQuote("mark_" + std::to_string(each));
      if (!infos.empty()) infos += ",";
      infos += R"({"channel_id":)" + restServiceQuote(appKey_ + "_" + id + "@" + domain) + R"(,"is_top":)" +
               (conversation.pinned ? "true" : "false") + R"(,"marks":[)" + marks + "]}";
    }
    const std::string cursor = at < listed.size() ? std::to_string(at) : std::string();
    return reply(200, R"({"data":{"cursor":)" + restServiceQuote(cursor) + R"(,"channel_infos":[)" + infos + "]}}");
  }
  // History deletions: by message ids, by time, and of everything the user has.
  for (const char* kind : {"chat", "group"}) {
    const std::string head = std::string("/sdk/message/roaming/") + kind + "/user/";
    const auto byIds = userOf(head, "");
    const auto byTime = userOf(head, "/time");
    // Goes on to the other kind and then to the later routes, instead of refusing the request.
    if ((!byIds && !byTime) || request.method != "DELETE") continue;
    const std::string peer = param(std::string(kind) == "chat" ? "userId" : "groupId");
    if (peer.empty()) return reply(400, R"({"error":"bad","error_description":"no conversation"})");
    if (byTime) {
      const auto before = countParam("delTime", 0);
      if (!before) return badNumber("delTime");
      // Includes the given moment. Without delTime the limit is 0, so a message with a later
      // timestamp stays.
      dropHistoryLocked(*byTime, peer, [at = *before](const pb::Meta& meta) { return meta.timestamp() <= at; });
    } else {
      const std::vector<std::string> ids = restServiceSplit(param("msgIdList"));
      if (ids.empty()) return reply(400, R"({"error":"bad","error_description":"no message"})");
      dropHistoryLocked(*byIds, peer, [&ids](const pb::Meta& meta) {
        return std::find(ids.begin(), ids.end(), std::to_string(meta.id())) != ids.end();
      });
    }
    // Also sent when nothing matched; dropHistoryLocked() does not report how much went.
    return reply(200, R"({"requestStatusCode":"ok"})");
  }
  if (auto user = userOf("/sdk/message/roaming/user/", "/delete/all"); user && request.method == "POST") {
    conversations_.erase(*user);
    history_.erase(*user);
    // The counts must go with the messages, otherwise new ones would not list a conversation until
    // they outnumbered the old.
    routedSeen_.erase(*user);
    if (chat_ != nullptr) chat_->clearRoamingHistory(*user);
    return reply(200, R"({"requestStatusCode":"ok"})");
  }
  if (path.compare(0, 12, "/chatgroups/") == 0 && request.method == "GET") {
    const size_t acksAt = path.find("/acks/");
    // 12 is the length of the leading /chatgroups/, so a position past it means that the group has
    // a name.
    if (acksAt != std::string::npos && acksAt > 12) {
      const std::string group = restServiceUrlDecode(path.substr(12, acksAt - 12));
      const std::string message = restServiceUrlDecode(path.substr(acksAt + 6));
      const auto acks = groupAcksLocked(group, message);
      const auto key = countParam("key", 0);
      const auto pageSize = countParam("limit", 10);
      if (!key) return badNumber("key");
      if (!pageSize) return badNumber("limit");
      std::string users;
      // Pages work by position, as with the conversation lists; total counts the acknowledgements
      // of all pages.
      size_t at = static_cast<size_t>(std::min<uint64_t>(*key, acks.size()));
      const size_t end = at + static_cast<size_t>(std::min<uint64_t>(*pageSize, acks.size() - at));
      for (; at < end; ++at) {
        if (!users.empty()) users += ",";
        users += R"({"username":)" + restServiceQuote(acks[at].user) + R"(,"meta_id":)" +
                 restServiceQuote(acks[at].ackId) + R"(,"timestamp":)" + std::to_string(acks[at].timestamp) +
                 R"(,"ack_content":)" + restServiceQuote(acks[at].content) + "}";
      }
      const std::string next = at < acks.size() ? std::to_string(at) : std::string();
      return reply(200, R"({"data":{"total":)" + std::to_string(acks.size()) + R"(,"userlist":[)" + users +
                            R"(],"next_key":)" + restServiceQuote(next) + "}}");
    }
  }
  // Known paths with a method their route does not take end up here too.
  return std::nullopt;
}

}  // namespace tenvik::test
