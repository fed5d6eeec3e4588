// The public contact manager against the loopback chat service: a friend request sent, accepted
// and seen by both users, the block list, the checks of the blocking forms, and completions
// called exactly once also when the library shuts down under them.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/user/QuaroChatContactManager.h"
#include "src/message/XQContact.h"
#include "src/message/XQCursorResultRaw.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/client/QuaroChatClientPeer.h"
#include "tests/api/LoopbackServiceTest.h"

namespace quaro::test {

class QuaroChatContactManagerPeer {
 public:
  // Swaps the queue the manager posts its work to, so that a test decides when that work runs. It
  // must be called before the operation whose work is to be held back.
  static void setWorkQueue(QuaroChatContactManager& manager, std::shared_ptr<QuaroChatDispatchQueue> queue) {
    manager.mWorkQueue = std::move(queue);
  }
};

}  // namespace quaro::test

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

// Every friendship event as a text line, awaitable.
class RecordingContactDelegate : public QuaroChatContactManagerDelegate {
 public:
  void friendshipDidAddByUser(const std::string& username) override { add("added " + username); }
  void friendshipDidRemoveByUser(const std::string& username) override { add("removed " + username); }
  void friendRequestDidReceiveFromUser(const std::string& username, const std::string& message) override {
    add("request " + username + " " + message);
  }
  void friendRequestDidApproveByUser(const std::string& username) override { add("approved " + username); }
  void friendRequestDidDeclineByUser(const std::string& username) override { add("declined " + username); }

  // Looks through all lines recorded so far, so an event that came before the call counts too.
  // Lines are never removed: waiting twice for the same text returns at once the second time.
  // After 15 seconds without the line it returns false.
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return std::count(lines.begin(), lines.end(), line) > 0; });
  }
  // Returns a copy made under the lock, so the caller can inspect it while further events arrive.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

 private:
  // The line is added under the mutex that waitFor holds while it tests its condition, so a
  // wake-up cannot fall between the test and the wait.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

class QuaroChatContactManagerTest : public LoopbackServiceTest {
 protected:
  QuaroChatContactManagerTest() : LoopbackServiceTest({"alice", "bob", "carl"}) {}

  // A client of |user| (own work folder) with |events| registered, logged in.
  std::unique_ptr<QuaroChatClient> loggedIn(const std::string& user,
                                            const std::shared_ptr<RecordingContactDelegate>& events = nullptr) {
    // The delegate goes in through the callback and not after the return, because events kept for
    // a user who was away may arrive with the login, and a delegate added later could miss them.
    // Several tests wait for just such events.
    return LoopbackServiceTest::loggedIn(user, [&](QuaroChatClient& client) {
      if (events) contacts(client)->addDelegate(events);
    });
  }

  static std::shared_ptr<IQuaroChatContactManager> contacts(QuaroChatClient& client) {
    auto manager = client.contactManager();
    EXPECT_TRUE(manager.hasValue());
    return manager.value();
  }

  void expectsNoEventAfter(const std::function<void(quaro::QuaroChatContactManager&)>& leave);
};

