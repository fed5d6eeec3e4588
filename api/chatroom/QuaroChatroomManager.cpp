/*
 * Joins the public chat room API to the core's room manager, in both directions. Events come in
 * through QuaroChatroomManagerListener, which drops those without a room, converts the texts,
 * wraps the core room and passes the result to the delegates. Calls go out through withRooms or
 * onCore, which check the state before the core is asked, and the core's error is turned into a
 * result; the asynchronous forms run such a call in the background. The constructor registers the
 * listener as a raw pointer, so close() must take it out before the manager goes. Rooms are
 * wrapped anew for each answer and event.
 */
#include "api/chatroom/QuaroChatroomManager.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string_view>

#include "api/chatroom/QuaroChatroomCore.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQJsonReader.h"
#include "src/chat/XQChatManager.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/client/XQChatClient.h"
#include "src/options/XQChatConfigs.h"

namespace {

// Reads the attribute text |text| as JSON into |document|, as every attribute text from the
// server is read: false when it is not UTF-8, does not parse, or holds an escape that decodes to
// text that is not UTF-8 (so no key or value handed on is ever broken text).
bool roomReadJson(const std::string& text, rapidjson::Document& document) {
  return quaro::QuaroChatStringUtil::parseUtf8Json(text, document);
}

}  // namespace

namespace xqsdk {

using quarochat::QuaroChatroomManagerDelegate;
using quaro::chatroomWithCoreImpl;
using Names = std::vector<std::string>;

namespace {

// The non-empty names of |users|, in order.
Names roomListenerNonEmpty(const Names& users) {
  // Emptiness is judged on the raw name, before conversion, so a name that only the conversion
  // turns into "" keeps its place in the list.
  Names names;
  for (const auto& user : users) {
    if (!user.empty()) names.push_back(quaro::QuaroChatStringUtil::stdToNSString(user));
  }
  return names;
}

// The member |name| of |object| when |object| is an object that has it; null otherwise. The
// name is matched with its full length, so a key holding a zero byte finds only its own member.
const rapidjson::Value* roomListenerMember(const rapidjson::Value& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  // StringRef borrows the bytes of |name| and copies nothing, which is enough for a lookup that
  // ends here. When an object holds the same key twice, the first member is the one found.
  const rapidjson::Value wanted(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
  auto found = object.FindMember(wanted);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// The "successKeys" of the "result" of an attribute event text, in order (strings only).
Names roomListenerSuccessKeys(const rapidjson::Value& event) {
  // A missing "result", a missing "successKeys" and one that is no array all give an empty list,
  // which the two attribute events treat differently: a change is still told, a removal is not.
  // For {"result":{"successKeys":["a",5,"b"]}} the answer is a, b.
  Names keys;
  const rapidjson::Value* result = roomListenerMember(event, "result");
  const rapidjson::Value* list = result ? roomListenerMember(*result, "successKeys") : nullptr;
  if (list == nullptr || !list->IsArray()) return keys;
  for (const auto& key : list->GetArray()) {
    // The length is passed along, so a key with a zero byte inside is not cut short.
    if (key.IsString()) keys.emplace_back(key.GetString(), key.GetStringLength());
  }
  return keys;
}

}  // namespace

void QuaroChatroomManagerListener::onLeaveChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                   tenvik::XQMuc::XQMucLeaveReason reason) {
  if (!room) return;
  using Reason = quarochat::QuaroChatroomBeKickedReason;
  // Being removed is the answer for each reason other than the two tested below, so a reason added
  // to the core is told as BeRemoved until it gets a line here.
  Reason publicReason = Reason::BeRemoved;
  if (reason == tenvik::XQMuc::DESTROYED) publicReason = Reason::Destroyed;
  if (reason == tenvik::XQMuc::BE_KICKED_FOR_OFFLINE) publicReason = Reason::Offline;
  // The room is wrapped once, while the lambda is built, so the delegates share one object. The
  // lambda owns what it uses and does not depend on the core's arguments outliving this call; the
  // other events are built the same way.
  mDelegates.invoke([room = chatroomWithCoreImpl(room), publicReason](QuaroChatroomManagerDelegate& d) {
    d.didDismissFromChatroom(room, publicReason);
  });
}

void QuaroChatroomManagerListener::onUpdateSpecificationFromChatroom(std::shared_ptr<tenvik::XQChatroom> room) {
  if (!room) return;
  mDelegates.invoke(
      [room = chatroomWithCoreImpl(room)](QuaroChatroomManagerDelegate& d) { d.chatroomSpecificationDidUpdate(room); });
}

void QuaroChatroomManagerListener::onMemberJoinedChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                          const std::string& user, const std::string& ext) {
  if (!room) return;
  // One wrapper serves both notifications, so a delegate that handles both forms gets the same
  // room object twice.
  auto shown = chatroomWithCoreImpl(room);
  const std::string name = quaro::QuaroChatStringUtil::stdToNSString(user);
  const std::string text = quaro::QuaroChatStringUtil::stdToNSString(ext);
  // Both forms go out for every join, the one without the extension first.
  mDelegates.invoke([shown, name](QuaroChatroomManagerDelegate& d) { d.userDidJoinChatroom(shown, name); });
  mDelegates.invoke([shown, name, text](QuaroChatroomManagerDelegate& d) { d.userDidJoinChatroom(shown, name, text); });
}

void QuaroChatroomManagerListener::onMemberLeftChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                        const std::string& user) {
  if (!room) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), name = quaro::QuaroChatStringUtil::stdToNSString(user)](
                        QuaroChatroomManagerDelegate& d) { d.userDidLeaveChatroom(room, name); });
}

void QuaroChatroomManagerListener::onAddMutesFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                          const std::vector<std::string>& members,
                                                          long long muteExpire) {
  // An empty list tells of no change, so the delegates hear nothing; the other events that carry a
  // list or map of members keep this rule. All members here share the one expiry, while the map
  // form below has one for each name.
  if (!room || members.empty()) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), names = roomListenerNonEmpty(members),
                     expire = static_cast<int64_t>(muteExpire)](QuaroChatroomManagerDelegate& d) {
    d.chatroomMuteListDidUpdateAddedMutedMembers(room, names, expire);
  });
}

void QuaroChatroomManagerListener::onAddMutesFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                          const std::map<std::string, long long>& mutes) {
  if (!room || mutes.empty()) return;
  // A name that is not UTF-8 is left out (read as "", every such name would share one entry).
  std::map<std::string, int64_t> shown;
  for (const auto& [user, expire] : mutes) {
    if (quaro::QuaroChatStringUtil::isValidUtf8(user)) shown[user] = expire;
  }
  mDelegates.invoke([room = chatroomWithCoreImpl(room), shown](QuaroChatroomManagerDelegate& d) {
    d.chatroomMuteListDidUpdateAddedMutedMembers(room, shown);
  });
}

