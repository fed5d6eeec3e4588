// The public chat room manager against the loopback chat service, two users in one room: joining
// and leaving seen by the other member, attributes set and removed (also forced) with the
// failures of keys that belong to someone else, an owner's mute seen by the muted member, the
// checks of the blocking forms, and a completion whose manager went away.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/chatroom/QuaroChatroomManager.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"
#include "tests/api/client/QuaroChatClientPeer.h"

namespace quaro::test {

// Writes the manager's queue member directly, so that a test can put its own queue there and
// decide when queued work runs. That makes it possible to drop the manager between the posting of
// a call and the running of its work.
class QuaroChatroomManagerPeer {
 public:
  // The life tests call this before the manager's first operation, so that the work of that
  // operation lands in the test's queue. The manager shares ownership of the queue from here on.
  static void setWorkQueue(QuaroChatroomManager& manager, std::shared_ptr<QuaroChatDispatchQueue> queue) {
    manager.mWorkQueue = std::move(queue);
  }
};

}  // namespace quaro::test

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Every room event as a text line, awaitable.
class RecordingRoomDelegate : public QuaroChatroomManagerDelegate {
 public:
  // The reason is recorded as its number, which tells two ways out of a room apart in the expected
  // lines: a destroyed room gives "dismissed <id> 1", a blocked member gets "dismissed <id> 0".
  void didDismissFromChatroom(const std::shared_ptr<QuaroChatroom>& room, QuaroChatroomBeKickedReason reason) override {
    add("dismissed " + room->chatroomId().value_or("") + " " + std::to_string(static_cast<int>(reason)));
  }
  void userDidJoinChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& user) override {
    add("joined " + room->chatroomId().value_or("") + " " + user);
  }
  // One join reaches both overloads. The " ext=" suffix keeps the two lines distinct, so a test
  // can wait for one of them and compare their positions in the record.
  void userDidJoinChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& user,
                           const std::string& ext) override {
    add("joined " + room->chatroomId().value_or("") + " " + user + " ext=" + ext);
  }
  void userDidLeaveChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& user) override {
    add("left " + room->chatroomId().value_or("") + " " + user);
  }
  void chatroomMuteListDidUpdateAddedMutedMembers(const std::shared_ptr<QuaroChatroom>& room, const Names& members,
                                                  int64_t expire) override {
    add("muted " + room->chatroomId().value_or("") + " " + joinedNames(members) + " until " + std::to_string(expire));
  }
  // Uses another prefix than the overload with one common expiry, so the tests can tell which of
  // the two was called. Here each member carries an expiry of its own, as in "mutemap <id>
  // bob=1700000060000".
  void chatroomMuteListDidUpdateAddedMutedMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                  const std::map<std::string, int64_t>& mutes) override {
    std::string text;
    // The comma goes in front of each entry but the first, so an empty map gives an empty text. A
    // std::map iterates in key order, which makes the line predictable whatever order the mutes
    // were given in.
    for (const auto& [user, expire] : mutes) text += (text.empty() ? "" : ",") + user + "=" + std::to_string(expire);
    add("mutemap " + room->chatroomId().value_or("") + " " + text);
  }
  void chatroomMuteListDidUpdateRemovedMutedMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                    const Names& members) override {
    add("unmuted " + room->chatroomId().value_or("") + " " + joinedNames(members));
  }
  void chatroomAdminListDidUpdateAddedAdmin(const std::shared_ptr<QuaroChatroom>& room,
                                            const std::string& admin) override {
    add("admin+ " + room->chatroomId().value_or("") + " " + admin);
  }
  void chatroomWhiteListDidUpdateAddedWhiteListMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                       const Names& members) override {
    add("allow+ " + room->chatroomId().value_or("") + " " + joinedNames(members));
  }
  void chatroomOwnerDidUpdate(const std::shared_ptr<QuaroChatroom>& room, const std::string& newOwner,
                              const std::string& oldOwner) override {
    add("owner " + room->chatroomId().value_or("") + " " + newOwner + " from " + oldOwner);
  }
  void chatroomAnnouncementDidUpdate(const std::shared_ptr<QuaroChatroom>& room,
                                     const std::optional<std::string>& text) override {
    // A missing announcement is written as "(none)" and so stays distinguishable from one that is
    // present but empty.
    add("announcement " + room->chatroomId().value_or("") + " " + text.value_or("(none)"));
  }
  void chatroomAttributesDidUpdated(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                                    const std::string& from) override {
    std::string text;
    // Entries come out sorted by key, not in the order they were set: topic=news and mood=calm are
    // recorded as "mood=calm,topic=news". Expected lines in the tests have to be written in that
    // order.
    for (const auto& [key, value] : attributes) text += (text.empty() ? "" : ",") + key + "=" + value;
    add("attrs+ " + roomId + " " + text + " by " + from);
  }
  void chatroomAttributesDidRemoved(const std::string& roomId, const Names& keys, const std::string& from) override {
    add("attrs- " + roomId + " " + joinedNames(keys) + " by " + from);
  }
  void chatroomSpecificationDidUpdate(const std::shared_ptr<QuaroChatroom>& room) override {
    add("spec " + room->chatroomId().value_or("") + " " + room->subject().value_or(""));
  }
  void chatroomAllMemberMuteChanged(const std::shared_ptr<QuaroChatroom>& room, bool muted) override {
    // std::to_string turns the flag into 1 or 0, so the expected lines end in a digit and not in
    // "true" or "false".
    add("allmute " + room->chatroomId().value_or("") + " " + std::to_string(muted));
  }
  void chatroomAdminListDidUpdateRemovedAdmin(const std::shared_ptr<QuaroChatroom>& room,
                                              const std::string& admin) override {
    add("admin- " + room->chatroomId().value_or("") + " " + admin);
  }
  void chatroomWhiteListDidUpdateRemovedWhiteListMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                         const Names& members) override {
    add("allow- " + room->chatroomId().value_or("") + " " + joinedNames(members));
  }

  // The condition is tested before the first wait, so a line that arrived earlier is found at
  // once. Lines are not consumed: waiting for a text that was already recorded succeeds
  // immediately and does not prove a second event. After 15 seconds without the line the result is
  // false.
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return std::count(lines.begin(), lines.end(), line) > 0; });
  }
  // Returns a copy made under the lock, because events may still be added from another thread
  // while the test looks at the list.
  Names all() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

 private:
  // The common end of all the callbacks above. The line is appended under the same mutex that
  // waitFor holds while it tests its condition, so a wake-up cannot slip in between that test and
  // the start of the wait.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  // Lines are appended and not removed, so positions reflect the order of arrival. The join test
  // relies on this when it compares two positions.
  Names lines;
};

// What a two-argument attribute completion got.
struct AttributeOutcome {
  // Empty when the operation succeeded as a whole. When some keys of several fail, this holds the
  // overall error and failedKeys holds the individual reason for each of those keys.
  std::optional<QuaroChatError> error;
  std::map<std::string, QuaroChatError> failedKeys;
};