// Every text the manager hands out, as the core's record or event carries it: a text that is not
// valid UTF-8 reads as the empty text, a valid one unchanged.
TEST(QuaroChatContactConversionTest, TextsThatAreNotValidUtf8ReadEmpty) {
  using Manager = quaro::QuaroChatContactManager;
  using Page = tenvik::XQCursorResultRaw<std::shared_ptr<tenvik::XQContact>>;
  // The one text an event delivers to a delegate.
  const auto delivered = [](const std::function<void(xqsdk::QuaroChatContactManagerListener&)>& event) {
    // Sends one event through a real listener bridge whose delegate runs on its own queue. The
    // empty task given to sync returns only after the delivery queued before it, so the recorder
    // is complete when it is read.
    auto queue = std::make_shared<quaro::QuaroChatDispatchQueue>("contact delegate");
    auto recorder = std::make_shared<RecordingContactDelegate>();
    xqsdk::QuaroChatContactManagerListener bridge;
    bridge.addDelegate(recorder, queue);
    event(bridge);
    queue->sync([] {});
    const auto lines = recorder->all();
    // Anything but exactly one event is returned as a description of the lines. With no event that
    // text lacks the expected name, so the check of the valid text fails instead of two missing
    // events comparing equal.
    return lines.size() == 1 ? lines[0] : "lines: " + ::testing::PrintToString(lines);
  };
  struct Case {
    const char* what;
    // Takes the raw text as the core would carry it and returns what the host gets to see, so
    // records, pages and events all fit one table.
    std::function<std::string(const std::string&)> read;
  };
  const Case cases[] = {
      {"user name", [](const std::string& t) { return Manager::contactOf(tenvik::XQContact(t, "r")).userId; }},
      {"remark", [](const std::string& t) { return Manager::contactOf(tenvik::XQContact("u", t)).remark; }},
      {"page contact",
       [](const std::string& t) {
         // The same text fills both fields, and the bar keeps them apart: a broken text must give
         // "|", just as the empty text does.
         const auto page = Manager::pageOf(Page({std::make_shared<tenvik::XQContact>(t, t)}, "next"));
         return page.list.at(0).userId + "|" + page.list.at(0).remark;
       }},
      {"page cursor", [](const std::string& t) { return Manager::pageOf(Page({}, t)).cursor; }},
      {"added", [&](const std::string& t) { return delivered([&](auto& b) { b.onContactAdded(t); }); }},
      {"removed", [&](const std::string& t) { return delivered([&](auto& b) { b.onContactDeleted(t); }); }},
      {"request from",
       [&](const std::string& t) {
         std::string message = "hi";
         return delivered([&](auto& b) { b.onContactInvited(t, message); });
       }},
      {"request message",
       [&](const std::string& t) {
         std::string message = t;
         return delivered([&](auto& b) { b.onContactInvited("ann", message); });
       }},
      {"approved", [&](const std::string& t) { return delivered([&](auto& b) { b.onContactAgreed(t); }); }},
      {"declined", [&](const std::string& t) { return delivered([&](auto& b) { b.onContactRefused(t); }); }},
  };
  // The literal is split because b is a hex digit: written in one piece, the escape would run on
  // and take the last letter into its number.
  const std::string valid = "b\xC3\xB6" "b";
  // 0xC3 opens a two-byte sequence whose second byte is absent, which makes the whole text
  // invalid, not just its last character.
  const std::string broken = "caf\xC3";
  for (const Case& c : cases) {
    // A valid text arrives as it is; a broken one as if the core had given the empty text.
    const std::string fromValid = c.read(valid);
    // Searched for and not compared, since some rows wrap the text, as in "added " followed by the
    // name.
    EXPECT_NE(fromValid.find(valid), std::string::npos) << c.what << ": " << fromValid;
    // Each row supplies its own expectation by reading the empty text. For "request from" both
    // sides are "request", two spaces and "hi".
    EXPECT_EQ(c.read(broken), c.read("")) << c.what;
  }
}