void QuaroChatroomManagerListener::onRemoveMutesFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                             const std::vector<std::string>& members) {
  if (!room || members.empty()) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), names = roomListenerNonEmpty(members)](
                        QuaroChatroomManagerDelegate& d) { d.chatroomMuteListDidUpdateRemovedMutedMembers(room, names); });
}

void QuaroChatroomManagerListener::onAddWhiteListMembersFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                                     const std::vector<std::string>& members) {
  if (!room || members.empty()) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), names = roomListenerNonEmpty(members)](
                        QuaroChatroomManagerDelegate& d) { d.chatroomWhiteListDidUpdateAddedWhiteListMembers(room, names); });
}

void QuaroChatroomManagerListener::onRemoveWhiteListMembersFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                                        const std::vector<std::string>& members) {
  if (!room || members.empty()) return;
  mDelegates.invoke(
      [room = chatroomWithCoreImpl(room), names = roomListenerNonEmpty(members)](QuaroChatroomManagerDelegate& d) {
        d.chatroomWhiteListDidUpdateRemovedWhiteListMembers(room, names);
      });
}

void QuaroChatroomManagerListener::onAllMemberMuteChangedFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                                      bool muted) {
  if (!room) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), muted](QuaroChatroomManagerDelegate& d) {
    d.chatroomAllMemberMuteChanged(room, muted);
  });
}

void QuaroChatroomManagerListener::onAddAdminFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                          const std::string& admin) {
  // An admin event without a name says nothing a delegate could use and is dropped.
  if (!room || admin.empty()) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), name = quaro::QuaroChatStringUtil::stdToNSString(admin)](
                        QuaroChatroomManagerDelegate& d) { d.chatroomAdminListDidUpdateAddedAdmin(room, name); });
}

void QuaroChatroomManagerListener::onRemoveAdminFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                             const std::string& admin) {
  if (!room || admin.empty()) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), name = quaro::QuaroChatStringUtil::stdToNSString(admin)](
                        QuaroChatroomManagerDelegate& d) { d.chatroomAdminListDidUpdateRemovedAdmin(room, name); });
}

void QuaroChatroomManagerListener::onAssignOwnerFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                             const std::string& newOwner,
                                                             const std::string& oldOwner) {
  // Only a missing room stops this event. An empty old or new owner is passed on, unlike an empty
  // name in the admin events above.
  if (!room) return;
  mDelegates.invoke([room = chatroomWithCoreImpl(room), added = quaro::QuaroChatStringUtil::stdToNSString(newOwner),
                     old = quaro::QuaroChatStringUtil::stdToNSString(oldOwner)](QuaroChatroomManagerDelegate& d) {
    d.chatroomOwnerDidUpdate(room, added, old);
  });
}

void QuaroChatroomManagerListener::onUpdateAnnouncementFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                                                    const std::string& announcement) {
  if (!room) return;
  std::optional<std::string> text;
  // An empty announcement reaches the delegates as no text, so they can tell it from a text that
  // is there.
  if (!announcement.empty()) text = quaro::QuaroChatStringUtil::stdToNSString(announcement);
  mDelegates.invoke([room = chatroomWithCoreImpl(room), text](QuaroChatroomManagerDelegate& d) {
    d.chatroomAnnouncementDidUpdate(room, text);
  });
}

// Only keys that the event lists as successful and gives a non-empty text for are handed on. From
// {"properties":{"a":"1","b":""},"result":{"successKeys":["a","b","c"]}} the delegates get a with
// 1: b has an empty value and c has no property. When the text cannot be read or no key is left,
// they are still called, with an empty map.
void QuaroChatroomManagerListener::onChatroomAttributesChanged(std::string roomId, const std::string& attributes,
                                                               std::string user) {
  if (roomId.empty() || attributes.empty()) return;
  // The event text comes from the server: it is read within the reader's limits.
  rapidjson::Document parsed;
  std::map<std::string, std::string> changed;
  if (roomReadJson(attributes, parsed)) {
    const rapidjson::Value& event = parsed;
    const rapidjson::Value* properties = roomListenerMember(event, "properties");
    for (const auto& key : roomListenerSuccessKeys(event)) {
      const rapidjson::Value* value = properties ? roomListenerMember(*properties, key) : nullptr;
      if (value != nullptr && value->IsString() && value->GetStringLength() != 0) {
        changed[key] = std::string(value->GetString(), value->GetStringLength());
      }
    }
  }
  // The room id and the operator come from the server's event: read as its other texts are.
  mDelegates.invoke([room = quaro::QuaroChatStringUtil::stdToNSString(roomId), changed,
                     from = quaro::QuaroChatStringUtil::stdToNSString(user)](QuaroChatroomManagerDelegate& d) {
    d.chatroomAttributesDidUpdated(room, changed, from);
  });
}

// Unlike a change, a removal that names no key is not told: text that cannot be read and an empty
// key list both end here without a call. No values are looked up; the delegates get the keys
// alone, in the event's order.
void QuaroChatroomManagerListener::onChatroomAttributesRemoved(std::string roomId, const std::string& attributes,
                                                               std::string user) {
  if (roomId.empty() || attributes.empty()) return;
  rapidjson::Document parsed;
  if (!roomReadJson(attributes, parsed)) return;
  Names keys = roomListenerSuccessKeys(parsed);
  if (keys.empty()) return;
  mDelegates.invoke([room = quaro::QuaroChatStringUtil::stdToNSString(roomId), keys,
                     from = quaro::QuaroChatStringUtil::stdToNSString(user)](QuaroChatroomManagerDelegate& d) {
    d.chatroomAttributesDidRemoved(room, keys, from);
  });
}

void QuaroChatroomManagerListener::addDelegate(const std::shared_ptr<QuaroChatroomManagerDelegate>& delegate,
                                               std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  // mLock keeps adding and removing from overlapping; removeDelegate takes it too.
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.addDelegate(delegate, std::move(queue));
}

void QuaroChatroomManagerListener::removeDelegate(const QuaroChatroomManagerDelegate* delegate) {
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.removeDelegate(delegate);
}

}  // namespace xqsdk

