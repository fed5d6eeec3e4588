/*
 * Drives a chat-room manager from two sides, with REST replies looked up for each request and
 * protocol events pushed in through the chat server, and turns what it reports into lines of text
 * that a test compares. SetUp logs in, opens the store and hooks up the REST answers before it
 * builds the manager, because the manager is constructed over all of these. A test then scripts
 * replies, joins rooms or delivers events, and waits for the recorded lines. The callbacks may
 * come from other threads, so each group of recorded data has its own mutex and is handed out as a
 * copy.
 */
#pragma once
// The fixture of the chat-room manager tests: a session logged in as "alice" against the
// loopback chat server and the loopback REST server, the user's store opened in the work folder,
// and a chat-room manager over them with short time limits, registered as a connection listener.
// A listener and a conversation remover record what the manager tells them; REST answers for
// the room paths are scripted per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mucbody.pb.h"
#include "plexo.pb.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/store/XQDatabase.h"
#include "tests/core/session/SessionTestSupport.h"

namespace tenvik::test {

// Gives tests the manager's internal maps by reference: a change acts on the live manager, and the
// reference is dead once dropRooms has run.
class XQChatroomManagerPeer {
 public:
  static XQMap<std::string, std::shared_ptr<XQChatroom>>& pending(XQChatroomManager& m) {
    return m.mPendingLeaveChatrooms;
  }
  // This map holds weak pointers, so an entry may outlive its room and has to be locked before
  // use. The pending and joined maps own their rooms.
  static XQMap<std::string, std::weak_ptr<XQChatroom>>& all(XQChatroomManager& m) { return m.mAllChatrooms; }
  static XQMap<std::string, std::shared_ptr<XQChatroom>>& mine(XQChatroomManager& m) { return m.mMyChatrooms; }
  // The first time stamps of details changes, by room and key.
  static XQMap<std::string, XQMap<std::string, unsigned long long>>& changeStamps(XQChatroomManager& m) {
    return m.mSpecificationChangedTimestamps;
  }
};

// Every removeConversation call as "id,messages,thread".
class ConversationRemoverRecorder : public XQChatroomConversationRemover {
 public:
  void removeConversation(const std::string& id, bool removeMessages, bool thread) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The flags print as 1 or 0: removing room r1 with its messages and no thread gives "r1,1,0".
    calls.push_back(id + "," + std::to_string(removeMessages) + "," + std::to_string(thread));
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// Every listener call as one line of text, awaitable.
class RoomListenerRecorder : public XQChatroomManagerListener {
 public:
  void onLeaveChatroom(std::shared_ptr<XQChatroom> room, XQMuc::XQMucLeaveReason reason) override {
    // The reason appears as the number of its enum value, so an expected line ends in a digit, not
    // a name.
    add("leave " + room->chatroomId() + " " + std::to_string(reason));
  }
  void onUpdateSpecificationFromChatroom(std::shared_ptr<XQChatroom> room) override {
    add("spec " + room->chatroomId());
  }
  void onMemberJoinedChatroom(std::shared_ptr<XQChatroom> room, const std::string& user,
                              const std::string& ext) override {
    // The ext comes last. When it is empty the line still ends in a space, as in "joined r1 bob ".
    add("joined " + room->chatroomId() + " " + user + " " + ext);
  }
  void onMemberLeftChatroom(std::shared_ptr<XQChatroom> room, const std::string& user) override {
    add("left " + room->chatroomId() + " " + user);
  }
  void onAddMutesFromChatroom(std::shared_ptr<XQChatroom> room, const std::vector<std::string>& members,
                              long long expiry) override {
    // One expiry for the whole list. The overload with a map writes "mutemap" instead, so a test
    // can tell which of the two the manager called.
    add("mutes " + room->chatroomId() + " " + join(members) + " " + std::to_string(expiry));
  }
  void onAddMutesFromChatroom(std::shared_ptr<XQChatroom> room, const std::map<std::string, long long>& mutes) override {
    std::string text;
    // A std::map is walked in key order, so the text does not depend on the order of insertion:
    // bob until 5 and carol until 7 always give "bob=5,carol=7".
    for (const auto& [user, expiry] : mutes) text += (text.empty() ? "" : ",") + user + "=" + std::to_string(expiry);
    add("mutemap " + room->chatroomId() + " " + text);
  }
  void onRemoveMutesFromChatroom(std::shared_ptr<XQChatroom> room, const std::vector<std::string>& members) override {
    add("unmutes " + room->chatroomId() + " " + join(members));
  }
  void onAddWhiteListMembersFromChatroom(std::shared_ptr<XQChatroom> room,
                                         const std::vector<std::string>& members) override {
    add("allow " + room->chatroomId() + " " + join(members));
  }
  void onRemoveWhiteListMembersFromChatroom(std::shared_ptr<XQChatroom> room,
                                            const std::vector<std::string>& members) override {
    add("disallow " + room->chatroomId() + " " + join(members));
  }
  void onAllMemberMuteChangedFromChatroom(std::shared_ptr<XQChatroom> room, bool muted) override {
    add("allmuted " + room->chatroomId() + " " + std::to_string(muted));
  }
  void onAddAdminFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& admin) override {
    add("admin+ " + room->chatroomId() + " " + admin);
  }
  void onRemoveAdminFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& admin) override {
    add("admin- " + room->chatroomId() + " " + admin);
  }
  void onAssignOwnerFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& newOwner,
                                 const std::string& oldOwner) override {
    // The new owner is written first, then the old one.
    add("owner " + room->chatroomId() + " " + newOwner + " " + oldOwner);
  }
  void onUpdateAnnouncementFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& text) override {
    add("announcement " + room->chatroomId() + " " + text);
  }
  // This callback and the next get only the room's id, so they can be recorded without a room
  // object.
  void onChatroomAttributesChanged(std::string roomId, const std::string& attributes, std::string user) override {
    add("attrs+ " + roomId + " " + attributes + " " + user);
  }
  void onChatroomAttributesRemoved(std::string roomId, const std::string& attributes, std::string user) override {
    add("attrs- " + roomId + " " + attributes + " " + user);
  }

  // An empty list gives an empty text. Commas inside an item are not escaped.
  static std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Waits until |count| lines were recorded; false after 10 s.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The count covers all lines since the fixture was made, not just new ones: after two recorded
    // lines, a test that expects one more waits for 3.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= count; });
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(line);
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
};

class ChatroomTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A failed assertion in the base SetUp only leaves that function, so the check is needed to
    // stop here instead of going on without a session.
    if (HasFatalFailure()) return;
    startPrivateSession();
    ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("alice", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    // Installed before the manager exists, so its first room request already meets the scripted
    // answers.
    overrideRest([this](const TestHttpRequest& request) { return roomAnswer(request); });
    makeRooms();
  }

  // The manager goes first, while the session it is registered with is still there. The database
  // may be null if SetUp stopped early, hence the check.
  void TearDown() override {
    dropRooms();
    SessionTest::TearDown();
    if (database) database->setConfigManager(nullptr);
  }

  // Kept apart from SetUp so that a test can drop the manager and build a new one over the same
  // session and store. Call dropRooms first: replacing a manager directly would leave the session
  // with a pointer to the destroyed one.
  void makeRooms() {
    rooms = std::make_unique<XQChatroomManager>(manager, session, database, &remover);
    XQChatroomManager::Timeouts limits;
    limits.protocolAnswer = std::chrono::milliseconds(3000);
    limits.attributeRequest = 5;
    rooms->setTimeouts(limits);
    XQMucManager::Timeouts rest;
    // The assignment runs from right to left and gives all three limits the value 5.
    rest.shortRequest = rest.longRequest = rest.transfer = 5;
    rooms->mucManager().setTimeouts(rest);
    rooms->addListener(&listener);
    // Each call adds one entry with the room ids joined by commas. An empty list is recorded as an
    // empty text, so it still counts for waitForUpdates.
    rooms->setChatroomListUpdateCallback([this](const std::vector<std::shared_ptr<XQChatroom>>& list) {
      std::lock_guard<std::mutex> lock(listMutex);
      std::string ids;
      for (const auto& room : list) ids += (ids.empty() ? "" : ",") + room->chatroomId();
      listUpdates.push_back(ids);
      listChanged.notify_all();
    });
    // Registered last, when limits, listener and callback are in place, so that no connection
    // event meets a half-prepared manager.
    session->addConnectionListener(rooms.get());
  }
  void dropRooms() {
    // Makes a second call harmless, such as TearDown after a test has dropped the manager itself.
    if (!rooms) return;
    // The session was given a plain pointer, so it must be told before the manager is destroyed.
    session->removeConnectionListener(rooms.get());
    rooms.reset();
  }

  // ---- REST scripting --------------------------------------------------------------------------

  // Answers requests for "/org/app" + path (query included) with |reply|.
  void answerRest(const std::string& uri, TestHttpReply reply) {
    std::lock_guard<std::mutex> lock(roomMutex);
    // The key may be a full request target with its query, or a method and path such as "GET
    // /org/app/chatrooms/r1", which then matches whatever the query is. A later call with the same
    // key replaces the reply.
    roomReplies[uri] = std::move(reply);
  }
  // Answers requests for |methodAndPath| (query left out) with |replies| in turn; the last one
  // answers every later request.
  void answerRestInTurn(const std::string& methodAndPath, std::vector<TestHttpReply> replies) {
    std::lock_guard<std::mutex> lock(roomMutex);
    roomTurns[methodAndPath] = std::move(replies);
  }
  // Looks first for replies in turn, then for the exact target, then for method and path. A room
  // request that matches none gets a 404, while a path outside the three prefixes gets no answer
  // from here and is not recorded.
  std::optional<TestHttpReply> roomAnswer(const TestHttpRequest& request) {
    std::lock_guard<std::mutex> lock(roomMutex);
    if (request.uri.rfind("/org/app/chatrooms", 0) != 0 && request.uri.rfind("/org/app/metadata", 0) != 0 &&
        request.uri.rfind("/org/app/sdk", 0) != 0) {
      return std::nullopt;
    }
    roomRequests.push_back(request);
    // Without a question mark find returns npos, and substr then yields the whole target.
    auto turn = roomTurns.find(request.method + " " + request.uri.substr(0, request.uri.find('?')));
    if (turn != roomTurns.end() && !turn->second.empty()) {
      TestHttpReply next = turn->second.front();
      // The reply was copied before the erase, and the last one stays: replies A and B serve A, B,
      // B and so on. An empty list is passed over in favour of the other tables.
      if (turn->second.size() > 1) turn->second.erase(turn->second.begin());
      return next;
    }
    auto it = roomReplies.find(request.uri);
    if (it != roomReplies.end()) return it->second;
    auto byPath = roomReplies.find(request.method + " " + request.uri.substr(0, request.uri.find('?')));
    if (byPath != roomReplies.end()) return byPath->second;
    return reply(404, R"({"error": "not scripted"})");
  }
  std::vector<TestHttpRequest> restCalls() {
    std::lock_guard<std::mutex> lock(roomMutex);
    return roomRequests;
  }
  // The details and role replies of room |id| in which alice has |permission|
  // ("member", "admin", "owner", or empty for none).
  void answerSpecification(const std::string& id, const std::string& permission, const std::string& owner = "o") {
    // The object is left open here; the text added in the reply, with an empty roles list, closes
    // it.
    std::string room = R"({"id": ")" + id + R"(", "name": "n", "description": "d", "owner": ")" + owner + R"(")";
    // With no permission the field is missing altogether, not sent as an empty text.
    if (!permission.empty()) room += R"(, "permission": ")" + permission + R"(")";
    answerRest("GET /org/app/chatrooms/" + id, reply(200, R"({"data": [)" + room + R"(, "roles": []}]})"));
    answerRest("GET /org/app/chatrooms/" + id + "/roles", reply(200, R"({"data": []})"));
  }

  // ---- Protocol events ---------------------------------------------------------------------------

  // A chat-room event of |operation| about room |roomId| sent by |from| to |tos|.
  static pb::MUCBody event(int operation, const std::string& roomId, const std::string& from,
                           const std::vector<std::string>& tos = {}) {
    pb::MUCBody body;
    body.mutable_muc_id()->set_name(roomId);
    // The operation comes in as an int and is cast unchecked, so a test can also pass a number
    // that the enum does not name.
    body.set_operation(static_cast<pb::MUCBody_Operation>(operation));
    body.mutable_from()->set_name(from);
    for (const auto& to : tos) body.add_to()->set_name(to);
    body.set_is_chatroom(true);
    return body;
  }
  // Delivers |body| to alice through the chat server.
  void deliver(const pb::MUCBody& body) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::MUC);
    meta.mutable_from()->set_name(body.from().name());
    meta.mutable_to()->set_name("alice");
    // The body travels as serialized bytes inside the outer message, so the manager receives it
    // through the same decoding as a real event.
    meta.set_payload(body.SerializeAsString());
    chat.deliver("alice", meta);
  }

  // ---- The joined-room list ----------------------------------------------------------------------

  std::vector<std::string> updates() {
    std::lock_guard<std::mutex> lock(listMutex);
    return listUpdates;
  }
  bool waitForUpdates(size_t count) {
    std::unique_lock<std::mutex> lock(listMutex);
    return listChanged.wait_for(lock, std::chrono::seconds(10), [&] { return listUpdates.size() >= count; });
  }
  // The room ids of the store's rows.
  std::vector<std::string> storedRooms() {
    // A fresh map is passed in place of the manager's own, so loading the rows leaves the rooms
    // known to the manager untouched.
    XQMap<std::string, std::weak_ptr<XQChatroom>> made;
    std::vector<std::string> ids;
    for (const auto& room : database->loadAllChatroomsFromDB(made)) ids.push_back(room->chatroomId());
    // Sorted so that a test need not depend on the order of the rows.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Makes |id| a joined room of alice with member type |type|.
  std::shared_ptr<XQChatroom> joined(const std::string& id, int type = XQMucPrivate::ROLE_MEMBER) {
    auto room = rooms->chatroomWithId(id);
    // Set before the room is inserted, so it enters the joined list with its final role.
    room->mucPrivate().mMemberType = type;
    rooms->insertMyChatroom(room);
    return room;
  }

  std::shared_ptr<XQDatabase> database;
  ConversationRemoverRecorder remover;
  RoomListenerRecorder listener;
  // The remover and listener above outlive the manager. The mutexes and lists below do not, being
  // destroyed before it, and its list callback uses them; TearDown therefore drops it explicitly.
  std::unique_ptr<XQChatroomManager> rooms;
  // Guards the two reply tables and the request list, which the REST server's threads use while a
  // test changes or reads them.
  std::mutex roomMutex;
  std::map<std::string, TestHttpReply> roomReplies;
  std::map<std::string, std::vector<TestHttpReply>> roomTurns;
  std::vector<TestHttpRequest> roomRequests;
  std::mutex listMutex;
  std::condition_variable listChanged;
  std::vector<std::string> listUpdates;
};

}  // namespace tenvik::test