TEST_F(QuaroChatContactManagerTest, AFriendRequestSentAndAcceptedIsSeenByBoth) {
  {
    // The scope ends alice's client before bob logs in, so the request has to wait at the service,
    // and she is away when he accepts it.
    auto alice = loggedIn("alice");
    using R = QuaroChatResult<std::string>;
    // The name is padded on purpose: the request still has to reach bob, while the completion
    // hands back the text exactly as the caller passed it.
    const R sent = awaitCompletion<R>([&](auto done) { contacts(*alice)->addContact(" bob ", "hi bob", done); });
    ASSERT_TRUE(sent.hasValue()) << sent.error().errorDescription();
    EXPECT_EQ(sent.value(), " bob ");  // the name as given
  }
  {
    auto bobEvents = std::make_shared<RecordingContactDelegate>();
    auto bob = loggedIn("bob", bobEvents);
    ASSERT_TRUE(bobEvents->waitFor("request alice hi bob"));
    using R = QuaroChatResult<std::string>;
    const R approved =
        awaitCompletion<R>([&](auto done) { contacts(*bob)->approveFriendRequestFromUser("alice", done); });
    ASSERT_TRUE(approved.hasValue()) << approved.error().errorDescription();
    // Accepting also raises the added event for bob himself. Waiting for it first makes the
    // contact comparison below independent of when the change arrives.
    ASSERT_TRUE(bobEvents->waitFor("added alice"));
    EXPECT_EQ(contacts(*bob)->getContacts(), std::vector<std::string>{"alice"});
    const auto fromServer = contacts(*bob)->getContactsFromServer();
    ASSERT_TRUE(fromServer.hasValue()) << fromServer.error().errorDescription();
    EXPECT_EQ(fromServer.value(), std::vector<std::string>{"alice"});
  }
  EXPECT_TRUE(service.account().areFriends("alice", "bob"));
  auto aliceEvents = std::make_shared<RecordingContactDelegate>();
  auto alice = loggedIn("alice", aliceEvents);
  // Both events stem from the time alice had no client, so she can only get them through this new
  // login.
  ASSERT_TRUE(aliceEvents->waitFor("approved bob"));
  ASSERT_TRUE(aliceEvents->waitFor("added bob"));
  EXPECT_EQ(contacts(*alice)->getContacts(), std::vector<std::string>{"bob"});

  // A remark round-trips through the server's list with remarks.
  using ContactResult = QuaroChatResult<QuaroChatContact>;
  const ContactResult remarked =
      awaitCompletion<ContactResult>([&](auto done) { contacts(*alice)->setContactRemark("bob", "Bobby", done); });
  ASSERT_TRUE(remarked.hasValue()) << remarked.error().errorDescription();
  // The completion delivers the contact with its new remark, not just the user name that the other
  // completions return.
  EXPECT_EQ(remarked.value(), (QuaroChatContact{"bob", "Bobby"}));
  using AllResult = QuaroChatResult<std::vector<QuaroChatContact>>;
  const AllResult all = awaitCompletion<AllResult>([&](auto done) { contacts(*alice)->getAllContactsFromServer(done); });
  ASSERT_TRUE(all.hasValue()) << all.error().errorDescription();
  EXPECT_EQ(all.value(), (std::vector<QuaroChatContact>{{"bob", "Bobby"}}));
  EXPECT_EQ(contacts(*alice)->getContact("bob"), (QuaroChatContact{"bob", "Bobby"}));

  // Ending the friendship reaches the user at once.
  ASSERT_FALSE(contacts(*alice)->deleteContact("bob", false));
  // The user who ends the friendship gets the removed event too, not only the other side.
  ASSERT_TRUE(aliceEvents->waitFor("removed bob"));
  EXPECT_FALSE(service.account().areFriends("alice", "bob"));
}

// The contact is removed on the server; a conversation the local store then refuses to remove (a
// full disk) is reported, and it is still there with its messages.
TEST_F(QuaroChatContactManagerTest, AConversationTheStoreRefusesToRemoveWithTheContactIsReported) {
  tenvik::test::FailingVfs disk;  // before the logins, so the stores' connections write through it
  auto aliceEvents = std::make_shared<RecordingContactDelegate>();
  auto bobEvents = std::make_shared<RecordingContactDelegate>();
  auto alice = loggedIn("alice", aliceEvents);
  auto bob = loggedIn("bob", bobEvents);
  // The blocking forms return an optional error, so a false result means success.
  ASSERT_FALSE(contacts(*alice)->addContact("bob", "hi"));
  ASSERT_TRUE(bobEvents->waitFor("request alice hi"));
  ASSERT_FALSE(contacts(*bob)->acceptInvitationForUsername("alice"));
  ASSERT_TRUE(aliceEvents->waitFor("added bob"));
  auto conversation = alice->chatManager().value()->getConversation("bob", QuaroChatConversationType::Chat, true);
  ASSERT_NE(conversation, nullptr);
  // Gives the conversation one message, so that the count at the end can show that nothing was
  // lost.
  ASSERT_EQ(conversation->insertMessage(QuaroChatMessage::initWithConversationID(
                "bob", "alice", "bob", QuaroChatTextMessageBody::initWithText("note"), {})),
            std::nullopt);

  // The disk fails only around the delete. Switched on earlier, it would already spoil the insert;
  // left on, it would disturb the count and the closing of the stores.
  disk.failAfter(0);
  const auto refused = contacts(*alice)->deleteContact("bob", true);
  disk.heal();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), QuaroChatErrorCode::DatabaseError);
  // The error text has to tell how far the operation got: the friendship is already over on the
  // server, so a caller must not read the error as "nothing happened".
  EXPECT_NE(refused->errorDescription().find("the contact was removed on the server"), std::string::npos)
      << refused->errorDescription();
  EXPECT_FALSE(service.account().areFriends("alice", "bob"));
  EXPECT_EQ(conversation->messagesCount(), 1);
  alice.reset();  // the stores close before the disk goes
  bob.reset();
}