namespace quaro {

namespace qc = quarochat;
using qc::QuaroChatError;
using qc::QuaroChatErrorCode;
using qc::QuaroChatResult;
using Names = std::vector<std::string>;
using Room = qc::IQuaroChatroomManager::Room;

namespace {

// Both id texts go out with the same error code, ChatroomInvalidId. Which one a caller sees
// depends on the text the operation hands to withRooms, so code that compares messages must allow
// for both.
constexpr char kRoomIdInvalid[] = "Chatroom ID invalid";
constexpr char kRoomIdIsInvalid[] = "Chatroom id is invalid";
constexpr char kJsonNotWritable[] = "properties serialization json error";
constexpr char kDatabaseFailed[] = "Database operation failed";

// The non-empty names of |names|, in order.
Names roomManagerNonEmpty(const Names& names) {
  // Unlike its counterpart for events, this one copies the names unchanged, since they go to the
  // core and not to the app.
  Names kept;
  for (const auto& name : names) {
    if (!name.empty()) kept.push_back(name);
  }
  return kept;
}

Names roomManagerShown(const Names& names) { return QuaroChatStringUtil::stdToNSStrings(names); }

// The body of an attribute set: the attributes and what the server does with them when the user
// leaves, as pretty-printed JSON; "" when a key or value is not UTF-8, which JSON cannot carry.
std::string roomAttributesBody(const std::map<std::string, std::string>& attributes, bool autoDelete) {
  // Writes the object field by field. The attribute k with value v and |autoDelete| set give
  // {"metaData":{"k":"v"},"autoDelete":"DELETE"}, apart from the white space. No attributes still
  // give an empty "metaData" object, so "" as a result can only mean text that cannot be sent.
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("metaData");
  writer.StartObject();
  for (const auto& [key, value] : attributes) {
    writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  }
  writer.EndObject();
  writer.Key("autoDelete");
  writer.String(autoDelete ? "DELETE" : "NO_DELETE");
  writer.EndObject();
  std::string body(buffer.GetString(), buffer.GetSize());
  // The writer passes bytes on without checking their encoding, so one test of the finished text
  // covers the keys and the values together.
  return QuaroChatStringUtil::isValidUtf8(body) ? body : std::string();
}

// Whether the key list |keys| can be written as JSON: every key is UTF-8.
bool roomKeysWritable(const Names& keys) {
  return std::all_of(keys.begin(), keys.end(),
                     [](const std::string& key) { return QuaroChatStringUtil::isValidUtf8(key); });
}

// Parses |text| as JSON; a JSON string is parsed once more as the JSON it holds. False when
// either parse fails.
bool roomParseMap(const std::string& text, rapidjson::Document& out) {
  // A result may come as {"a":5} or as a JSON string that holds this text; both end as the same
  // object. Only one layer is taken off: a string inside a string stays a string, which the
  // callers refuse with their IsObject() test.
  if (!roomReadJson(text, out)) return false;
  if (out.IsString()) {
    // The text is copied out first, because parsing into |out| again replaces the string it came
    // from.
    const std::string inner = tenvik::XQJsonReader::text(out);
    if (!roomReadJson(inner, out)) return false;
  }
  return true;
}

// The failed keys of an attribute result text (key to code), each with its code's default text.
std::map<std::string, QuaroChatError> roomFailedKeys(const std::string& text) {
  std::map<std::string, QuaroChatError> failed;
  rapidjson::Document parsed;
  // Text that cannot be read as an object gives an empty map, the same as a result in which no key
  // is named, so the caller must look at the error of the call as well. From {"a":17,"b":"x"} only
  // a is kept, with code 17, since b holds no integer.
  if (!roomParseMap(text, parsed) || !parsed.IsObject()) return failed;
  for (const auto& member : parsed.GetObject()) {
    if (!member.value.IsInt()) continue;
    const int code = member.value.GetInt();
    // The name is taken with its length, and a key that comes twice keeps its first code, as
    // emplace does not overwrite.
    failed.emplace(std::string(member.name.GetString(), member.name.GetStringLength()),
                   QuaroChatError(code, tenvik::XQError::defaultDescription(code)));
  }
  return failed;
}

}  // namespace

// The core is given the address of mListener, so the manager must not be destroyed while the
// listener is registered; close(), also run by the destructor, takes it out. A core without a room
// manager is left alone.
QuaroChatroomManager::QuaroChatroomManager(WithCore withCore, std::function<std::string()> currentUsername)
    : QuaroChatBaseManager("chat room manager", std::move(withCore), std::move(currentUsername)) {
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto* rooms = core.getChatroomManager()) rooms->addListener(&mListener);
  });
}

QuaroChatroomManager::~QuaroChatroomManager() { close(); }

void QuaroChatroomManager::close() {
  // A manager that is already closed returns at once, so the destructor may follow an explicit
  // close().
  if (isClosed()) return;
  // Goes first, because the removal works through withOpenCore and needs the core while it is
  // still open to this manager.
  removeChatroomListener();
  QuaroChatBaseManager::close();
}

void QuaroChatroomManager::removeChatroomListener() {
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto* rooms = core.getChatroomManager()) rooms->removeListener(&mListener);
  });
}

void QuaroChatroomManager::addDelegate(const std::weak_ptr<qc::QuaroChatroomManagerDelegate>& delegate,
                                       qc::QuaroChatExecutor executor) {
  // A delegate that has already gone is ignored. The lock keeps a live one in place for as long as
  // it takes to register it, and its executor becomes the queue given along with it.
  if (auto live = delegate.lock()) mListener.addDelegate(live, delegateQueue(std::move(executor)));
}

void QuaroChatroomManager::removeDelegate(const qc::QuaroChatroomManagerDelegate* delegate) {
  if (delegate != nullptr) mListener.removeDelegate(delegate);
}

std::shared_ptr<qc::QuaroChatroom> QuaroChatroomManager::getChatRoomWithId(const std::string& chatroomId) {
  return onCore<Room>(
      [&](tenvik::XQChatClient& core) -> Room {
        auto* rooms = core.getChatroomManager();
        // A missing room manager, a logged-out user and an empty id share one answer, null; this
        // call has no way to say which it was. Callers that need the reason use a call that
        // returns a result, such as getChatroomSpecificationFromServerWithId.
        if (rooms == nullptr || !isLoggedIn(core) || chatroomId.empty()) return nullptr;
        // Each call makes a new wrapper, so two rooms got for one id are different objects:
        // compare their ids, not their pointers.
        return chatroomWithCoreImpl(rooms->chatroomWithId(chatroomId));
      },
      nullptr);
}

// ---- the roads of the calls ----

template <typename R>
R QuaroChatroomManager::withRooms(bool checks, const std::string* roomId, const char* invalidIdText,
                                  const std::function<R(CoreRooms&, tenvik::XQChatClient&)>& call) {
  // The order of the tests decides the error: a logged-out caller with an empty id is told about
  // the login, not the id. With |checks| false both tests are skipped and the core answers for
  // itself, but a missing room manager is still reported as not logged in. A null |roomId| marks a
  // call for which no id is tested. The last argument is the answer when the core can no longer be
  // used, so callers must not count on |call| being run.
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        auto* rooms = core.getChatroomManager();
        if (rooms == nullptr || (checks && !isLoggedIn(core))) return R(notLoginError());
        if (checks && roomId != nullptr && roomId->empty()) {
          return R(QuaroChatError(QuaroChatErrorCode::ChatroomInvalidId, invalidIdText));
        }
        return call(*rooms, core);
      },
      R(shutDownError()));
}