template <typename T>
std::optional<QuaroChatError> failureOf(const QuaroChatResult<T>& result) {
  // Brings calls that return a result into the same shape as calls that return an optional error,
  // so both kinds fit in one table of outcomes. The value itself is dropped.
  if (result.hasValue()) return std::nullopt;
  return result.error();
}

AttributeOutcome awaitAttributes(
    const std::function<void(IQuaroChatroomManager::AttributesCompletion)>& start) {
  // The promise is shared for two reasons: the completion must be copyable to fit into a
  // std::function, and one that arrives after the wait below has given up still needs a live
  // promise to write to. A completion called twice would throw at set_value, since a promise takes
  // one value.
  auto promise = std::make_shared<std::promise<AttributeOutcome>>();
  auto future = promise->get_future();
  start([promise](std::optional<QuaroChatError> error, std::map<std::string, QuaroChatError> failed) {
    promise->set_value(AttributeOutcome{std::move(error), std::move(failed)});
  });
  return valueWithin(future, kCompletionWait);
}

// Fixture with two known users and, through makeJoinedRoom, one shared room. Clients are created
// by the tests themselves, so a test that needs one user logs in just that one and the other
// pointer stays null.
class QuaroChatroomManagerTest : public LoopbackServiceTest {
 protected:
  QuaroChatroomManagerTest() : LoopbackServiceTest({"alice", "bob"}) {}

  // A client of |user| (own work folder) with |events| registered, logged in.
  std::unique_ptr<QuaroChatClient> loggedIn(const std::string& user,
                                            const std::shared_ptr<RecordingRoomDelegate>& events = nullptr) {
    return LoopbackServiceTest::loggedIn(user, [&](QuaroChatClient& client) {
      if (events) rooms(client)->addDelegate(events);
    });
  }

  // Asks the client for its manager at each call. A failed expectation here marks the test as
  // failed but does not stop it.
  static std::shared_ptr<IQuaroChatroomManager> rooms(QuaroChatClient& client) {
    auto manager = client.roomManager();
    EXPECT_TRUE(manager.hasValue());
    return manager.value();
  }

  // A room alice owns and bob joined, each user with a delegate.
  void makeJoinedRoom() {
    // Alice is logged in with her delegate before bob joins, otherwise the join event awaited at
    // the end would have no one to reach. The assertions in here leave this helper but not the
    // calling test, which is why callers check HasFatalFailure right after it.
    alice = loggedIn("alice", aliceEvents);
    bob = loggedIn("bob", bobEvents);
    // The two empty invitee names add nobody: once bob has joined, the service lists alice and bob
    // and no one else.
    const auto created = rooms(*alice)->createChatroomWithSubject("lobby", "all of us", {"", ""}, "welcome", 50);
    ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
    roomId = created.value()->chatroomId().value_or("");
    ASSERT_FALSE(roomId.empty());
    EXPECT_EQ(created.value()->permissionType(), QuaroChatPermissionType::Owner);
    using R = QuaroChatResult<IQuaroChatroomManager::Room>;
    // Bob's completion tells that his own request was answered. Alice learns of the join through
    // her own connection, possibly later, so her event is awaited separately below.
    const R joined = awaitCompletion<R>([&](auto done) { rooms(*bob)->joinChatroom(roomId, "hi all", false, done); });
    ASSERT_TRUE(joined.hasValue()) << joined.error().errorDescription();
    // This is the second of the two lines a join produces. Waiting for it means that the plain
    // line has been recorded too, and tests may look for both without waiting again.
    ASSERT_TRUE(aliceEvents->waitFor("joined " + roomId + " bob ext=hi all"));
  }

  // Declared before the clients, so that the clients, destroyed in reverse order, go first and the
  // recorders are still there while a client shuts down.
  std::shared_ptr<RecordingRoomDelegate> aliceEvents = std::make_shared<RecordingRoomDelegate>();
  std::shared_ptr<RecordingRoomDelegate> bobEvents = std::make_shared<RecordingRoomDelegate>();
  std::unique_ptr<QuaroChatClient> alice;
  std::unique_ptr<QuaroChatClient> bob;
  // Set by makeJoinedRoom, or by the tests that create a room of their own. The service chooses
  // the id at run time, so expected event lines are built from this value.
  std::string roomId;
};

TEST_F(QuaroChatroomManagerTest, AJoinAndALeaveReachTheOtherMember) {
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  // Both join events, the one without the extension first.
  const Names lines = aliceEvents->all();
  const auto plain = std::find(lines.begin(), lines.end(), "joined " + roomId + " bob");
  const auto withExt = std::find(lines.begin(), lines.end(), "joined " + roomId + " bob ext=hi all");
  ASSERT_NE(plain, lines.end());
  // Both iterators point into the same copied list, so comparing them compares arrival order. A
  // missing second line would be the end iterator and pass this comparison, but makeJoinedRoom has
  // already waited for that line.
  EXPECT_LT(plain, withExt);
  EXPECT_EQ(service.rooms().members(roomId), (std::set<std::string>{"alice", "bob"}));

  // Joining again counts as success.
  const auto again = rooms(*bob)->joinChatroom(roomId);
  // The text after the assertion is evaluated only if the assertion fails, so error() is not
  // touched on a result that holds a value. The same pattern is used throughout these tests.
  ASSERT_TRUE(again.hasValue()) << again.error().errorDescription();
  ASSERT_NE(again.value(), nullptr);
  EXPECT_EQ(again.value()->chatroomId(), roomId);

  const auto page = rooms(*bob)->getChatroomsFromServerWithPage(1, 10);
  ASSERT_TRUE(page.hasValue()) << page.error().errorDescription();
  ASSERT_EQ(page.value().list.size(), 1u);
  EXPECT_EQ(page.value().list[0]->chatroomId(), roomId);
  // The member list leaves out the owner, while the occupant count of the room's details includes
  // her: the list is bob alone, the count further down is 2.
  const auto members = rooms(*alice)->getChatroomMemberListFromServerWithId(roomId, "", 10);
  ASSERT_TRUE(members.hasValue()) << members.error().errorDescription();
  EXPECT_EQ(members.value().list, Names{"bob"});

  auto room = rooms(*alice)->getChatroomSpecificationFromServerWithId(roomId);
  ASSERT_TRUE(room.hasValue()) << room.error().errorDescription();
  EXPECT_EQ(room.value()->subject(), "lobby");
  EXPECT_EQ(room.value()->owner(), "alice");
  EXPECT_EQ(room.value()->occupantsCount(), 2);

  ASSERT_FALSE(rooms(*bob)->leaveChatroom(roomId));
  // The event is awaited although the leave has already returned, because it travels to alice on
  // her own connection.
  ASSERT_TRUE(aliceEvents->waitFor("left " + roomId + " bob"));
  EXPECT_EQ(service.rooms().members(roomId), std::set<std::string>{"alice"});
  // Leaving a room one is not in counts as success too.
  EXPECT_FALSE(rooms(*bob)->leaveChatroom(roomId));
}