// A second manager over alice's core that |leave| takes off the core while the core lives on, its
// delegate still registered, hears no later event.
void QuaroChatContactManagerTest::expectsNoEventAfter(
    const std::function<void(quaro::QuaroChatContactManager&)>& leave) {
  auto aliceEvents = std::make_shared<RecordingContactDelegate>();
  auto alice = loggedIn("alice", aliceEvents);
  auto closedEvents = std::make_shared<RecordingContactDelegate>();
  // Built directly on alice's core, beside the manager her client owns, so it can leave the core
  // while that client stays logged in and keeps receiving events.
  auto closed = std::make_shared<quaro::QuaroChatContactManager>(QuaroChatClientPeer::coreReach(*alice),
                                                                  [] { return std::string("alice"); });
  // With an empty executor this delegate is called on the main queue, like alice's own. The
  // reasoning about event order at the end of this method depends on that.
  closed->addDelegate(closedEvents, QuaroChatExecutor());
  leave(*closed);
  // Two senders are needed. After bob's event alone, the closed manager's delegate might still be
  // due on the queue when its lines are read; hearing carl's event as well proves that bob's has
  // been through.
  for (const std::string sender : {"bob", "carl"}) {
    auto client = loggedIn(sender);
    using R = QuaroChatResult<std::string>;
    const R sent = awaitCompletion<R>([&](auto done) { contacts(*client)->addContact("alice", "from " + sender, done); });
    ASSERT_TRUE(sent.hasValue()) << sent.error().errorDescription();
    ASSERT_TRUE(aliceEvents->waitFor("request " + sender + " from " + sender));
  }
  // The core calls its listeners one event after the other, and both managers' delegates share
  // the main queue: once the second event was heard, the first has passed every listener still
  // registered.
  EXPECT_TRUE(closedEvents->all().empty());
}

TEST_F(QuaroChatContactManagerTest, AClosedManagerLeavesTheCoreAndHearsNoLaterEvent) {
  expectsNoEventAfter([](quaro::QuaroChatContactManager& manager) { manager.close(); });
}

TEST_F(QuaroChatContactManagerTest, RemovingTheContactListenerLeavesTheCoreAndHearsNoLaterEvent) {
  expectsNoEventAfter([](quaro::QuaroChatContactManager& manager) { manager.removeContactListener(); });
}

// Each side acts while the other has no client: carl finds the request at his login, and alice
// learns of the refusal at her next one.
TEST_F(QuaroChatContactManagerTest, ADeclinedRequestReachesTheSender) {
  {
    auto alice = loggedIn("alice");
    ASSERT_FALSE(contacts(*alice)->addContact("carl", "hello"));
  }
  {
    auto carlEvents = std::make_shared<RecordingContactDelegate>();
    auto carl = loggedIn("carl", carlEvents);
    ASSERT_TRUE(carlEvents->waitFor("request alice hello"));
    ASSERT_FALSE(contacts(*carl)->declineInvitationForUsername("alice"));
  }
  auto aliceEvents = std::make_shared<RecordingContactDelegate>();
  auto alice = loggedIn("alice", aliceEvents);
  ASSERT_TRUE(aliceEvents->waitFor("declined carl"));
  EXPECT_FALSE(service.account().areFriends("alice", "carl"));
}

TEST_F(QuaroChatContactManagerTest, TheBlockListRoundTripsInBothForms) {
  auto alice = loggedIn("alice");
  auto manager = contacts(*alice);
  // Blocks carl before bob, one through the blocking form and one through the completion form, so
  // the lists below must hold the effect of both.
  ASSERT_FALSE(manager->addUserToBlackList("carl"));
  using R = QuaroChatResult<std::string>;
  const R blocked = awaitCompletion<R>([&](auto done) { manager->addUserToBlackList("bob", done); });
  ASSERT_TRUE(blocked.hasValue()) << blocked.error().errorDescription();
  EXPECT_EQ(service.account().blocked("alice"), (std::set<std::string>{"bob", "carl"}));

  const auto fromServer = manager->getBlackListFromServer();
  ASSERT_TRUE(fromServer.hasValue()) << fromServer.error().errorDescription();
  EXPECT_EQ(fromServer.value(), (std::vector<std::string>{"bob", "carl"}));
  auto local = manager->getBlackList().value_or(std::vector<std::string>{});
  // The order of the local list is not part of what is checked, so it is sorted before the
  // comparison.
  std::sort(local.begin(), local.end());
  EXPECT_EQ(local, (std::vector<std::string>{"bob", "carl"}));

  const R unblocked = awaitCompletion<R>([&](auto done) { manager->removeUserFromBlackList("bob", done); });
  ASSERT_TRUE(unblocked.hasValue());
  // Read before the list is fetched from the server again, so the unblocking itself must have
  // updated the local list.
  EXPECT_EQ(manager->getBlackList(), std::vector<std::string>{"carl"});
  using Names = QuaroChatResult<std::vector<std::string>>;
  const Names again = awaitCompletion<Names>([&](auto done) { manager->getBlackListFromServer(done); });
  ASSERT_TRUE(again.hasValue());
  EXPECT_EQ(again.value(), std::vector<std::string>{"carl"});
}