// The jobs capture a bare this, so the manager goes along as a weak reference, by which the runner
// can see whether it still exists; goneError() is the answer for when it does not. Jobs sent
// through here do not by themselves keep the manager alive.
template <typename R>
void QuaroChatroomManager::background(std::function<R()> blocking, std::function<void(R)> completion) {
  runInBackground<R>(weak_from_this(), std::move(blocking), std::move(completion), goneError(), mWorkQueue);
}

// Here the job owns a reference to the manager, so a call that is waiting keeps it alive until the
// job is destroyed. |self| is captured only for that. shared_from_this() throws std::bad_weak_ptr
// when no shared_ptr owns the manager, so it must have been made as one.
template <typename R>
void QuaroChatroomManager::backgroundHeld(std::function<R()> blocking, std::function<void(R)> completion) {
  background<R>([self = shared_from_this(), blocking = std::move(blocking)] { return blocking(); },
                std::move(completion));
}

// The road of a change to a room: full checks, one core call, then the error is looked at before
// the room. Any core error counts as a failure here, CHATROOM_ALREADY_JOINED included, which
// requestOperation lets pass.
QuaroChatResult<Room> QuaroChatroomManager::adminOperation(
    const std::string& chatroomId, const std::function<CoreRoom(CoreRooms&, tenvik::XQError&)>& call) {
  return withRooms<QuaroChatResult<Room>>(true, &chatroomId, kRoomIdIsInvalid,
                                          [&](CoreRooms& rooms, tenvik::XQChatClient&) -> QuaroChatResult<Room> {
                                            tenvik::XQError error;
                                            CoreRoom room = call(rooms, error);
                                            if (auto failure = errorFromCore(error)) return *failure;
                                            return chatroomWithCoreImpl(std::move(room));
                                          });
}

// Used for joins and for the asynchronous fetch of room details. Having joined already counts as a
// success, since the caller is where it wanted to be. The caller must have done its checks, as
// only the core's error is looked at.
QuaroChatResult<Room> QuaroChatroomManager::requestOperation(
    CoreRooms& rooms, const std::function<CoreRoom(CoreRooms&, tenvik::XQError&)>& call) {
  tenvik::XQError error;
  CoreRoom room = call(rooms, error);
  if (error.mErrorCode != tenvik::XQError::EM_NO_ERROR &&
      error.mErrorCode != tenvik::XQError::CHATROOM_ALREADY_JOINED) {
    // Dereferenced without a test, so errorFromCore must give an error for each code other than
    // EM_NO_ERROR.
    return *errorFromCore(error);
  }
  // A join the server saw before (701) may bring no room: a success without one.
  if (!room) return Room();
  return chatroomWithCoreImpl(std::move(room));
}

// With the checks off, withRooms looks at neither the id nor the text passed here. An empty id or
// a logged-out user reaches the core, and the error the caller gets is the core's own.
QuaroChatResult<Room> QuaroChatroomManager::uncheckedRequest(
    const std::string& chatroomId, const std::function<CoreRoom(CoreRooms&, tenvik::XQError&)>& call) {
  return withRooms<QuaroChatResult<Room>>(false, &chatroomId, kRoomIdInvalid,
                                          [&](CoreRooms& rooms, tenvik::XQChatClient&) -> QuaroChatResult<Room> {
                                            return requestOperation(rooms, call);
                                          });
}

void QuaroChatroomManager::attributesInBackground(std::function<AttributesOutcome()> work,
                                                  AttributesCompletion completion) {
  // |deliver| stays empty without a completion. Wrapping an empty one would give a function that
  // looks callable and throws std::bad_function_call when it runs. The work is handed to
  // background() either way.
  std::function<void(AttributesOutcome)> deliver;
  if (completion) {
    deliver = [completion = std::move(completion)](AttributesOutcome outcome) {
      completion(std::move(outcome.error), std::move(outcome.failedKeys));
    };
  }
  background<AttributesOutcome>(std::move(work), std::move(deliver));
}

// ---- room lists, creation, joining and leaving ----

QuaroChatResult<qc::QuaroChatPageResult<Room>> QuaroChatroomManager::getChatroomsFromServerWithPage(
    int32_t pageNumber, int32_t pageSize) {
  return fetchRoomPage(true, pageNumber, pageSize);
}

QuaroChatResult<qc::QuaroChatPageResult<Room>> QuaroChatroomManager::fetchRoomPage(bool check, int32_t pageNumber,
                                                                                   int32_t pageSize) {
  using R = QuaroChatResult<qc::QuaroChatPageResult<Room>>;
  // |check| tells the two callers apart: the blocking form asks with true, the asynchronous one
  // with false. No single room is concerned, so the id is null and its error text is never used.
  return withRooms<R>(check, nullptr, "", [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    auto page = rooms.fetchChatroomsWithPage(pageNumber, pageSize, error);
    if (auto failure = errorFromCore(error)) return *failure;
    std::vector<Room> list;
    for (const auto& entry : page.result) {
      // Empty entries are skipped, while the count below stays the one the core gave, so it need
      // not match the number of rooms in the list.
      if (entry) list.push_back(chatroomWithCoreImpl(std::dynamic_pointer_cast<tenvik::XQChatroom>(entry)));
    }
    return qc::QuaroChatPageResult<Room>::pageResultWithList(std::move(list), page.count);
  });
}

void QuaroChatroomManager::getChatroomsFromServerWithPage(int32_t pageNumber, int32_t pageSize,
                                                          RoomPageCompletion completion) {
  // Without a completion nobody would see the page: nothing is asked.
  if (!completion) return;
  using R = QuaroChatResult<qc::QuaroChatPageResult<Room>>;
  // No login check of this layer: the core answers for a logged-out user itself.
  backgroundHeld<R>([this, pageNumber, pageSize] { return fetchRoomPage(false, pageNumber, pageSize); },
                    std::move(completion));
}

QuaroChatResult<Room> QuaroChatroomManager::createChatroomWithSubject(const std::string& subject,
                                                                      const std::string& description,
                                                                      const Names& invitees, const std::string& message,
                                                                      int32_t maxMembersCount) {
  // There is no room yet, so no id is tested. Empty names among the invitees are dropped before
  // the core sees them, and a failure of the core gives its error without a room.
  return withRooms<QuaroChatResult<Room>>(
      true, nullptr, "", [&](CoreRooms& rooms, tenvik::XQChatClient&) -> QuaroChatResult<Room> {
        constexpr int kPublicOpenToJoin = 3;
        tenvik::XQMucSetting setting(kPublicOpenToJoin, maxMembersCount, false, "");
        tenvik::XQError error;
        CoreRoom room =
            rooms.createChatroom(subject, description, message, setting, roomManagerNonEmpty(invitees), error);
        if (auto failure = errorFromCore(error)) return *failure;
        return chatroomWithCoreImpl(std::move(room));
      });
}