// Leaving removes the room's local conversation with its messages (the option is on by default).
// A removal the store refuses (here: not open) still leaves the room on the server, but is told:
// the conversation and its messages are back at the next login.
TEST_F(QuaroChatroomManagerTest, ALeaveRemovesTheRoomsConversationOrSaysTheStoreRefusedIt) {
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  // Looks the chat manager up at each use, since the test logs bob out and in again between the
  // uses.
  auto chat = [&] { return bob->chatManager().value(); };
  // bob's messages of the room after his next login; -1 without a conversation.
  auto storedAfterNextLogin = [&] {
    // Going through a logout and a login makes the answer depend on what was stored, not on what
    // the running session still holds. The -1 for a missing conversation keeps that case apart
    // from an existing conversation with 0 messages.
    EXPECT_FALSE(bob->logout(false).has_value());
    EXPECT_TRUE(bob->loginWithUsername("bob", "bob-password").hasValue());
    auto conversation = chat()->getConversationWithConvId(roomId);
    return conversation ? conversation->messagesCount() : -1;
  };
  auto conversation = chat()->getConversation(roomId, QuaroChatConversationType::ChatRoom, true);
  ASSERT_NE(conversation, nullptr);
  auto message = QuaroChatMessage::initWithConversationID(roomId, "alice", roomId,
                                                          QuaroChatTextMessageBody::initWithText("kept?"), {});
  // Chat type and direction are set before the message is inserted, so it is stored as one
  // received in the room. It is the single message that the later counts of 1 refer to.
  message->setChatType(QuaroChatType::ChatRoom);
  message->setDirection(QuaroChatMessageDirection::Receive);
  ASSERT_EQ(conversation->insertMessage(message), std::nullopt);

  // Closed after the insertion and before the leave: the message is already stored, and the
  // removal of the conversation is the step that meets the closed store. Closing it earlier would
  // make the insertion above fail instead.
  QuaroChatClientPeer::closeStore(*bob);
  const auto refused = rooms(*bob)->leaveChatroom(roomId);
  ASSERT_TRUE(refused.has_value()) << "told done, the conversation kept";
  EXPECT_EQ(refused->code(), QuaroChatErrorCode::DatabaseError);
  EXPECT_EQ(refused->errorDescription(), "Database operation failed");
  // The error concerns the local removal alone. The service no longer lists bob, so the leave
  // itself went through.
  EXPECT_EQ(service.rooms().members(roomId), std::set<std::string>{"alice"});
  // The login inside this helper also opens the store again, and the second leave below depends on
  // that to get its removal done.
  EXPECT_EQ(storedAfterNextLogin(), 1);

  // Not in the room any more, leaving is still a success, and the removal goes through.
  EXPECT_EQ(rooms(*bob)->leaveChatroom(roomId), std::nullopt);
  EXPECT_EQ(chat()->getConversationWithConvId(roomId), nullptr);
  // Checked once more after another login, because the look-up above could be answered from
  // memory. The -1 shows that the conversation is gone from the store as well.
  EXPECT_EQ(storedAfterNextLogin(), -1);
}

// Follows three keys through changes of ownership. Alice sets topic and mood, bob takes over topic
// by force and adds food, and alice then removes food and mood by force. Each step relies on who
// set the key last, so the steps cannot be reordered on their own.
TEST_F(QuaroChatroomManagerTest, AttributesSetAndRemovedReachTheOtherMemberAndOthersKeysNeedForce) {
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  auto aliceRooms = rooms(*alice);
  auto bobRooms = rooms(*bob);

  // From here on both keys belong to alice, which is what the refusal of bob's next call depends
  // on.
  const AttributeOutcome set = awaitAttributes(
      [&](auto done) { aliceRooms->setChatroomAttributes(roomId, {{"topic", "news"}, {"mood", "calm"}}, false, done); });
  EXPECT_FALSE(set.error) << set.error->errorDescription();
  EXPECT_TRUE(set.failedKeys.empty());
  ASSERT_TRUE(bobEvents->waitFor("attrs+ " + roomId + " mood=calm,topic=news by alice"));

  // alice's key is not bob's to change, unless forced.
  using E = std::optional<QuaroChatError>;
  const E refused = awaitCompletion<E>([&](auto done) { bobRooms->setChatroomAttribute(roomId, "topic", "x", false, done); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), QuaroChatErrorCode::ChatroomPermissionDenied);
  const E forced =
      awaitCompletion<E>([&](auto done) { bobRooms->setChatroomAttributeForced(roomId, "topic", "sports", true, done); });
  EXPECT_FALSE(forced) << forced->errorDescription();
  ASSERT_TRUE(aliceEvents->waitFor("attrs+ " + roomId + " topic=sports by bob"));

  // Of two keys one fails: the overall error says so and names the failed key.
  const AttributeOutcome partly = awaitAttributes(
      [&](auto done) { bobRooms->setChatroomAttributes(roomId, {{"mood", "wild"}, {"food", "soup"}}, false, done); });
  ASSERT_TRUE(partly.error);
  // The partial failure code appears because one of the two keys did go through: food was new and
  // became bob's. When a single key is asked for and refused, as above, the call reports that
  // key's own error.
  EXPECT_EQ(partly.error->code(), QuaroChatErrorCode::RequestPartialFailure);
  ASSERT_EQ(partly.failedKeys.size(), 1u);
  EXPECT_EQ(partly.failedKeys.at("mood").code(), QuaroChatErrorCode::ChatroomPermissionDenied);

  using Values = QuaroChatResult<std::optional<std::map<std::string, std::string>>>;
  const Values all = awaitCompletion<Values>([&](auto done) { aliceRooms->fetchChatroomAllAttributes(roomId, done); });
  ASSERT_TRUE(all.hasValue()) << all.error().errorDescription();
  // The sum of the steps so far: food from the partly failed call, mood unchanged since bob's
  // attempt on it was refused, and topic with the value bob forced.
  EXPECT_EQ(all.value(), (std::map<std::string, std::string>{{"food", "soup"}, {"mood", "calm"}, {"topic", "sports"}}));

  // Owning the room does not help alice here: food was set by bob, so a removal without force is
  // refused just like bob's change of her key.
  const E notHers = awaitCompletion<E>([&](auto done) { aliceRooms->removeChatroomAttribute(roomId, "food", done); });
  ASSERT_TRUE(notHers);
  EXPECT_EQ(notHers->code(), QuaroChatErrorCode::ChatroomPermissionDenied);
  const AttributeOutcome removed =
      awaitAttributes([&](auto done) { aliceRooms->removeChatroomAttributesForced(roomId, {"food", "mood"}, done); });
  EXPECT_FALSE(removed.error) << removed.error->errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("attrs- " + roomId + " food,mood by alice"));
  // What remains is topic, since food and mood were removed together.
  EXPECT_EQ(service.rooms().attributes(roomId).size(), 1u);

  const Values some = awaitCompletion<Values>([&](auto done) { bobRooms->fetchChatroomAttributes(roomId, {"topic"}, done); });
  ASSERT_TRUE(some.hasValue());
  EXPECT_EQ(some.value(), (std::map<std::string, std::string>{{"topic", "sports"}}));
  // A key the one-key forms cannot send.
  const E empty = awaitCompletion<E>([&](auto done) { bobRooms->removeChatroomAttribute(roomId, "", done); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->code(), QuaroChatErrorCode::InvalidParam);
}