TEST_F(QuaroChatContactManagerTest, BlockingFormsRefuseALoggedOutUserAndABlankName) {
  auto alice = loggedIn("alice");
  auto manager = contacts(*alice);
  // Tried while still logged in, so that the refusal can only come from the name. A name of
  // nothing but white space counts as blank.
  const auto blank = manager->addContact("  \n", "x");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->code(), QuaroChatErrorCode::InvalidUserName);
  EXPECT_EQ(blank->errorDescription(), "User name is illegal.");

  ASSERT_FALSE(alice->logout(false));
  // The manager was obtained before the logout and must now refuse each of these calls. The names
  // are valid, so it is the missing login that gets reported and not the name.
  for (const auto& error : {manager->addContact("bob", ""), manager->deleteContact("bob"),
                            manager->addUserToBlackList("bob"), manager->removeUserFromBlackList("bob"),
                            manager->acceptInvitationForUsername("bob"), manager->declineInvitationForUsername("bob")}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QuaroChatErrorCode::UserNotLogin);
  }
  // Without a login the local getters answer with no value, which a host can tell apart from an
  // empty list.
  EXPECT_FALSE(manager->getContacts());
  EXPECT_FALSE(manager->getBlackList());
  EXPECT_FALSE(manager->getAllContacts());
  const auto list = manager->getContactsFromServer();
  ASSERT_FALSE(list.hasValue());
  EXPECT_EQ(list.error().code(), QuaroChatErrorCode::UserNotLogin);
  using ContactResult = QuaroChatResult<QuaroChatContact>;
  // A completion form has no return value to refuse with, so the same error must arrive through
  // the completion.
  const ContactResult remark = awaitCompletion<ContactResult>([&](auto done) { manager->setContactRemark("bob", "b", done); });
  ASSERT_FALSE(remark.hasValue());
  EXPECT_EQ(remark.error().code(), QuaroChatErrorCode::UserNotLogin);
}

TEST_F(QuaroChatContactManagerTest, EveryCompletionRunsOnceAlsoWhenTheLibraryShutsDownFirst) {
  // The completions capture these locals by reference and may run on other threads. That is why
  // the counters are atomic and why the test waits for the last completion before it ends.
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::promise<void> allDone;
  constexpr int kCalls = 20;
  {
    auto alice = loggedIn("alice");
    auto manager = contacts(*alice);
    for (int i = 0; i < kCalls; ++i) {
      manager->addUserToBlackList("user" + std::to_string(i), [&](QuaroChatResult<std::string> result) {
        // A call overtaken by the shutdown may end in an error, so a failure here does not fail
        // the test; what matters is how often the completions run.
        if (!result.hasValue()) ++failures;
        // Only the call that brings the count to 20 fulfils the promise. A surplus call would not
        // set it a second time, which would throw, but would raise the count compared at the end.
        if (++calls == kCalls) allDone.set_value();
      });
    }
    alice.reset();  // shuts down with calls queued or running; the host's reference still holds the manager
    // The manager outlives its client here, so a new call must be turned down with an error
    // instead of reaching for a core that is gone.
    const auto late = manager->addUserToBlackList("late");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->errorDescription(), "The SDK has shut down.");
  }
  ASSERT_EQ(allDone.get_future().wait_for(15s), std::future_status::ready);
  EXPECT_EQ(calls.load(), kCalls);
}