void QuaroChatroomManager::createChatroomWithSubject(const std::string& subject, const std::string& description,
                                                     const Names& invitees, const std::string& message,
                                                     int32_t maxMembersCount, RoomCompletion completion) {
  // The arguments are references, so [=] copies them into the job, which may run after this call
  // has returned. The other asynchronous forms do the same; a capture by reference here could read
  // strings that are gone.
  background<QuaroChatResult<Room>>(
      [=, this] { return createChatroomWithSubject(subject, description, invitees, message, maxMembersCount); },
      std::move(completion));
}

// Tests login and id here, then lets requestOperation treat a room that was joined before as a
// success. Such a result can hold a null room, so look at the pointer and not only at hasValue().
QuaroChatResult<Room> QuaroChatroomManager::joinChatroom(const std::string& chatroomId) {
  return withRooms<QuaroChatResult<Room>>(
      true, &chatroomId, kRoomIdInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> QuaroChatResult<Room> {
        return requestOperation(rooms, [&](CoreRooms& core, tenvik::XQError& error) {
          return core.joinChatroom(chatroomId, error, "", false);
        });
      });
}

void QuaroChatroomManager::joinChatroom(const std::string& chatroomId, RoomCompletion completion) {
  joinChatroom(chatroomId, "", false, std::move(completion));
}

void QuaroChatroomManager::joinChatroom(const std::string& chatroomId, const std::string& ext, bool leaveOtherRooms,
                                        RoomCompletion completion) {
  // This road skips the checks of the blocking form: for an empty id that one gives
  // ChatroomInvalidId, while here the core decides. The inner [&] works because the request ends
  // before the job and its copies do.
  backgroundHeld<QuaroChatResult<Room>>(
      [=, this] {
        return uncheckedRequest(chatroomId, [&](CoreRooms& rooms, tenvik::XQError& error) {
          return rooms.joinChatroom(chatroomId, error, ext, leaveOtherRooms);
        });
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatroomManager::leaveChatroom(const std::string& chatroomId) {
  using R = QuaroChatResult<bool>;
  // The bool is only a carrier: withRooms needs a result type, and true becomes std::nullopt at
  // the end. Leaving the room comes first, so when the core refuses it the stored conversation is
  // left as it was.
  const R left = withRooms<R>(true, &chatroomId, kRoomIdInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient& core) -> R {
    tenvik::XQError error;
    rooms.leaveChatroom(chatroomId, error);
    // Not being in the room is where leaving would end.
    if (error.mErrorCode != tenvik::XQError::EM_NO_ERROR && error.mErrorCode != tenvik::XQError::CHATROOM_NOT_JOINED) {
      return *errorFromCore(error);
    }
    auto configs = core.getChatConfigs();
    // The clean-up is done only when the options ask for it; without options or a chat manager,
    // leaving still counts as a success.
    if (configs && configs->deleteMessagesOnLeaveChatroom) {
      // The room is left on the server all the same; a local removal the store refused is told,
      // since the conversation and its messages would come back at the next login.
      auto* chat = core.getChatManager();
      if (chat && !chat->removeStoredConversation(chatroomId, true, false)) {
        return QuaroChatError(QuaroChatErrorCode::DatabaseError, kDatabaseFailed);
      }
    }
    return true;
  });
  if (left.hasValue()) return std::nullopt;
  return left.error();
}

void QuaroChatroomManager::leaveChatroom(const std::string& chatroomId, ErrorCompletion completion) {
  using R = std::optional<QuaroChatError>;
  background<R>([this, chatroomId] { return leaveChatroom(chatroomId); }, std::move(completion));
}

std::optional<QuaroChatError> QuaroChatroomManager::destroyChatroom(const std::string& chatroomId) {
  using R = QuaroChatResult<bool>;
  // Each core error is reported, also that the room was not joined, which leaveChatroom forgives.
  // This method does not remove the stored conversation either.
  const R destroyed = withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    rooms.destroyChatroom(chatroomId, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return true;
  });
  if (destroyed.hasValue()) return std::nullopt;
  return destroyed.error();
}

void QuaroChatroomManager::destroyChatroom(const std::string& chatroomId, ErrorCompletion completion) {
  using R = std::optional<QuaroChatError>;
  background<R>([this, chatroomId] { return destroyChatroom(chatroomId); }, std::move(completion));
}

QuaroChatResult<Room> QuaroChatroomManager::getChatroomSpecificationFromServerWithId(const std::string& chatroomId) {
  return withRooms<QuaroChatResult<Room>>(
      true, &chatroomId, kRoomIdInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> QuaroChatResult<Room> {
        tenvik::XQError error;
        // The members are not asked for here. The asynchronous form of the same name, called
        // without |fetchMembers|, does ask for them, so the two do not request the same details.
        CoreRoom room = rooms.fetchChatroomSpecification(chatroomId, error, false, nullptr);
        if (auto failure = errorFromCore(error)) return *failure;
        // A success that brings no room gives none, never a room over nothing.
        if (!room) return Room();
        return chatroomWithCoreImpl(std::move(room));
      });
}

void QuaroChatroomManager::getChatroomSpecificationFromServerWithId(const std::string& chatroomId,
                                                                    RoomCompletion completion) {
  getChatroomSpecificationFromServerWithId(chatroomId, true, std::move(completion));
}

void QuaroChatroomManager::getChatroomSpecificationFromServerWithId(const std::string& chatroomId, bool fetchMembers,
                                                                    RoomCompletion completion) {
  backgroundHeld<QuaroChatResult<Room>>(
      [=, this] {
        // Goes through requestOperation, so a success without a room gives a null room here as
        // well, and the login and id tests are left to the core.
        return uncheckedRequest(chatroomId, [&](CoreRooms& rooms, tenvik::XQError& error) {
          return rooms.fetchChatroomSpecification(chatroomId, error, fetchMembers, nullptr);
        });
      },
      std::move(completion));
}

// ---- members, roles, mutes and lists ----

QuaroChatResult<qc::QuaroChatCursorResult<std::string>> QuaroChatroomManager::getChatroomMemberListFromServerWithId(
    const std::string& chatroomId, const std::string& cursor, int32_t pageSize) {
  using R = QuaroChatResult<qc::QuaroChatCursorResult<std::string>>;
  return withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    auto page = rooms.fetchChatroomMembers(chatroomId, cursor, pageSize, error, nullptr);
    // The error is looked at before the page, so a list that came with a failure is never handed
    // on as a success. The fetches below follow the same order.
    if (auto failure = errorFromCore(error)) return *failure;
    // The cursor goes out with the names; a caller hands it back in to go on from there.
    return qc::QuaroChatCursorResult<std::string>::cursorResultWithList(roomManagerShown(page.result),
                                                  QuaroChatStringUtil::stdToNSString(page.cursor));
  });
}

void QuaroChatroomManager::getChatroomMemberListFromServerWithId(const std::string& chatroomId,
                                                                 const std::string& cursor, int32_t pageSize,
                                                                 MemberPageCompletion completion) {
  using R = QuaroChatResult<qc::QuaroChatCursorResult<std::string>>;
  background<R>([=, this] { return getChatroomMemberListFromServerWithId(chatroomId, cursor, pageSize); },
                std::move(completion));
}