TEST_F(QuaroChatroomManagerTest, AChangedKeyHoldingAZeroByteReachesTheOtherMemberWithItsOwnValue) {
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  // "a" is a prefix of the other key up to its zero byte: each key must keep its own value.
  const std::string zeroKey("a\0b", 3);
  // Both keys go in one call, so their values arrive at bob in one event. If the keys were cut at
  // the zero byte, both would read "a" and one value would replace the other.
  const AttributeOutcome set = awaitAttributes([&](auto done) {
    rooms(*alice)->setChatroomAttributes(roomId, {{"a", "value of a"}, {zeroKey, "its own"}}, false, done);
  });
  EXPECT_FALSE(set.error) << set.error->errorDescription();
  // Concatenating std::string objects keeps the zero byte, and waitFor compares whole strings
  // including their length. The shorter key "a" sorts before the longer one that starts with it,
  // hence this order of the two entries.
  const std::string expected = "attrs+ " + roomId + " a=value of a," + zeroKey + "=its own by alice";
  EXPECT_TRUE(bobEvents->waitFor(expected)) << ::testing::PrintToString(bobEvents->all());
}

TEST_F(QuaroChatroomManagerTest, AFetchWhoseResultIsNoObjectFailsAlsoAfterATokenRenewal) {
  alice = loggedIn("alice");
  const auto created = rooms(*alice)->createChatroomWithSubject("lobby", "all of us", {}, "welcome", 50);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  roomId = created.value()->chatroomId().value_or("");
  // The fetch is first refused for its token; once renewed, the answer's "data" is no object:
  // the fetch fails as it does on a first attempt, it does not report a room without attributes.
  auto fetches = std::make_shared<std::atomic<int>>(0);
  // Installed after the room was created, so that login and creation are answered normally. The
  // counter is atomic and shared because the responder may run on a thread of the service while
  // the test holds the counter too.
  service.rest().setResponder([this, fetches](const tenvik::test::TestHttpRequest& request) {
    if (request.method == "POST" && request.uri.find("/metadata/chatroom/" + roomId) != std::string::npos) {
      // fetch_add returns the value before the increment: the first fetch sees 0 and gets the 401,
      // the second sees 1 and gets the malformed answer.
      if (fetches->fetch_add(1) == 0) {
        return tenvik::test::reply(401, R"({"error": "unauthorized", "error_code": 401})");
      }
      return tenvik::test::reply(200, R"({"data": "no attributes here"})");
    }
    // Other requests keep their normal handling. This includes the token renewal that has to
    // succeed before the fetch is sent again.
    return service.dispatch(request);
  });
  using Values = QuaroChatResult<std::optional<std::map<std::string, std::string>>>;
  const Values fetched =
      awaitCompletion<Values>([&](auto done) { rooms(*alice)->fetchChatroomAllAttributes(roomId, done); });
  ASSERT_FALSE(fetched.hasValue());
  EXPECT_EQ(fetched.error().code(), QuaroChatErrorCode::ServerUnknownError);
  // One refused attempt and one after the renewal. A count of 1 would mean there was no second
  // attempt, a higher one that the malformed answer was asked for again.
  EXPECT_EQ(fetches->load(), 2);
}

// Attribute texts are UTF-8 both ways: a key or value that is not cannot be written as JSON and
// is refused before anything is sent; a fetched text that decodes to broken text counts as no JSON.
TEST_F(QuaroChatroomManagerTest, AttributeTextsThatAreNotUtf8AreRefusedBothWays) {
  alice = loggedIn("alice");
  const auto created = rooms(*alice)->createChatroomWithSubject("lobby", "all of us", {}, "welcome", 50);
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  roomId = created.value()->chatroomId().value_or("");
  auto aliceRooms = rooms(*alice);
  using E = std::optional<QuaroChatError>;
  // Compares the text as well as the code, because InvalidParam alone is not specific: an empty
  // key is refused with the same code.
  const auto isUnwritable = [](const std::optional<QuaroChatError>& error) {
    return error && error->code() == QuaroChatErrorCode::InvalidParam &&
           error->errorDescription() == "properties serialization json error";
  };
  // The first case breaks the value, the second the key. 0xE9 opens a three-byte sequence that is
  // not continued, and 0xFF does not occur in UTF-8 at all.
  for (const auto& attributes : std::vector<std::map<std::string, std::string>>{{{"topic", "caf\xe9"}},
                                                                                {{"k\xff", "v"}}}) {
    const AttributeOutcome set =
        awaitAttributes([&](auto done) { aliceRooms->setChatroomAttributes(roomId, attributes, false, done); });
    EXPECT_TRUE(isUnwritable(set.error));
    EXPECT_TRUE(set.failedKeys.empty());
  }
  // 0xC3 announces one more byte that does not follow, so the text ends in the middle of a
  // character. This covers the one-key form, which gets a plain error without a map of failed
  // keys.
  const E one =
      awaitCompletion<E>([&](auto done) { aliceRooms->setChatroomAttribute(roomId, "k", "\xc3", false, done); });
  EXPECT_TRUE(isUnwritable(one));
  // One readable and one broken key in the same call: the call as a whole is refused and the
  // readable key is not removed separately.
  const AttributeOutcome removed =
      awaitAttributes([&](auto done) { aliceRooms->removeChatroomAttributes(roomId, {"topic", "k\xfe"}, done); });
  EXPECT_TRUE(isUnwritable(removed.error));
  // None of the refused settings left anything on the service, the one with the readable key
  // "topic" included.
  EXPECT_TRUE(service.rooms().attributes(roomId).empty());

  // The server's answer holds a lone surrogate: neither error nor dictionary.
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    if (request.method == "POST" && request.uri.find("/metadata/chatroom/" + roomId) != std::string::npos) {
      // The raw string sends the escape as six plain characters, so the answer is well-formed at
      // the byte level. The escape names a low surrogate with no high one before it, which has no
      // UTF-8 form.
      return tenvik::test::reply(200, R"({"data": {"topic": "news\udc00"}})");
    }
    return service.dispatch(request);
  });
  using Values = QuaroChatResult<std::optional<std::map<std::string, std::string>>>;
  const Values fetched =
      awaitCompletion<Values>([&](auto done) { aliceRooms->fetchChatroomAllAttributes(roomId, done); });
  ASSERT_TRUE(fetched.hasValue()) << fetched.error().errorDescription();
  // The result holds a value, and that value is an empty optional. This differs from an empty map,
  // which would mean a room without attributes.
  EXPECT_EQ(fetched.value(), std::nullopt);
}