TEST(QuaroChatContactManagerLifeTest, OtherPlatformIdsWhoseManagerIsGoneAreAnErrorNotAnEmptyList) {
  DrainedMainQueue mainQueue;
  HeldQueue held;
  // The first function stands for access to the core and reports false without calling back, as
  // when there is no core; the second supplies an empty user name.
  auto manager = std::make_shared<quaro::QuaroChatContactManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  quaro::test::QuaroChatContactManagerPeer::setWorkQueue(*manager, held.queue());
  std::optional<QuaroChatResult<std::vector<std::string>>> ids;
  // Only queues the work, since the held queue runs nothing until runAll.
  manager->getSelfIdsOnOtherPlatform(
      [&](QuaroChatResult<std::vector<std::string>> result) { ids.emplace(std::move(result)); });
  // Drops the last reference between queuing and running. The queued work must not keep the
  // manager alive itself, or the case checked here could not arise.
  manager.reset();
  held.runAll();
  // The completion is delivered through the main queue, so it has to be drained after the held
  // work has run and before the result is looked at.
  mainQueue.drain();
  ASSERT_TRUE(ids.has_value());
  // An empty list would read as "signed in on no other device".
  ASSERT_FALSE(ids->hasValue());
  EXPECT_EQ(ids->error().code(), QuaroChatErrorCode::GeneralError);
  EXPECT_EQ(ids->error().errorDescription(), "The contact manager is gone.");
}

// ---- Operations end to end --------------------------------------------------------------------------
// One row per public operation, alice, bob and carl logged in at once: the row's preparation and
// call run, and the call's result, what the service then holds and the event one of the users
// gets are checked.

struct ContactScene {
  // Plain pointers: the test body owns the clients and must keep them alive for as long as the
  // scene is used.
  std::map<std::string, QuaroChatClient*> users;
  std::map<std::string, std::shared_ptr<RecordingContactDelegate>> events;
  // Looks the user up with at(), so a misspelt name in a row throws instead of adding a null
  // client to the map.
  std::shared_ptr<IQuaroChatContactManager> of(const std::string& user) { return users.at(user)->contactManager().value(); }
};

// The fields stand in the order they are used: prepare, call, compare the result, read the
// service's state, and wait for the event if a user is named.
struct ContactOperation {
  const char* name;
  std::function<void(ContactScene&)> prepare;      // may be null
  std::function<std::string(ContactScene&)> call;  // the result as text
  std::string result;
  std::function<std::string(tenvik::test::LoopbackAccountService&)> held;
  std::string expectHeld;
  std::string eventUser;  // "" for none
  std::string event;
};

// Turns the friendship into a text such as "alice+bob friends", so it can be compared like any
// other row's state.
std::string contactTestFriends(tenvik::test::LoopbackAccountService& account) {
  return std::string("alice+bob ") + (account.areFriends("alice", "bob") ? "friends" : "strangers");
}

// alice asks bob to be friends; bob sees the request.
void contactTestRequest(ContactScene& s) {
  // A fatal assertion only leaves the function it stands in and needs one that returns void. The
  // test therefore checks for a fatal failure after the preparation, and the calls that return
  // text report "error" instead.
  ASSERT_FALSE(s.of("alice")->addContact("bob", "hi"));
  ASSERT_TRUE(s.events.at("bob")->waitFor("request alice hi"));
}