QuaroChatResult<Names> QuaroChatroomManager::getChatroomBlacklistFromServerWithId(const std::string& chatroomId,
                                                                                  int32_t pageNumber,
                                                                                  int32_t pageSize) {
  using R = QuaroChatResult<Names>;
  return withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    Names names = rooms.fetchChatroomBans(chatroomId, pageNumber, pageSize, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return roomManagerShown(names);
  });
}

void QuaroChatroomManager::getChatroomBlacklistFromServerWithId(const std::string& chatroomId, int32_t pageNumber,
                                                                int32_t pageSize, NamesCompletion completion) {
  background<QuaroChatResult<Names>>(
      [=, this] { return getChatroomBlacklistFromServerWithId(chatroomId, pageNumber, pageSize); },
      std::move(completion));
}

QuaroChatResult<Names> QuaroChatroomManager::getChatroomMuteListFromServerWithId(const std::string& chatroomId,
                                                                                 int32_t pageNumber,
                                                                                 int32_t pageSize) {
  using R = QuaroChatResult<Names>;
  return withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    auto mutes = rooms.fetchChatroomMutes(chatroomId, pageNumber, pageSize, error);
    if (auto failure = errorFromCore(error)) return *failure;
    Names names;
    // Only the names are handed on; the expiry that comes with each is dropped.
    // QuaroChatroom::muteMembers() is the call that gives the times, for a room already at hand.
    for (const auto& [user, expire] : mutes) names.push_back(QuaroChatStringUtil::stdToNSString(user));
    return names;
  });
}

void QuaroChatroomManager::getChatroomMuteListFromServerWithId(const std::string& chatroomId, int32_t pageNumber,
                                                               int32_t pageSize, NamesCompletion completion) {
  background<QuaroChatResult<Names>>(
      [=, this] { return getChatroomMuteListFromServerWithId(chatroomId, pageNumber, pageSize); },
      std::move(completion));
}

QuaroChatResult<Names> QuaroChatroomManager::getChatroomWhiteListFromServerWithId(const std::string& chatroomId) {
  using R = QuaroChatResult<Names>;
  return withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    // Takes no page number: one call brings the list the core gives, where the ban and mute lists
    // are asked for page by page.
    Names names = rooms.fetchChatroomWhiteList(chatroomId, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return roomManagerShown(names);
  });
}

void QuaroChatroomManager::getChatroomWhiteListFromServerWithId(const std::string& chatroomId,
                                                                NamesCompletion completion) {
  background<QuaroChatResult<Names>>([=, this] { return getChatroomWhiteListFromServerWithId(chatroomId); },
                                     std::move(completion));
}

QuaroChatResult<bool> QuaroChatroomManager::isMemberInWhiteListFromServerWithChatroomId(const std::string& chatroomId) {
  using R = QuaroChatResult<bool>;
  return withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    const bool listed = rooms.fetchIsMemberInWhiteList(chatroomId, error);
    // A false flag is an answer and not a failure, so callers test hasValue() before they read it.
    // The same holds for the mute check below.
    if (auto failure = errorFromCore(error)) return *failure;
    return listed;
  });
}

void QuaroChatroomManager::isMemberInWhiteListFromServerWithChatroomId(const std::string& chatroomId,
                                                                       FlagCompletion completion) {
  background<QuaroChatResult<bool>>([=, this] { return isMemberInWhiteListFromServerWithChatroomId(chatroomId); },
                                    std::move(completion));
}

QuaroChatResult<bool> QuaroChatroomManager::isMemberInMuteListFromServerWithChatroomId(const std::string& chatroomId) {
  using R = QuaroChatResult<bool>;
  return withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    const bool muted = rooms.fetchIsMemberInMuteList(chatroomId, error);
    if (auto failure = errorFromCore(error)) return *failure;
    return muted;
  });
}

void QuaroChatroomManager::isMemberInMuteListFromServerWithChatroomId(const std::string& chatroomId,
                                                                      FlagCompletion completion) {
  background<QuaroChatResult<bool>>([=, this] { return isMemberInMuteListFromServerWithChatroomId(chatroomId); },
                                    std::move(completion));
}

QuaroChatResult<std::string> QuaroChatroomManager::getChatroomAnnouncementWithId(const std::string& chatroomId) {
  using R = QuaroChatResult<std::string>;
  return withRooms<R>(true, &chatroomId, kRoomIdIsInvalid, [&](CoreRooms& rooms, tenvik::XQChatClient&) -> R {
    tenvik::XQError error;
    const std::string text = rooms.fetchChatroomAnnouncement(chatroomId, error);
    if (auto failure = errorFromCore(error)) return *failure;
    // An empty announcement from the core still counts as a success here, while the change event
    // reports an empty one as no text.
    return QuaroChatStringUtil::stdToNSString(text);
  });
}

void QuaroChatroomManager::getChatroomAnnouncementWithId(const std::string& chatroomId, TextCompletion completion) {
  background<QuaroChatResult<std::string>>([=, this] { return getChatroomAnnouncementWithId(chatroomId); },
                                           std::move(completion));
}

// Each change pairs a blocking form over one core operation with its background twin.
#define XQ_ROOM_CHANGE(Name, Params, Args, Call)                                                  \
  QuaroChatResult<Room> QuaroChatroomManager::Name Params {                                     \
    return adminOperation(chatroomId, [&](CoreRooms& rooms, tenvik::XQError& error) { return Call; }); \
  }

// Call is pasted into a lambda inside adminOperation, so it can use |rooms| and |error| by these
// names and the method's parameters by reference; each parameter list must contain one named
// chatroomId. The lists stand in brackets to pass their commas through the macro as one argument.
// updateSubject becomes a method that returns adminOperation(chatroomId, ...) around
// rooms.changeChatroomSubject(chatroomId, subject, error). In the twins, Args leaves out the
// completion, and so picks the blocking overload of the same name.
XQ_ROOM_CHANGE(updateSubject, (const std::string& subject, const std::string& chatroomId), (subject, chatroomId),
               rooms.changeChatroomSubject(chatroomId, subject, error))
XQ_ROOM_CHANGE(updateDescription, (const std::string& description, const std::string& chatroomId),
               (description, chatroomId), rooms.changeChatroomDescription(chatroomId, description, error))
XQ_ROOM_CHANGE(removeMembers, (const Names& members, const std::string& chatroomId), (members, chatroomId),
               rooms.removeChatroomMembers(chatroomId, roomManagerNonEmpty(members), error))
XQ_ROOM_CHANGE(blockMembers, (const Names& members, const std::string& chatroomId), (members, chatroomId),
               rooms.blockChatroomMembers(chatroomId, roomManagerNonEmpty(members), error))