TEST_F(QuaroChatroomManagerTest, AnOwnersMuteReachesTheMutedMember) {
  // Fixing the service's clock makes the expiry predictable: 1,700,000,000,000 plus a mute of
  // 60,000 milliseconds gives the 1,700,000,060,000 expected below. It is set before the room
  // exists, so everything in this test sees the same time.
  service.rooms().setClock(1'700'000'000'000);
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  // bob has no right to mute.
  const auto refused = rooms(*bob)->muteMembers({"alice"}, 60'000, roomId);
  ASSERT_FALSE(refused.hasValue());
  EXPECT_EQ(refused.error().code(), QuaroChatErrorCode::ChatroomPermissionDenied);

  using R = QuaroChatResult<IQuaroChatroomManager::Room>;
  const R muted = awaitCompletion<R>([&](auto done) { rooms(*alice)->muteMembers({"bob"}, 60'000, roomId, done); });
  ASSERT_TRUE(muted.hasValue()) << muted.error().errorDescription();
  EXPECT_EQ(muted.value()->muteMembers(), (std::map<std::string, int64_t>{{"bob", 1'700'000'060'000}}));
  ASSERT_TRUE(bobEvents->waitFor("mutemap " + roomId + " bob=1700000060000"));
  // bob's own room now says until when he is muted.
  const auto details = rooms(*bob)->getChatroomSpecificationFromServerWithId(roomId);
  ASSERT_TRUE(details.hasValue());
  EXPECT_EQ(details.value()->muteExpireTimestamp(), 1'700'000'060'000);

  // The empty name in the list is left out and does not make the call fail; the event names bob
  // alone.
  const auto unmuted = rooms(*alice)->unmuteMembers({"bob", ""}, roomId);
  ASSERT_TRUE(unmuted.hasValue()) << unmuted.error().errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("unmuted " + roomId + " bob"));
  EXPECT_TRUE(service.rooms().mutes(roomId).empty());
}

TEST_F(QuaroChatroomManagerTest, OwnerChangesAndTheAnnouncementReachTheMembers) {
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  const auto announced = rooms(*alice)->updateChatroomAnnouncementWithId(roomId, "party at 8");
  ASSERT_TRUE(announced.hasValue()) << announced.error().errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("announcement " + roomId + " party at 8"));
  const auto text = rooms(*bob)->getChatroomAnnouncementWithId(roomId);
  ASSERT_TRUE(text.hasValue());
  EXPECT_EQ(text.value(), "party at 8");

  const auto admin = rooms(*alice)->addAdmin("bob", roomId);
  ASSERT_TRUE(admin.hasValue()) << admin.error().errorDescription();
  EXPECT_EQ(admin.value()->adminList(), std::vector<std::string>{"bob"});
  ASSERT_TRUE(bobEvents->waitFor("admin+ " + roomId + " bob"));
  // From this point bob is the owner, and the destruction at the end therefore has to come from
  // him. Alice, now an ordinary member, is the one who is told.
  const auto handed = rooms(*alice)->updateChatroomOwner(roomId, "bob");
  ASSERT_TRUE(handed.hasValue()) << handed.error().errorDescription();
  EXPECT_EQ(handed.value()->owner(), "bob");
  ASSERT_TRUE(bobEvents->waitFor("owner " + roomId + " bob from alice"));

  ASSERT_FALSE(rooms(*bob)->destroyChatroom(roomId));
  ASSERT_TRUE(aliceEvents->waitFor("dismissed " + roomId + " 1"));
}

TEST_F(QuaroChatroomManagerTest, JoinsAndLeavesWhileRoomEventsArriveAllComplete) {
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  // The owner's announcements reach bob while his joins and leaves wait for their answers: the
  // answer of one and the events of the other meet on bob's receiving thread.
  std::atomic<bool> stop{false};
  // Incremented on the second thread and read after that thread has been joined.
  std::atomic<int> announced{0};
  std::thread owner([&] {
    // Ends at the stop flag or after 200 rounds, whichever comes first. Refused updates are not
    // counted, and one refusal does not end the loop.
    for (int i = 0; !stop && i < 200; ++i) {
      if (rooms(*alice)->updateChatroomAnnouncementWithId(roomId, "round " + std::to_string(i)).hasValue()) ++announced;
    }
  });
  for (int round = 0; round < 10; ++round) {
    // Each round starts and ends with bob in the room, so the next leave has a membership to end
    // and the final list holds both users.
    ASSERT_FALSE(rooms(*bob)->leaveChatroom(roomId)) << "round " << round;
    const auto joined = rooms(*bob)->joinChatroom(roomId);
    ASSERT_TRUE(joined.hasValue()) << "round " << round << ": " << joined.error().errorDescription();
  }
  // The thread uses the flag, the counter and the fixture by reference, so it is stopped and
  // joined before the checks below and before the test returns.
  stop = true;
  owner.join();
  // Without one accepted announcement the rounds would have run with no room events at all, and
  // the test would have shown nothing.
  EXPECT_GT(announced.load(), 0);
  EXPECT_EQ(service.rooms().members(roomId), (std::set<std::string>{"alice", "bob"}));
}

TEST_F(QuaroChatroomManagerTest, ABlockedOrRemovedMemberIsToldAndTheListsFollow) {
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  auto owner = rooms(*alice);
  auto member = rooms(*bob);
  // An empty name among the members is skipped, as the event naming bob alone confirms. The
  // removal at the end does the same with the empty name in front.
  const auto allowed = owner->addWhiteListMembers({"bob", ""}, roomId);
  ASSERT_TRUE(allowed.hasValue()) << allowed.error().errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("allow+ " + roomId + " bob"));
  // The fallback given to valueOr is the opposite of the expected answer, so a failed request
  // cannot pass for a correct one. The mute list check below uses true for the same reason.
  EXPECT_EQ(member->isMemberInWhiteListFromServerWithChatroomId(roomId).valueOr(false), true);
  EXPECT_EQ(owner->getChatroomWhiteListFromServerWithId(roomId).valueOr({}), Names{"bob"});
  EXPECT_EQ(member->isMemberInMuteListFromServerWithChatroomId(roomId).valueOr(true), false);
  // Lists are for the owner and admins.
  const auto notForMembers = member->getChatroomBlacklistFromServerWithId(roomId, 1, 10);
  ASSERT_FALSE(notForMembers.hasValue());
  EXPECT_EQ(notForMembers.error().code(), QuaroChatErrorCode::ChatroomPermissionDenied);

  const auto blocked = owner->blockMembers({"bob"}, roomId);
  ASSERT_TRUE(blocked.hasValue()) << blocked.error().errorDescription();
  // Blocking also takes bob out of the room. He gets the dismissal with reason 0, and alice gets
  // an ordinary "left" event for him.
  ASSERT_TRUE(bobEvents->waitFor("dismissed " + roomId + " 0"));
  ASSERT_TRUE(aliceEvents->waitFor("left " + roomId + " bob"));
  EXPECT_EQ(owner->getChatroomBlacklistFromServerWithId(roomId, 1, 10).valueOr({}), Names{"bob"});
  const auto refused = member->joinChatroom(roomId);
  ASSERT_FALSE(refused.hasValue());
  EXPECT_EQ(refused.error().code(), QuaroChatErrorCode::ChatroomUserInBlocklist);

  // Bob has to be unblocked before he can join again, and he has to be a member again for the
  // removal below to have any effect.
  ASSERT_TRUE(owner->unblockMembers({"bob"}, roomId).hasValue());
  ASSERT_TRUE(member->joinChatroom(roomId).hasValue());
  const auto removed = owner->removeMembers({"", "bob"}, roomId);
  ASSERT_TRUE(removed.hasValue()) << removed.error().errorDescription();
  EXPECT_EQ(service.rooms().members(roomId), std::set<std::string>{"alice"});
}

TEST_F(QuaroChatroomManagerTest, ARoomByIdComesFromTheRecordWithoutAskingTheServer) {
  alice = loggedIn("alice");
  // The look-up is called on the concrete class, hence the cast. The temporary shared pointer ends
  // with this statement, so the raw pointer depends on the client in alice keeping the manager;
  // she stays alive for the whole test.
  auto* manager = dynamic_cast<quaro::QuaroChatroomManager*>(rooms(*alice).get());
  ASSERT_NE(manager, nullptr);
  const auto room = manager->getChatRoomWithId("never-heard-of");
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->chatroomId(), "never-heard-of");
  EXPECT_EQ(manager->getChatRoomWithId(""), nullptr);
  // After the logout even a non-empty id gives no room, although the same call made one for an
  // unknown id while alice was logged in.
  ASSERT_FALSE(alice->logout(false));
  EXPECT_EQ(manager->getChatRoomWithId("r1"), nullptr);
  // The shared client is not started here: no manager, no room.
  EXPECT_EQ(QuaroChatroom::chatroomWithId("r1"), nullptr);
  // The static look-up goes through the shared client, so that client is dropped here and does not
  // carry over into the next test.
  QuaroChatClient::destroySharedClient();
}