const std::vector<ContactOperation>& contactOperations() {
  // Built on first use, so the table is ready when the suite is instantiated during static
  // initialisation, whatever the order of the other globals.
  static const std::vector<ContactOperation> operations = {
      {"declineFriendRequestFromUser", contactTestRequest,
       [](ContactScene& s) {
         using R = QuaroChatResult<std::string>;
         const R declined = awaitCompletion<R>([&](auto done) { s.of("bob")->declineFriendRequestFromUser("alice", done); });
         return declined.hasValue() ? declined.value() : "error";
       },
       "alice", contactTestFriends, "alice+bob strangers", "alice", "declined bob"},
      {"getContactsFromServerWithCursor",
       [](ContactScene& s) {
         contactTestRequest(s);
         ASSERT_FALSE(s.of("bob")->acceptInvitationForUsername("alice"));
         // The acceptance is made by bob's client, so alice's must have heard of it before her
         // remark on him is set.
         ASSERT_TRUE(s.events.at("alice")->waitFor("added bob"));
         using R = QuaroChatResult<QuaroChatContact>;
         ASSERT_TRUE(awaitCompletion<R>([&](auto done) { s.of("alice")->setContactRemark("bob", "Bobby", done); }).hasValue());
       },
       [](ContactScene& s) {
         using R = QuaroChatResult<QuaroChatCursorResult<QuaroChatContact>>;
         // The empty cursor asks for the first page. One contact is fewer than the limit of 10, so
         // the cursor that comes back is empty as well and the text ends in "next []".
         const R page = awaitCompletion<R>([&](auto done) { s.of("alice")->getContactsFromServerWithCursor("", 10, done); });
         return resultText(page, [](const QuaroChatCursorResult<QuaroChatContact>& value) {
           std::string text;
           for (const auto& contact : value.list) text += contact.userId + " (" + contact.remark + ") ";
           return text + "next [" + value.cursor + "]";
         });
       },
       "bob (Bobby) next []", contactTestFriends, "alice+bob friends", "", ""},
      {"getBlackListFromDB", [](ContactScene& s) { ASSERT_FALSE(s.of("alice")->addUserToBlackList("carl")); },
       [](ContactScene& s) {
         const auto stored = s.of("alice")->getBlackListFromDB();
         // Keeps a list that could not be read ("none") apart from one that was read.
         return stored ? joinedNames(*stored) : std::string("none");
       },
       "carl",
       [](tenvik::test::LoopbackAccountService& account) { return joinedNames(account.blocked("alice")); },
       "carl", "", ""},
      {"deleteContactWithCompletion",
       [](ContactScene& s) {
         contactTestRequest(s);
         ASSERT_FALSE(s.of("bob")->acceptInvitationForUsername("alice"));
         ASSERT_TRUE(s.events.at("alice")->waitFor("added bob"));
       },
       [](ContactScene& s) {
         using R = QuaroChatResult<std::string>;
         // The completion form takes no choice about the conversation and hands back the name of
         // the deleted contact.
         const R deleted = awaitCompletion<R>([&](auto done) { s.of("alice")->deleteContact("bob", done); });
         return deleted.hasValue() ? deleted.value() : "error";
       },
       "bob", contactTestFriends, "alice+bob strangers", "", ""},
      {"addUserToBlackListRelationshipBoth", nullptr,
       [](ContactScene& s) {
         // Calls the overload with the second argument set; the row checks that carl ends up on
         // alice's own list.
         const auto error = s.of("alice")->addUserToBlackList("carl", true);
         return error ? error->errorDescription() : std::string("blocked");
       },
       "blocked",
       [](tenvik::test::LoopbackAccountService& account) { return joinedNames(account.blocked("alice")); },
       "carl", "", ""},
  };
  return operations;
}

class QuaroChatContactOperationTest : public QuaroChatContactManagerTest,
                                      public ::testing::WithParamInterface<ContactOperation> {};

TEST_P(QuaroChatContactOperationTest, DrivesTheOperationEndToEnd) {
  const ContactOperation& operation = GetParam();
  ContactScene scene;
  // Declared after the scene, so the clients are destroyed first, while the delegates and pointers
  // the scene holds still exist.
  std::vector<std::unique_ptr<QuaroChatClient>> clients;
  for (const std::string user : {"alice", "bob", "carl"}) {
    scene.events[user] = std::make_shared<RecordingContactDelegate>();
    clients.push_back(loggedIn(user, scene.events[user]));
    // The pointer stays valid when the vector grows, because only the unique_ptr moves and not the
    // client it owns.
    scene.users[user] = clients.back().get();
  }
  if (operation.prepare) operation.prepare(scene);
  // A failed assertion in the preparation ended only that function; without this line the call
  // would run on a scene that was never set up.
  if (HasFatalFailure()) return;
  EXPECT_EQ(operation.call(scene), operation.result);
  // Reads the service's own state, so a call that merely reports success without changing anything
  // there is caught.
  EXPECT_EQ(operation.held(service.account()), operation.expectHeld);
  // A row without a user just skips the wait; it does not claim that no event came.
  if (!operation.eventUser.empty()) {
    EXPECT_TRUE(scene.events.at(operation.eventUser)->waitFor(operation.event))
        << ::testing::PrintToString(scene.events.at(operation.eventUser)->all());
  }
}

// Each row runs as a test of its own on a new fixture object, so a row has to bring about in its
// preparation whatever state its call needs.
INSTANTIATE_TEST_SUITE_P(Operations, QuaroChatContactOperationTest, ::testing::ValuesIn(contactOperations()),
                         RowName{});

}  // namespace
}  // namespace quarochat::test