XQ_ROOM_CHANGE(unblockMembers, (const Names& members, const std::string& chatroomId), (members, chatroomId),
               rooms.unblockChatroomMembers(chatroomId, roomManagerNonEmpty(members), error))
XQ_ROOM_CHANGE(updateChatroomOwner, (const std::string& chatroomId, const std::string& newOwner),
               (chatroomId, newOwner), rooms.transferChatroomOwner(chatroomId, newOwner, error))
XQ_ROOM_CHANGE(addAdmin, (const std::string& admin, const std::string& chatroomId), (admin, chatroomId),
               rooms.addChatroomAdmin(chatroomId, admin, error))
XQ_ROOM_CHANGE(removeAdmin, (const std::string& admin, const std::string& chatroomId), (admin, chatroomId),
               rooms.removeChatroomAdmin(chatroomId, admin, error))
// Mutes keep empty names: the service answers for each name it was given.
XQ_ROOM_CHANGE(muteMembers, (const Names& members, int64_t muteMilliseconds, const std::string& chatroomId),
               (members, muteMilliseconds, chatroomId),
               rooms.muteChatroomMembers(chatroomId, members, muteMilliseconds, error))
XQ_ROOM_CHANGE(unmuteMembers, (const Names& members, const std::string& chatroomId), (members, chatroomId),
               rooms.unmuteChatroomMembers(chatroomId, roomManagerNonEmpty(members), error))
XQ_ROOM_CHANGE(muteAllMembersFromChatroom, (const std::string& chatroomId), (chatroomId),
               rooms.muteAllChatroomMembers(chatroomId, error))
XQ_ROOM_CHANGE(unmuteAllMembersFromChatroom, (const std::string& chatroomId), (chatroomId),
               rooms.unmuteAllChatroomMembers(chatroomId, error))
XQ_ROOM_CHANGE(addWhiteListMembers, (const Names& members, const std::string& chatroomId), (members, chatroomId),
               rooms.addWhiteListMembers(chatroomId, roomManagerNonEmpty(members), error))
XQ_ROOM_CHANGE(removeWhiteListMembers, (const Names& members, const std::string& chatroomId), (members, chatroomId),
               rooms.removeWhiteListMembers(chatroomId, roomManagerNonEmpty(members), error))
XQ_ROOM_CHANGE(updateChatroomAnnouncementWithId, (const std::string& chatroomId, const std::string& announcement),
               (chatroomId, announcement), rooms.updateChatroomAnnouncement(chatroomId, announcement, error))
#undef XQ_ROOM_CHANGE

#define XQ_ROOM_CHANGE_TWIN(Name, Params, Args)                                                      \
  void QuaroChatroomManager::Name Params {                                                           \
    background<QuaroChatResult<Room>>([=, this] { return Name Args; }, std::move(completion));        \
  }

XQ_ROOM_CHANGE_TWIN(updateSubject,
                    (const std::string& subject, const std::string& chatroomId, RoomCompletion completion),
                    (subject, chatroomId))
XQ_ROOM_CHANGE_TWIN(updateDescription,
                    (const std::string& description, const std::string& chatroomId, RoomCompletion completion),
                    (description, chatroomId))
XQ_ROOM_CHANGE_TWIN(removeMembers, (const Names& members, const std::string& chatroomId, RoomCompletion completion),
                    (members, chatroomId))
XQ_ROOM_CHANGE_TWIN(blockMembers, (const Names& members, const std::string& chatroomId, RoomCompletion completion),
                    (members, chatroomId))
XQ_ROOM_CHANGE_TWIN(unblockMembers, (const Names& members, const std::string& chatroomId, RoomCompletion completion),
                    (members, chatroomId))
XQ_ROOM_CHANGE_TWIN(updateChatroomOwner,
                    (const std::string& chatroomId, const std::string& newOwner, RoomCompletion completion),
                    (chatroomId, newOwner))
XQ_ROOM_CHANGE_TWIN(addAdmin, (const std::string& admin, const std::string& chatroomId, RoomCompletion completion),
                    (admin, chatroomId))
XQ_ROOM_CHANGE_TWIN(removeAdmin, (const std::string& admin, const std::string& chatroomId, RoomCompletion completion),
                    (admin, chatroomId))
XQ_ROOM_CHANGE_TWIN(muteMembers,
                    (const Names& members, int64_t muteMilliseconds, const std::string& chatroomId,
                     RoomCompletion completion),
                    (members, muteMilliseconds, chatroomId))
XQ_ROOM_CHANGE_TWIN(unmuteMembers, (const Names& members, const std::string& chatroomId, RoomCompletion completion),
                    (members, chatroomId))
XQ_ROOM_CHANGE_TWIN(muteAllMembersFromChatroom, (const std::string& chatroomId, RoomCompletion completion),
                    (chatroomId))
XQ_ROOM_CHANGE_TWIN(unmuteAllMembersFromChatroom, (const std::string& chatroomId, RoomCompletion completion),
                    (chatroomId))
XQ_ROOM_CHANGE_TWIN(addWhiteListMembers,
                    (const Names& members, const std::string& chatroomId, RoomCompletion completion),
                    (members, chatroomId))
XQ_ROOM_CHANGE_TWIN(removeWhiteListMembers,
                    (const Names& members, const std::string& chatroomId, RoomCompletion completion),
                    (members, chatroomId))
XQ_ROOM_CHANGE_TWIN(updateChatroomAnnouncementWithId,
                    (const std::string& chatroomId, const std::string& announcement, RoomCompletion completion),
                    (chatroomId, announcement))
#undef XQ_ROOM_CHANGE_TWIN

// ---- attributes ----

QuaroChatroomManager::AttributesOutcome QuaroChatroomManager::setAttributes(
    const std::string& roomId, const std::map<std::string, std::string>& attributes, bool autoDelete, bool forced) {
  // |roomId| is not tested in this layer, so an empty one reaches the core, unlike in the calls
  // that go through withRooms with checks. |forced| is passed on untouched; it is the only
  // difference between the plain and the forced public forms.
  return onCore<AttributesOutcome>(
      [&](tenvik::XQChatClient& core) -> AttributesOutcome {
        auto* rooms = core.getChatroomManager();
        if (rooms == nullptr || !isLoggedIn(core)) return AttributesOutcome(notLoginError());
        // Built before the core is asked, so attributes that cannot be written as JSON end with
        // InvalidParam and nothing is sent.
        const std::string body = roomAttributesBody(attributes, autoDelete);
        if (body.empty()) return AttributesOutcome(QuaroChatError(QuaroChatErrorCode::InvalidParam, kJsonNotWritable));
        tenvik::XQError error;
        const std::string result = rooms->addChatRoomMetaData(roomId, body, error, forced);
        // Error and failed keys go back together: the result text is read even when the core
        // reports an error, so a caller can see which keys were refused.
        return AttributesOutcome(errorFromCore(error), roomFailedKeys(result));
      },
      AttributesOutcome(shutDownError()));
}