// One way of being refused, applied to a whole set of calls. The text is the one the join, leave
// and details calls give; the name becomes the suffix of the test's name.
struct RoomCheckCase {
  const char* name;
  bool loggedIn;
  const char* roomId;
  QuaroChatErrorCode code;
  const char* text;
};

class QuaroChatroomManagerCheckTest : public QuaroChatroomManagerTest,
                                      public ::testing::WithParamInterface<RoomCheckCase> {};

TEST_P(QuaroChatroomManagerCheckTest, BlockingFormsRefuseBeforeAskingTheServer) {
  const RoomCheckCase& c = GetParam();
  alice = loggedIn("alice");
  // Logging in and then out gives a client that is started and has a room manager but no user. A
  // client that was not started would have no manager to call.
  if (!c.loggedIn) {
    ASSERT_FALSE(alice->logout(false));
  }
  auto manager = rooms(*alice);
  // The join, leave and details forms say "ID"; destruction and the administration family "id".
  const std::vector<std::pair<std::string, std::optional<QuaroChatError>>> outcomes = {
      {"join", failureOf(manager->joinChatroom(c.roomId))},
      {"leave", manager->leaveChatroom(c.roomId)},
      {"spec", failureOf(manager->getChatroomSpecificationFromServerWithId(c.roomId))},
  };
  // Kept apart from the first table because these calls word an invalid id differently. The calls
  // run while the tables are being built, in the order written, so all requests are over before
  // the first check.
  const std::vector<std::pair<std::string, std::optional<QuaroChatError>>> adminOutcomes = {
      {"destroy", manager->destroyChatroom(c.roomId)},
      {"mute", failureOf(manager->muteMembers({"bob"}, 1, c.roomId))},
      {"members", failureOf(manager->getChatroomMemberListFromServerWithId(c.roomId, "", 10))},
  };
  for (const auto& [call, error] : outcomes) {
    ASSERT_TRUE(error) << call;
    EXPECT_EQ(error->code(), c.code) << call;
    EXPECT_EQ(error->errorDescription(), c.text) << call;
  }
  for (const auto& [call, error] : adminOutcomes) {
    ASSERT_TRUE(error) << call;
    EXPECT_EQ(error->code(), c.code) << call;
    // The wording is compared for the invalid id alone. In the logged-out row just the code is
    // checked for these calls.
    if (c.code == QuaroChatErrorCode::ChatroomInvalidId) {
      EXPECT_EQ(error->errorDescription(), "Chatroom id is invalid") << call;
    }
  }
}