QuaroChatroomManager::AttributesOutcome QuaroChatroomManager::removeAttributes(const std::string& roomId,
                                                                              const Names& keys, bool forced) {
  return onCore<AttributesOutcome>(
      [&](tenvik::XQChatClient& core) -> AttributesOutcome {
        auto* rooms = core.getChatroomManager();
        if (rooms == nullptr || !isLoggedIn(core)) return AttributesOutcome(notLoginError());
        // The keys are tested up front, as they go to the core as a plain list and not as finished
        // JSON; an empty list passes.
        if (!roomKeysWritable(keys)) {
          return AttributesOutcome(QuaroChatError(QuaroChatErrorCode::InvalidParam, kJsonNotWritable));
        }
        tenvik::XQError error;
        const std::string result = rooms->removeChatRoomMetaFromSever(roomId, keys, error, forced);
        // As for a set, the failed keys are read from the result text whether or not there was an
        // error.
        return AttributesOutcome(errorFromCore(error), roomFailedKeys(result));
      },
      AttributesOutcome(shutDownError()));
}

void QuaroChatroomManager::setChatroomAttributes(const std::string& roomId,
                                                 const std::map<std::string, std::string>& attributes, bool autoDelete,
                                                 AttributesCompletion completion) {
  attributesInBackground([=, this] { return setAttributes(roomId, attributes, autoDelete, false); }, std::move(completion));
}

void QuaroChatroomManager::setChatroomAttributesForced(const std::string& roomId,
                                                       const std::map<std::string, std::string>& attributes,
                                                       bool autoDelete, AttributesCompletion completion) {
  attributesInBackground([=, this] { return setAttributes(roomId, attributes, autoDelete, true); }, std::move(completion));
}

void QuaroChatroomManager::removeChatroomAttributes(const std::string& roomId, const Names& keys,
                                                    AttributesCompletion completion) {
  attributesInBackground([=, this] { return removeAttributes(roomId, keys, false); }, std::move(completion));
}

void QuaroChatroomManager::removeChatroomAttributesForced(const std::string& roomId, const Names& keys,
                                                          AttributesCompletion completion) {
  attributesInBackground([=, this] { return removeAttributes(roomId, keys, true); }, std::move(completion));
}

namespace {

// The error a one-key attribute call gives for an empty key, before anything is sent.
QuaroChatError roomEmptyKeyError() { return QuaroChatError(QuaroChatErrorCode::InvalidParam, "The key is empty."); }

}  // namespace

void QuaroChatroomManager::setChatroomAttribute(const std::string& roomId, const std::string& key,
                                                const std::string& value, bool autoDelete,
                                                ErrorCompletion completion) {
  using R = std::optional<QuaroChatError>;
  background<R>(
      [=, this]() -> R {
        // Tested before setAttributes runs, so an empty key is reported even when the user is
        // logged out. The test is done in the job, so this error takes the same way to the
        // completion as the others.
        if (key.empty()) return roomEmptyKeyError();
        // One pair makes a map of one attribute. Only the outcome's error goes to the completion;
        // the map of failed keys has no place in this signature.
        return setAttributes(roomId, {{key, value}}, autoDelete, false).error;
      },
      std::move(completion));
}

void QuaroChatroomManager::setChatroomAttributeForced(const std::string& roomId, const std::string& key,
                                                      const std::string& value, bool autoDelete,
                                                      ErrorCompletion completion) {
  using R = std::optional<QuaroChatError>;
  background<R>(
      [=, this]() -> R {
        // Forced and plain forms share the key test and the road through setAttributes; only the
        // last argument differs.
        if (key.empty()) return roomEmptyKeyError();
        return setAttributes(roomId, {{key, value}}, autoDelete, true).error;
      },
      std::move(completion));
}

void QuaroChatroomManager::removeChatroomAttribute(const std::string& roomId, const std::string& key,
                                                   ErrorCompletion completion) {
  using R = std::optional<QuaroChatError>;
  background<R>(
      [=, this]() -> R {
        // The same code and text as for an empty key in a set, and again before any login test.
        if (key.empty()) return roomEmptyKeyError();
        // The braces make a key list of one, so the UTF-8 test for lists covers a single key too.
        return removeAttributes(roomId, {key}, false).error;
      },
      std::move(completion));
}

void QuaroChatroomManager::removeChatroomAttributeForced(const std::string& roomId, const std::string& key,
                                                         ErrorCompletion completion) {
  using R = std::optional<QuaroChatError>;
  background<R>(
      [=, this]() -> R {
        if (key.empty()) return roomEmptyKeyError();
        return removeAttributes(roomId, {key}, true).error;
      },
      std::move(completion));
}

void QuaroChatroomManager::fetchChatroomAttributes(const std::string& roomId, const Names& keys,
                                                   AttributeValuesCompletion completion) {
  using Values = std::map<std::string, std::string>;
  using R = QuaroChatResult<std::optional<Values>>;
  background<R>(
      [=, this] {
        // A caller can get three kinds of answer: an error, a success with no map, and a success
        // with a map that may be empty. The inner lambda refers to the copies the job holds, which
        // last until onCore returns.
        return onCore<R>(
            [&](tenvik::XQChatClient& core) -> R {
              auto* rooms = core.getChatroomManager();
              if (rooms == nullptr || !isLoggedIn(core)) return notLoginError();
              tenvik::XQError error;
              const std::string text = rooms->fetchChatRoomMetaFromSever(roomId, keys, error);
              if (auto failure = errorFromCore(error)) return *failure;
              // A result that is no JSON gives nothing and no error, and so does JSON that is no
              // object (there is no map to give); a value that is not a text is kept as its JSON
              // text.
              rapidjson::Document parsed;
              if (!roomParseMap(text, parsed) || !parsed.IsObject()) return std::optional<Values>();
              Values values;
              for (const auto& member : parsed.GetObject()) {
                std::string value;
                // A string gives its text without quotes, anything else its compact JSON. From
                // {"a":"x","n":5,"o":{"b":1}} come x, 5 and {"b":1}. The number 5 and the string
                // "5" therefore look the same to the caller.
                if (member.value.IsString()) {
                  value.assign(member.value.GetString(), member.value.GetStringLength());
                } else {
                  rapidjson::StringBuffer buffer;
                  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
                  member.value.Accept(writer);
                  value.assign(buffer.GetString(), buffer.GetSize());
                }
                // The first value wins when a key comes twice, since emplace does not overwrite.
                values.emplace(std::string(member.name.GetString(), member.name.GetStringLength()),
                               std::move(value));
              }
              return std::optional<Values>(std::move(values));
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatroomManager::fetchChatroomAllAttributes(const std::string& roomId,
                                                      AttributeValuesCompletion completion) {
  // No keys at all means every attribute, so an empty |keys| given to fetchChatroomAttributes asks
  // for the same thing.
  fetchChatroomAttributes(roomId, {}, std::move(completion));
}

}  // namespace quaro