// The row names serve as test name suffixes, so they consist of letters only; googletest does not
// accept spaces or punctuation there.
INSTANTIATE_TEST_SUITE_P(Checks, QuaroChatroomManagerCheckTest,
                         ::testing::Values(RoomCheckCase{"LoggedOut", false, "room1", QuaroChatErrorCode::UserNotLogin,
                                                         "User not login"},
                                           RoomCheckCase{"EmptyId", true, "", QuaroChatErrorCode::ChatroomInvalidId,
                                                         "Chatroom ID invalid"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuaroChatroomManagerTest, ThePageFormLeavesTheLoginCheckToTheCore) {
  alice = loggedIn("alice");
  ASSERT_FALSE(alice->logout(false));
  auto manager = rooms(*alice);
  const auto blocking = manager->getChatroomsFromServerWithPage(1, 10);
  ASSERT_FALSE(blocking.hasValue());
  // Both forms give the same code, and the wording tells which check answered: "User not login"
  // from the blocking form, "User is not logged in" from the form with a completion.
  EXPECT_EQ(blocking.error(), QuaroChatError(QuaroChatErrorCode::UserNotLogin, "User not login"));
  using R = QuaroChatResult<QuaroChatPageResult<IQuaroChatroomManager::Room>>;
  const R page = awaitCompletion<R>([&](auto done) { manager->getChatroomsFromServerWithPage(1, 10, done); });
  ASSERT_FALSE(page.hasValue());
  EXPECT_EQ(page.error(), QuaroChatError(QuaroChatErrorCode::UserNotLogin, "User is not logged in"));
}

TEST(QuaroChatroomManagerLifeTest, ACompletionWhoseManagerIsGoneGetsAnError) {
  HeldQueue held;
  // The first callable returns false without using the function it is given, so no core client is
  // ever reached and no service is needed for this test.
  auto manager = std::make_shared<quaro::QuaroChatroomManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  quaro::test::QuaroChatroomManagerPeer::setWorkQueue(*manager, held.queue());
  auto left = std::make_shared<std::promise<std::optional<QuaroChatError>>>();
  auto room = std::make_shared<std::promise<QuaroChatResult<IQuaroChatroomManager::Room>>>();
  manager->leaveChatroom("r1", [left](std::optional<QuaroChatError> error) { left->set_value(std::move(error)); });
  manager->muteMembers({"bob"}, 5, "r1", [room](auto result) { room->set_value(std::move(result)); });
  // Released while both pieces of work are still waiting in the held queue. Running the queue
  // afterwards makes each of them find its manager gone, and the completions must still be called
  // so that no caller waits forever.
  manager.reset();
  held.runAll();

  // Taking the future after the completion may already have run is fine: the promise keeps the
  // value until a future collects it.
  auto leftFuture = left->get_future();
  ASSERT_EQ(leftFuture.wait_for(15s), std::future_status::ready);
  const auto leftError = leftFuture.get();
  ASSERT_TRUE(leftError);
  EXPECT_EQ(leftError->errorDescription(), "The chat room manager is gone.");
  auto roomFuture = room->get_future();
  ASSERT_EQ(roomFuture.wait_for(15s), std::future_status::ready);
  const auto roomResult = roomFuture.get();
  ASSERT_FALSE(roomResult.hasValue());
  EXPECT_EQ(roomResult.error().code(), QuaroChatErrorCode::GeneralError);
}

TEST(QuaroChatroomManagerLifeTest, RequestAndPageFormsHoldTheManagerUntilTheirWorkHasRun) {
  // Stands in for the main queue for the length of the test, so that completions sent there run
  // when the test drains it.
  DrainedMainQueue mainQueue;
  HeldQueue held;
  auto manager = std::make_shared<quaro::QuaroChatroomManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  quaro::test::QuaroChatroomManagerPeer::setWorkQueue(*manager, held.queue());
  // Watches the manager without owning it, so it shows when the last owner has let go.
  std::weak_ptr<quaro::QuaroChatroomManager> watched = manager;
  using RoomResult = QuaroChatResult<IQuaroChatroomManager::Room>;
  using PageResult = QuaroChatResult<QuaroChatPageResult<IQuaroChatroomManager::Room>>;
  auto joined = std::make_shared<std::promise<RoomResult>>();
  auto specified = std::make_shared<std::promise<RoomResult>>();
  auto paged = std::make_shared<std::promise<PageResult>>();
  manager->joinChatroom("r1", [joined](RoomResult result) { joined->set_value(std::move(result)); });
  manager->getChatroomSpecificationFromServerWithId("r1", [specified](RoomResult result) {
    specified->set_value(std::move(result));
  });
  manager->getChatroomsFromServerWithPage(1, 10, [paged](PageResult result) { paged->set_value(std::move(result)); });
  manager.reset();
  EXPECT_FALSE(watched.expired());  // the queued work holds it
  // The held work runs before the main queue is drained, since whatever it sends to the main queue
  // has to be there by then.
  held.runAll();
  mainQueue.drain();
  // The work ran with the manager: what it met was the library's end, not a missing manager.
  const QuaroChatError shutDown(QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
  auto joinedFuture = joined->get_future();
  ASSERT_EQ(joinedFuture.wait_for(15s), std::future_status::ready);
  // "The SDK has shut down." comes from the callable that returned false. A manager lost before
  // its work ran would give "The chat room manager is gone." as in the test above, so the text
  // tells the two cases apart.
  EXPECT_EQ(joinedFuture.get().error(), shutDown);
  auto specifiedFuture = specified->get_future();
  ASSERT_EQ(specifiedFuture.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(specifiedFuture.get().error(), shutDown);
  auto pagedFuture = paged->get_future();
  ASSERT_EQ(pagedFuture.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(pagedFuture.get().error(), shutDown);
  EXPECT_TRUE(watched.expired());  // and lets it go once done
}

// ---- Operations end to end --------------------------------------------------------------------------
// One row per public operation: alice owns the room, bob joined it; the row's preparation and
// call run, and the call's result, what the service then holds and the event bob gets are checked.

struct RoomScene {
  // Both clients are borrowed from the fixture, which outlives the scene. The scene exists so that
  // the rows, plain functions outside any fixture, can reach the clients and the room.
  QuaroChatClient* alice = nullptr;
  QuaroChatClient* bob = nullptr;
  std::string roomId;
};

// Results and the service's state are compared as text, so that operations with different result
// types share one test body. The preparation runs before the call, and held is applied to the room
// as the service has it after the call.
struct RoomOperation {
  const char* name;
  std::function<void(RoomScene&)> prepare;      // may be null
  std::function<std::string(RoomScene&)> call;  // the result as text
  std::string result;
  std::function<std::string(const tenvik::test::LoopbackChatroomService::Room&)> held;  // the service's side
  std::string expectHeld;
  std::string bobEvent;  // with "<room>" standing for the room id; "" for none
};

std::shared_ptr<IQuaroChatroomManager> roomManagerOf(QuaroChatClient* client) { return client->roomManager().value(); }

using RoomResult = QuaroChatResult<IQuaroChatroomManager::Room>;

// The room a completion got, as |describe| tells it, or the error's code.
std::string roomTestCall(const std::function<void(IQuaroChatroomManager::RoomCompletion)>& start,
                         const std::function<std::string(const QuaroChatroom&)>& describe) {
  return resultText(awaitCompletion<RoomResult>(start), [&](const auto& room) { return describe(*room); });
}

// An error without failed keys is shown by its code, such as "error 703". With neither the result
// is "ok". As soon as keys are named, the text lists those keys and leaves the overall error out.
std::string roomTestAttributeCall(const std::function<void(IQuaroChatroomManager::AttributesCompletion)>& start) {
  const AttributeOutcome outcome = awaitAttributes(start);
  if (outcome.error && outcome.failedKeys.empty()) return errorText(*outcome.error);
  if (outcome.failedKeys.empty()) return "ok";
  return "failed " + joinedText(outcome.failedKeys, [](const auto& failed) { return failed.first; });
}

// Sets |key| to |value| as |client|, not forced; the row's preparation.
void roomTestSetAttribute(QuaroChatClient* client, const std::string& roomId, const std::string& key,
                          const std::string& value) {
  // A failure here ends this helper alone, so the test body checks HasFatalFailure after the
  // preparation and does not go on to the call.
  const auto set = awaitCompletion<std::optional<QuaroChatError>>(
      [&](auto done) { roomManagerOf(client)->setChatroomAttribute(roomId, key, value, false, done); });
  ASSERT_FALSE(set) << set->errorDescription();
}

std::string roomTestAttributes(const tenvik::test::LoopbackChatroomService::Room& room) {
  // The service keeps a pair for each key, the value and the user who set it. Writing both, as in
  // "topic=alice's by alice", lets a row see that a forced change also changed the owner of the
  // key.
  return joinedText(room.attributes,
                    [](const auto& attribute) { return attribute.first + "=" + attribute.second.first + " by " + attribute.second.second; });
}


const std::vector<RoomOperation>& roomOperations() {
  // A local static is built at the first call. The tests are registered during the program's
  // start-up, where the order against a global table in another place could not be relied on.
  static const std::vector<RoomOperation> operations = {
      {"muteAllMembersFromChatroom", nullptr,
       [](RoomScene& s) {
         return roomTestCall([&](auto done) { roomManagerOf(s.alice)->muteAllMembersFromChatroom(s.roomId, done); },
                             [](const QuaroChatroom& room) { return "all muted " + std::to_string(room.isMuteAllMembers()); });
       },
       "all muted 1", [](const auto& room) { return std::to_string(room.allMuted); }, "1", "allmute <room> 1"},
      {"unmuteAllMembersFromChatroom",
       [](RoomScene& s) { ASSERT_TRUE(roomManagerOf(s.alice)->muteAllMembersFromChatroom(s.roomId).hasValue()); },
       [](RoomScene& s) {
         // The room was muted by the preparation, so bob has already been sent "allmute <room> 1".
         // The row waits for the line ending in 0, which the preparation cannot have produced.
         return roomTestCall([&](auto done) { roomManagerOf(s.alice)->unmuteAllMembersFromChatroom(s.roomId, done); },
                             [](const QuaroChatroom& room) { return "all muted " + std::to_string(room.isMuteAllMembers()); });
       },
       "all muted 0", [](const auto& room) { return std::to_string(room.allMuted); }, "0", "allmute <room> 0"},
      {"getChatroomMuteListFromServerWithId",
       [](RoomScene& s) { ASSERT_TRUE(roomManagerOf(s.alice)->muteMembers({"bob"}, -1, s.roomId).hasValue()); },
       [](RoomScene& s) {
         using R = QuaroChatResult<std::vector<std::string>>;
         // This call gives a list of names and not a room, so it unwraps the result itself.
         // Reading the list changes nothing in the room, and the row therefore expects no event.
         const R muted = awaitCompletion<R>(
             [&](auto done) { roomManagerOf(s.alice)->getChatroomMuteListFromServerWithId(s.roomId, 1, 20, done); });
         return muted.hasValue() ? joinedNames(muted.value()) : "error";
       },
       "bob",
       [](const auto& room) {
         return joinedText(room.mutes, [](const auto& mute) { return mute.first; });
       },
       "bob", ""},
      {"updateSubject", nullptr,
       [](RoomScene& s) {
         return roomTestCall([&](auto done) { roomManagerOf(s.alice)->updateSubject("new lobby", s.roomId, done); },
                             [](const QuaroChatroom& room) { return room.subject().value_or(""); });
       },
       "new lobby", [](const auto& room) { return room.name; }, "new lobby", "spec <room> new lobby"},
      {"addAdmin", nullptr,
       [](RoomScene& s) {
         return roomTestCall([&](auto done) { roomManagerOf(s.alice)->addAdmin("bob", s.roomId, done); },
                             [](const QuaroChatroom& room) { return "admins [" + joinedNames(room.adminList()) + "]"; });
       },
       "admins [bob]", [](const auto& room) { return joinedNames(room.admins); }, "bob", "admin+ <room> bob"},
      {"removeAdmin", [](RoomScene& s) { ASSERT_TRUE(roomManagerOf(s.alice)->addAdmin("bob", s.roomId).hasValue()); },
       [](RoomScene& s) {
         // The brackets make an empty list visible: the result is "admins []", while the service's
         // side, joined without brackets, is an empty text.
         return roomTestCall([&](auto done) { roomManagerOf(s.alice)->removeAdmin("bob", s.roomId, done); },
                             [](const QuaroChatroom& room) { return "admins [" + joinedNames(room.adminList()) + "]"; });
       },
       "admins []", [](const auto& room) { return joinedNames(room.admins); }, "", "admin- <room> bob"},
      {"removeWhiteListMembers",
       [](RoomScene& s) { ASSERT_TRUE(roomManagerOf(s.alice)->addWhiteListMembers({"bob"}, s.roomId).hasValue()); },
       [](RoomScene& s) {
         return roomTestCall(
             [&](auto done) { roomManagerOf(s.alice)->removeWhiteListMembers({"bob"}, s.roomId, done); },
             [](const QuaroChatroom& room) { return "allowed [" + joinedNames(room.whitelist()) + "]"; });
       },
       "allowed []", [](const auto& room) { return joinedNames(room.allowed); }, "", "allow- <room> bob"},
      {"setChatroomAttributesForced", [](RoomScene& s) { roomTestSetAttribute(s.bob, s.roomId, "topic", "bob's"); },
       [](RoomScene& s) {
         // Bob's key is overwritten by force. The service's text then names alice in place of bob,
         // so the row fails if the value changes but the owner does not.
         return roomTestAttributeCall([&](auto done) {
           roomManagerOf(s.alice)->setChatroomAttributesForced(s.roomId, {{"topic", "alice's"}}, false, done);
         });
       },
       "ok", roomTestAttributes, "topic=alice's by alice", "attrs+ <room> topic=alice's by alice"},
      {"removeChatroomAttributes", [](RoomScene& s) { roomTestSetAttribute(s.alice, s.roomId, "topic", "mine"); },
       [](RoomScene& s) {
         return roomTestAttributeCall(
             [&](auto done) { roomManagerOf(s.alice)->removeChatroomAttributes(s.roomId, {"topic"}, done); });
       },
       "ok", roomTestAttributes, "", "attrs- <room> topic by alice"},
      {"removeChatroomAttributes of another member", [](RoomScene& s) { roomTestSetAttribute(s.bob, s.roomId, "topic", "bob's"); },
       [](RoomScene& s) {
         // The same call as in the row before, but the key was set by bob. It stays as it was,
         // with bob's value and name, and no event is expected.
         return roomTestAttributeCall(
             [&](auto done) { roomManagerOf(s.alice)->removeChatroomAttributes(s.roomId, {"topic"}, done); });
       },
       // One key asked: its own error is the call's error.
       "error 703", roomTestAttributes, "topic=bob's by bob", ""},
      {"removeChatroomAttributeForced", [](RoomScene& s) { roomTestSetAttribute(s.bob, s.roomId, "topic", "bob's"); },
       [](RoomScene& s) {
         return errorText(awaitCompletion<std::optional<QuaroChatError>>(
             [&](auto done) { roomManagerOf(s.alice)->removeChatroomAttributeForced(s.roomId, "topic", done); }));
       },
       "ok", roomTestAttributes, "", "attrs- <room> topic by alice"},
  };
  return operations;
}

class QuaroChatroomOperationTest : public QuaroChatroomManagerTest,
                                   public ::testing::WithParamInterface<RoomOperation> {};

TEST_P(QuaroChatroomOperationTest, DrivesTheOperationEndToEnd) {
  const RoomOperation& operation = GetParam();
  makeJoinedRoom();
  if (HasFatalFailure()) return;
  // The scene takes plain pointers from the fixture's owners, and the room id is copied as it is
  // known only now.
  RoomScene scene{alice.get(), bob.get(), roomId};
  if (operation.prepare) operation.prepare(scene);
  if (HasFatalFailure()) return;

  // An expectation and not an assertion, so a wrong result still lets the service's state and the
  // event be checked in the same run.
  EXPECT_EQ(operation.call(scene), operation.result);
  // Read after the call has completed. The assertion below guards the dereference in case the
  // service no longer has the room.
  const auto held = service.rooms().room(roomId);
  ASSERT_TRUE(held);
  EXPECT_EQ(operation.held(*held), operation.expectHeld);
  if (!operation.bobEvent.empty()) {
    // The placeholder is replaced now because the table was built before any room existed. On a
    // timeout the message prints what bob did receive, which shows whether the event was missing
    // or worded differently.
    EXPECT_TRUE(bobEvents->waitFor(withIds(operation.bobEvent, {{"<room>", roomId}}))) << ::testing::PrintToString(bobEvents->all());
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, QuaroChatroomOperationTest, ::testing::ValuesIn(roomOperations()),
                         RowName{});

}  // namespace
}  // namespace quarochat::test
