// The public chat thread manager against the loopback chat service, two members of one group: a
// thread started on a message, seen, joined, renamed, replied in and destroyed; the checks of the
// blocking forms; the bridge listener's choice of delegate calls; and a completion whose manager
// went away.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "api/thread/QuaroChatThreadCore.h"
#include "api/thread/QuaroChatThreadManager.h"
#include "src/message/XQThreadEvent.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"

namespace quaro::test {

// Swaps the manager's work queue for one the test controls. The manager life tests use it to hold
// queued work back until they have dropped their reference to the manager.
class QuaroChatThreadManagerPeer {
 public:
  // Call it before the manager's first queued call: work put on the earlier queue does not move to
  // the new one.
  static void setWorkQueue(QuaroChatThreadManager& manager, std::shared_ptr<QuaroChatDispatchQueue> queue) {
    manager.mWorkQueue = std::move(queue);
  }
};

}  // namespace quaro::test

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Every thread notice as a text line, awaitable.
class RecordingThreadDelegate : public QuaroChatThreadManagerDelegate {
 public:
  void onChatThreadCreate(const std::shared_ptr<QuaroChatThreadEvent>& event) override { add("create", event); }
  void onChatThreadUpdate(const std::shared_ptr<QuaroChatThreadEvent>& event) override { add("update", event); }
  void onChatThreadDestroy(const std::shared_ptr<QuaroChatThreadEvent>& event) override { add("destroy", event); }
  void onUserKickOutOfChatThread(const std::shared_ptr<QuaroChatThreadEvent>& event) override { add("kicked", event); }

  // Waits up to 15 seconds for a line equal to |line| as a whole and gives false when the time
  // runs out. Lines stay in the list, so a notice that came before the call counts too, and one
  // arrival satisfies every later wait for the same text.
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return std::count(lines.begin(), lines.end(), line) > 0; });
  }
  // Returns a copy made under the lock, so a caller can print it while further notices are still
  // being added.
  Names all() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

 private:
  // Builds lines such as "update 2 <id> plans for friday by alice": the call, the event's type as
  // a number, the thread id, the name and the sender. An id or name that is absent reads "?".
  // Changing this format breaks the lines the tests wait for.
  void add(const std::string& what, const std::shared_ptr<QuaroChatThreadEvent>& event) {
    auto thread = event->chatThread();
    const std::string line = what + " " + std::to_string(static_cast<int>(event->type())) + " " +
                             thread->threadId().value_or("?") + " " + thread->threadName().value_or("?") + " by " +
                             event->from();
    // The text is complete before the lock is taken, so the mutex guards just the list that
    // waitFor() and all() read from the test's thread.
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  Names lines;
};

// The messages that arrive, as "conversation thread? from: text" lines, awaitable.
class RecordingThreadMessages : public QuaroChatManagerDelegate {
 public:
  // A batch becomes one line per message under a single lock, and waiters are woken once at its
  // end. bob's reply in thread T reads "T thread bob: count me in"; without the thread flag the
  // word "thread" is missing, so a wait for it also checks the flag. A body that is not text reads
  // "?".
  void messagesDidReceive(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& message : messages) {
      auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
      lines.push_back(message->conversationId() + (message->isChatThreadMessage() ? " thread " : " ") +
                      message->from() + ": " + (text ? text->text() : std::string("?")));
    }
    changed.notify_all();
  }
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return std::count(lines.begin(), lines.end(), line) > 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  Names lines;
};

std::shared_ptr<IQuaroChatThreadManager> threadsOf(QuaroChatClient& client) {
  auto manager = client.threadManager();
  EXPECT_TRUE(manager.hasValue());
  return manager.value();
}

// Both accounts belong to group g1, which is the parent of the threads these tests create. Threads
// are started on the message id "msg-1", which no test here sends first.
class QuaroChatThreadManagerTest : public LoopbackServiceTest {
 protected:
  QuaroChatThreadManagerTest() : LoopbackServiceTest({"alice", "bob"}) {}

  void SetUp() override {
    // The group is filled before the base set-up runs, so its membership is in place before any
    // client of a test logs in.
    service.threads().setGroupMembers("g1", {"alice", "bob"});
    LoopbackServiceTest::SetUp();
  }

  std::unique_ptr<QuaroChatClient> loggedIn(const std::string& user,
                                            const std::shared_ptr<RecordingThreadDelegate>& events = nullptr) {
    // The qualified name is needed: this overload hides the base one, which takes a callback to
    // prepare the client. Passing no |events| leaves the client without a thread delegate.
    return LoopbackServiceTest::loggedIn(user, [&](QuaroChatClient& client) {
      if (events) threadsOf(client)->addDelegate(events);
    });
  }

  // Sends |text| from |client| into the thread |threadId| and waits for the server's acceptance.
  static void replyInThread(QuaroChatClient& client, const std::string& threadId, const std::string& text) {
    // The thread id goes in both id places, around the sender's name, so the receiver files the
    // message under a conversation whose id is the thread's.
    auto reply = QuaroChatMessage::initWithConversationID(threadId, client.currentUsername(), threadId,
                                                          QuaroChatTextMessageBody::initWithText(text),
                                                          QuaroChatDictionary{});
    reply->setChatType(QuaroChatType::GroupChat);
    // Without this flag the message would be an ordinary group message for a group with the
    // thread's id, and the receiver's line would lack "thread".
    reply->setIsChatThreadMessage(true);
    using M = QuaroChatResult<std::shared_ptr<QuaroChatMessage>>;
    const M sent = awaitCompletion<M>([&](auto done) { client.chatManager().value()->sendMessage(reply, nullptr, done); });
    // A fatal assertion leaves just this helper, not the test that called it. A test that cannot
    // go on after a failed send checks HasFatalFailure() itself.
    ASSERT_TRUE(sent.hasValue()) << sent.error().errorDescription();
  }

};

// Walks one thread through its whole life. The steps depend on their order: the id from the
// creation is used by each later call, bob joins before he replies, and the rename comes before
// the destruction, whose notice carries the new name.
TEST_F(QuaroChatThreadManagerTest, AThreadStartedOnAMessageIsSeenJoinedRenamedAndDestroyed) {
  auto aliceEvents = std::make_shared<RecordingThreadDelegate>();
  auto bobEvents = std::make_shared<RecordingThreadDelegate>();
  auto alice = loggedIn("alice", aliceEvents);
  auto bob = loggedIn("bob", bobEvents);

  using R = QuaroChatResult<IQuaroChatThreadManager::Thread>;
  const R created =
      awaitCompletion<R>([&](auto done) { threadsOf(*alice)->createChatThread("plans", "msg-1", "g1", done); });
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const std::string threadId = created.value()->threadId().value_or("");
  ASSERT_FALSE(threadId.empty());
  EXPECT_EQ(created.value()->owner(), "alice");
  EXPECT_EQ(created.value()->messageId(), "msg-1");
  EXPECT_EQ(created.value()->parentId(), "g1");
  // bob has not joined yet, so being in g1 is enough to get this notice. Type 1 is the creation.
  ASSERT_TRUE(bobEvents->waitFor("create 1 " + threadId + " plans by alice"));

  const auto joined = threadsOf(*bob)->joinChatThread(threadId);
  ASSERT_TRUE(joined.hasValue()) << joined.error().errorDescription();
  EXPECT_EQ(joined.value()->membersCount(), 2);
  // Asks the service for its own member set, so a join that merely looked successful to the client
  // would be caught.
  EXPECT_EQ(service.threads().members(threadId), (std::set<std::string>{"alice", "bob"}));

  const auto mine = threadsOf(*bob)->getJoinedChatThreadsFromServerWithCursor("", 20);
  ASSERT_TRUE(mine.hasValue()) << mine.error().errorDescription();
  ASSERT_EQ(mine.value().list.size(), 1u);
  EXPECT_EQ(mine.value().list[0]->threadName(), "plans");
  const auto ofGroup = threadsOf(*bob)->getChatThreadsFromServerWithParentId("g1", "", 20, false);
  ASSERT_TRUE(ofGroup.hasValue());
  EXPECT_EQ(ofGroup.value().list.size(), 1u);
  const auto members = threadsOf(*alice)->getChatThreadMemberListFromServerWithId(threadId, "", 20);
  ASSERT_TRUE(members.hasValue()) << members.error().errorDescription();
  // alice has made no call since bob joined, so her list shows that his membership is read from
  // the server.
  EXPECT_EQ(members.value().list, (Names{"alice", "bob"}));

  // bob replies in the thread: alice gets the reply and the thread's new last message.
  auto aliceMessages = std::make_shared<RecordingThreadMessages>();
  // The delegate is added before bob sends, otherwise the reply could arrive with nobody recording
  // it.
  alice->chatManager().value()->addDelegate(aliceMessages);
  replyInThread(*bob, threadId, "count me in");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(aliceMessages->waitFor(threadId + " thread bob: count me in"));
  // A reply reaches the thread delegate as an update as well, but with type 4 where a rename has
  // type 2. It names bob, who wrote, and still has the old thread name.
  ASSERT_TRUE(aliceEvents->waitFor("update 4 " + threadId + " plans by bob"));

  using E = std::optional<QuaroChatError>;
  const E renamed =
      awaitCompletion<E>([&](auto done) { threadsOf(*alice)->updateChatThreadName("plans for friday", threadId, done); });
  // For calls that give no value the completion carries an optional error, so an empty one means
  // success.
  EXPECT_FALSE(renamed) << renamed->errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("update 2 " + threadId + " plans for friday by alice"));
  // Only the owner may rename: the core's error comes back.
  const E refused = awaitCompletion<E>([&](auto done) { threadsOf(*bob)->updateChatThreadName("mine", threadId, done); });
  ASSERT_TRUE(refused);

  // Read after bob's refused rename: the name is still alice's, so the refusal changed nothing on
  // the service.
  const auto detail = threadsOf(*bob)->getChatThreadDetail(threadId);
  ASSERT_TRUE(detail.hasValue()) << detail.error().errorDescription();
  EXPECT_EQ(detail.value()->threadName(), "plans for friday");

  const E destroyed = awaitCompletion<E>([&](auto done) { threadsOf(*alice)->destroyChatThread(threadId, done); });
  EXPECT_FALSE(destroyed) << destroyed->errorDescription();
  ASSERT_TRUE(bobEvents->waitFor("destroy 3 " + threadId + " plans for friday by alice"));
}

// Runs the argument checks first while logged in, then again after logout, where both checks could
// fail and the error shows which one comes first.
TEST_F(QuaroChatThreadManagerTest, BlockingFormsCheckTheirArgumentsThenTheLogin) {
  auto alice = loggedIn("alice");
  auto manager = threadsOf(*alice);
  const auto noMember = manager->getChatThreadMemberListFromServerWithId("", "", 10);
  ASSERT_FALSE(noMember.hasValue());
  EXPECT_EQ(noMember.error().errorDescription(), "Chat thread id is invalid");
  const auto noIds = manager->getMesssageWithChatThreads({});
  ASSERT_FALSE(noIds.hasValue());
  EXPECT_EQ(noIds.error().errorDescription(), "threadIds is invalid");

  // logout() gives an optional error, so false here means that it succeeded.
  ASSERT_FALSE(alice->logout(false));
  // Empty arguments are named before the login.
  const auto empty = manager->createChatThread("", "m", "g1");
  // Both the empty name and the missing login are wrong at this point. InvalidParam rather than
  // UserNotLogin proves the order of the checks.
  ASSERT_FALSE(empty.hasValue());
  EXPECT_EQ(empty.error().code(), QuaroChatErrorCode::InvalidParam);
  EXPECT_EQ(empty.error().errorDescription(), "empty params");
  // The same call with every argument filled gets past the first check and stops at the login.
  const auto loggedOut = manager->createChatThread("t", "m", "g1");
  ASSERT_FALSE(loggedOut.hasValue());
  EXPECT_EQ(loggedOut.error().code(), QuaroChatErrorCode::UserNotLogin);
  const auto page = manager->getJoinedChatThreadsFromServerWithCursor("", 10);
  ASSERT_FALSE(page.hasValue());
  EXPECT_EQ(page.error().errorDescription(), "User not login");
}

// The last messages are keyed by the server's thread ids: an id that is not UTF-8 is left out (read
// as "", every such id would share one entry).
TEST_F(QuaroChatThreadManagerTest, ALastMessageKeyThatIsNotUtf8IsLeftOut) {
  auto alice = loggedIn("alice");
  const auto created = threadsOf(*alice)->createChatThread("plans", "msg-1", "g1");
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const std::string threadId = created.value()->threadId().value_or("");
  ASSERT_FALSE(threadId.empty());
  replyInThread(*alice, threadId, "first");
  // The control read: with the id untouched the reply is found under it, so the empty result
  // further down can come from the changed id alone.
  const auto named = threadsOf(*alice)->getMesssageWithChatThreads({threadId});
  ASSERT_TRUE(named.hasValue()) << named.error().errorDescription();
  ASSERT_EQ(named.value().count(threadId), 1u);

  // The service names the thread with a lone surrogate escape, which decodes to bytes that are not UTF-8.
  service.rest().setResponder([this, threadId](const tenvik::test::TestHttpRequest& request) {
    auto answer = service.dispatch(request);
    const std::string plain = R"("thread_id": ")" + threadId + "\"";
    if (const size_t at = answer.body.find(plain); at != std::string::npos && request.method == "POST") {
      answer.body.replace(at, plain.size(), R"("thread_id": ")" + threadId + R"(\udcff")");
    }
    return answer;
  });
  const auto last = threadsOf(*alice)->getMesssageWithChatThreads({threadId});
  // The bad key costs its own entry, not the call: the result is a success with an empty map.
  ASSERT_TRUE(last.hasValue()) << last.error().errorDescription();
  EXPECT_TRUE(last.value().empty());
}

TEST_F(QuaroChatThreadManagerTest, AJoinTheServiceDoesNotConfirmGivesNoThreadAndNoError) {
  auto alice = loggedIn("alice");
  auto bob = loggedIn("bob");
  const auto created = threadsOf(*alice)->createChatThread("plans", "msg-1", "g1");
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  const std::string threadId = created.value()->threadId().value_or("");

  // The service answers the join with a status other than "ok": the core gives no record and
  // reports no error, and so does the manager.
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    // Answered before dispatch() is reached, so the service never handles the join and its member
    // set stays as it was. Requests other than the join are served normally.
    if (request.uri.find("/join") != std::string::npos) {
      return tenvik::test::reply(200, R"({"data": {"status": "refused", "detail": {}}})");
    }
    return service.dispatch(request);
  });
  const auto joined = threadsOf(*bob)->joinChatThread(threadId);
  // Success with a null thread is a possible outcome of a join, so callers have to test the
  // pointer as well as hasValue().
  ASSERT_TRUE(joined.hasValue()) << joined.error().errorDescription();
  EXPECT_EQ(joined.value(), nullptr);
  using R = QuaroChatResult<IQuaroChatThreadManager::Thread>;
  // The form with a completion must report the same as the blocking one: a value that is null, and
  // no error.
  const R completed = awaitCompletion<R>([&](auto done) { threadsOf(*bob)->joinChatThread(threadId, done); });
  ASSERT_TRUE(completed.hasValue()) << completed.error().errorDescription();
  EXPECT_EQ(completed.value(), nullptr);
  // alice alone is left, which shows that neither of the two joins was recorded.
  EXPECT_EQ(service.threads().members(threadId), (std::set<std::string>{"alice"}));
}

// Every delegate call as a line.
class ThreadListenerRecorder : public QuaroChatThreadManagerDelegate {
 public:
  void onChatThreadCreate(const std::shared_ptr<QuaroChatThreadEvent>&) override { lines.push_back("create"); }
  void onChatThreadUpdate(const std::shared_ptr<QuaroChatThreadEvent>& e) override {
    // The type is added for updates because two operations end in this call: "update" gives
    // "update 2" and "update_msg" gives "update 4".
    lines.push_back("update " + std::to_string(static_cast<int>(e->type())));
  }
  void onChatThreadDestroy(const std::shared_ptr<QuaroChatThreadEvent>&) override { lines.push_back("destroy"); }
  void onUserKickOutOfChatThread(const std::shared_ptr<QuaroChatThreadEvent>&) override { lines.push_back("kicked"); }
  Names lines;
};

// Hosts and the library delete delegates, listeners and managers through their interfaces.
static_assert(std::has_virtual_destructor_v<QuaroChatThreadManagerDelegate>);
static_assert(std::has_virtual_destructor_v<tenvik::XQThreadManagerListener>);
static_assert(std::has_virtual_destructor_v<IQuaroChatThreadManager>);

// One notice and the delegate calls it must cause. An empty |lines| means that the notice has to
// be dropped silently.
struct ThreadNoticeCase {
  const char* name;
  const char* operation;
  const char* threadId;
  const char* threadName;
  int leaveReason;  // 0: a change notice; otherwise a leave with this reason
  Names lines;
};

class QuaroChatThreadListenerTest : public ::testing::TestWithParam<ThreadNoticeCase> {};

TEST_P(QuaroChatThreadListenerTest, SendsTheCallOfTheNotice) {
  const ThreadNoticeCase& c = GetParam();
  // The listener is driven directly, with neither a client nor a service, so the record's fields
  // alone decide the call.
  xqsdk::QuaroChatThreadManagerListener listener;
  auto recorder = std::make_shared<ThreadListenerRecorder>();
  // The queue runs each task at once on the calling thread. The recorder therefore needs no lock,
  // and its lines are complete when the listener's method returns.
  listener.addListenerDelegate(recorder, std::make_shared<quaro::QuaroChatDispatchQueue>(
                                             "inline", [](std::function<void()> task) { task(); }));
  auto record = std::make_shared<tenvik::XQThreadEvent>();
  record->setThreadId(c.threadId);
  record->setThreadName(c.threadName);
  record->setThreadOperation(c.operation);
  if (c.leaveReason == 0) {
    listener.onThreadNotifyChange(record);
  } else {
    // Reason 1 must give the kicked call and reason 2 none. These rows leave the operation empty,
    // as a leave is told by its reason.
    listener.onLeaveThread(record, static_cast<tenvik::XQThreadLeaveReason>(c.leaveReason));
  }
  EXPECT_EQ(recorder->lines, c.lines);
}

// Three pairs mark the edges. "create" is known while "Create" is not, as case counts. The byte
// \xff is not valid UTF-8, so that name drops the whole notice, whereas an empty name is readable
// and the notice goes through. Leave reason 1 is reported and reason 2 is not.
INSTANTIATE_TEST_SUITE_P(
    Notices, QuaroChatThreadListenerTest,
    ::testing::Values(ThreadNoticeCase{"Create", "create", "t1", "n", 0, {"create"}},
                      ThreadNoticeCase{"Update", "update", "t1", "n", 0, {"update 2"}},
                      ThreadNoticeCase{"NewLastMessageIsAnUpdate", "update_msg", "t1", "n", 0, {"update 4"}},
                      ThreadNoticeCase{"Delete", "delete", "t1", "n", 0, {"destroy"}},
                      ThreadNoticeCase{"OperationsMatchExactly", "Create", "t1", "n", 0, {}},
                      ThreadNoticeCase{"UnreadableNameIsDropped", "create", "t1", "\xff", 0, {}},
                      ThreadNoticeCase{"EmptyNameStillCounts", "create", "t1", "", 0, {"create"}},
                      ThreadNoticeCase{"Removal", "", "t1", "", 1, {"kicked"}},
                      ThreadNoticeCase{"OtherLeaveReasonsAreSilent", "", "t1", "", 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A queued page request does not keep its manager alive. The completion must still be called, with
// an error, or a caller waiting for it would wait for ever.
TEST(QuaroChatThreadManagerLifeTest, APageCompletionWhoseManagerIsGoneGetsAnError) {
  HeldQueue held;
  // The first function stands for access to the chat library: it returns false without running the
  // work it is given, as when the library has shut down.
  auto manager = std::make_shared<quaro::QuaroChatThreadManager>(
      [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
  quaro::test::QuaroChatThreadManagerPeer::setWorkQueue(*manager, held.queue());
  // The promise is shared because a std::function has to be copyable and a promise is not.
  auto page = std::make_shared<std::promise<QuaroChatResult<IQuaroChatThreadManager::ThreadPage>>>();
  manager->getJoinedChatThreadsFromServerWithCursor("", 10, [page](auto result) { page->set_value(std::move(result)); });
  // Order matters: the request is queued, the test's reference goes, and the held work runs last,
  // when it finds no manager.
  manager.reset();
  held.runAll();
  auto future = page->get_future();
  // A bounded wait makes a completion that never came a test failure instead of a hang in get().
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result.hasValue());
  EXPECT_EQ(result.error().errorDescription(), "The thread manager is gone.");
}

// The counterpart of the test above: here the queued work holds the manager, so dropping the
// test's reference does not end it. The error text tells the two apart, since work without a
// manager would say that the manager is gone.
TEST(QuaroChatThreadManagerLifeTest, OtherQueuedFormsKeepTheManagerUntilTheirWorkRan) {
  using Thread = std::shared_ptr<QuaroChatThread>;
  struct Case {
    const char* what;
    std::function<void(IQuaroChatThreadManager&, std::function<void(std::optional<QuaroChatError>)>)> call;
  };
  // Reduces a result to its error, so calls that give a thread and calls that give just an error
  // fit the one signature in Case.
  auto errorOf = [](auto result) -> std::optional<QuaroChatError> {
    if (result.hasValue()) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"detail",
       [&](IQuaroChatThreadManager& m, auto done) {
         // The inner lambda copies what it uses, because it runs from held.runAll(), after this
         // call has returned and its |done| parameter is gone.
         m.getChatThreadFromSever("t1", [=](QuaroChatResult<Thread> r) { done(errorOf(std::move(r))); });
       }},
      {"join",
       [&](IQuaroChatThreadManager& m, auto done) {
         m.joinChatThread("t1", [=](QuaroChatResult<Thread> r) { done(errorOf(std::move(r))); });
       }},
      {"leave", [](IQuaroChatThreadManager& m, auto done) { m.leaveChatThread("t1", done); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldQueue held;
    auto manager = std::make_shared<quaro::QuaroChatThreadManager>(
        [](const std::function<void(tenvik::XQChatClient&)>&) { return false; }, [] { return std::string(); });
    quaro::test::QuaroChatThreadManagerPeer::setWorkQueue(*manager, held.queue());
    auto outcome = std::make_shared<std::promise<std::optional<QuaroChatError>>>();
    c.call(*manager, [outcome](std::optional<QuaroChatError> error) { outcome->set_value(std::move(error)); });
    manager.reset();
    held.runAll();
    auto future = outcome->get_future();
    ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
    const auto error = future.get();
    ASSERT_TRUE(error);
    // The work ran on the manager it kept, and found the library gone.
    EXPECT_EQ(error->errorDescription(), "The SDK has shut down.");
  }
}

// ---- Operations end to end --------------------------------------------------------------------------
// One row per public operation: alice owns the thread "plans" of group g1, bob joined it and wrote
// "count me in" there; the row's call runs, and its result, what the service then holds and the
// notice bob gets are checked.

struct ThreadScene {
  // The pointers do not own anything: the clients belong to the test body and the service to its
  // fixture, so a scene must not outlive the test that made it.
  QuaroChatClient* alice = nullptr;
  QuaroChatClient* bob = nullptr;
  tenvik::test::LoopbackChatService* service = nullptr;
  std::string threadId;
};

// |call| and |held| run in that order on the same scene, and each gives text that is compared with
// the field after it. To add an operation, add a row; the test body stays the same.
struct ThreadOperation {
  const char* name;
  std::function<std::string(ThreadScene&)> call;  // the result as text
  std::string result;                              // with "<thread>" standing for the thread id
  // Reads the service and not a client, so an operation that answers "ok" but changes nothing
  // still fails its row.
  std::function<std::string(ThreadScene&)> held;   // what the service holds afterwards, as text
  std::string expectHeld;
  std::string bobEvent;  // the notice bob's delegate must get ("" for none)
};

// The names of the threads of |page|, or its error.
std::string threadTestText(const QuaroChatResult<IQuaroChatThreadManager::ThreadPage>& page) {
  return resultText(page, [](const IQuaroChatThreadManager::ThreadPage& value) {
    return joinedText(value.list, [](const auto& thread) { return thread->threadName().value_or("?"); });
  });
}

// The names come from a sorted set, so both members read "alice,bob" whatever the order in which
// they joined.
std::string threadTestMembers(ThreadScene& scene) { return joinedNames(scene.service->threads().members(scene.threadId)); }

using ThreadPageResult = QuaroChatResult<IQuaroChatThreadManager::ThreadPage>;
using ThreadErrorResult = std::optional<QuaroChatError>;

// A static inside a function is built on the first call, so the rows do not depend on the order in
// which objects at namespace scope are initialised.
const std::vector<ThreadOperation>& threadOperations() {
  static const std::vector<ThreadOperation> operations = {
      {"getChatThreadFromSever",
       [](ThreadScene& s) {
         using R = QuaroChatResult<IQuaroChatThreadManager::Thread>;
         const R found = awaitCompletion<R>(
             [&](auto done) { threadsOf(*s.bob)->getChatThreadFromSever(s.threadId, done); });
         return resultText(found, [](const IQuaroChatThreadManager::Thread& thread) {
           return thread->threadName().value_or("?") + " of " + thread->owner().value_or("?") + " in " +
                  thread->parentId() + " on " + thread->messageId();
         });
       },
       "plans of alice in g1 on msg-1", threadTestMembers, "alice,bob", ""},
      {"getJoinedChatThreadsFromServerWithParentId",
       [](ThreadScene& s) {
         return threadTestText(awaitCompletion<ThreadPageResult>([&](auto done) {
           threadsOf(*s.bob)->getJoinedChatThreadsFromServerWithParentId("g1", "", 20, done);
         }));
       },
       "plans", threadTestMembers, "alice,bob", ""},
      {"getMineChatThreadsFromServerWithCursor",
       [](ThreadScene& s) {
         return threadTestText(awaitCompletion<ThreadPageResult>([&](auto done) {
           threadsOf(*s.bob)->getMineChatThreadsFromServerWithCursor("", 20, done);
         }));
       },
       "plans", threadTestMembers, "alice,bob", ""},
      {"getLastMessageFromSeverWithChatThreads",
       [](ThreadScene& s) {
         using R = QuaroChatResult<IQuaroChatThreadManager::LastMessages>;
         // One id exists and one does not. The expected text has a single entry, so the unknown id
         // is left out and does not turn the call into an error.
         const R last = awaitCompletion<R>([&](auto done) {
           threadsOf(*s.alice)->getLastMessageFromSeverWithChatThreads(
               {s.threadId, "no-such-thread"}, done);
         });
         return resultText(last, [](const IQuaroChatThreadManager::LastMessages& messages) {
           return joinedText(messages, [](const auto& entry) {
             const auto& [id, message] = entry;
             auto body = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
             // The map's key comes first and the message's conversation id second, which is why
             // the expected text has "<thread>" twice.
             return id + " " + message->conversationId() + " " + message->from() + ": " + (body ? body->text() : "?");
           });
         });
       },
       "<thread> <thread> bob: count me in", threadTestMembers, "alice,bob", ""},
      {"leaveChatThread",
       [](ThreadScene& s) {
         // bob leaves by himself, and the service must then hold alice alone.
         return errorText(awaitCompletion<ThreadErrorResult>(
             [&](auto done) { threadsOf(*s.bob)->leaveChatThread(s.threadId, done); }));
       },
       "ok", threadTestMembers, "alice", ""},
      {"removeMemberFromChatThread",
       [](ThreadScene& s) {
         // The one row here that waits for a notice: the removed member is told through the kicked
         // call, with type 0 and the name of the owner who removed him.
         return errorText(awaitCompletion<ThreadErrorResult>([&](auto done) {
           threadsOf(*s.alice)->removeMemberFromChatThread("bob", s.threadId, done);
         }));
       },
       "ok", threadTestMembers, "alice", "kicked 0 <thread> plans by alice"},
      {"removeMemberFromChatThread by a plain member",
       [](ThreadScene& s) {
         // The error is reduced to one word, so the row does not hang on its wording. The member
         // check then shows that alice was not removed.
         const ThreadErrorResult refused = awaitCompletion<ThreadErrorResult>([&](auto done) {
           threadsOf(*s.bob)->removeMemberFromChatThread("alice", s.threadId, done);
         });
         return refused ? std::string("refused") : std::string("ok");
       },
       "refused", threadTestMembers, "alice,bob", ""},
  };
  return operations;
}

// The fixture is not a parameterised one, so WithParamInterface adds GetParam() to it while the
// service, the group and the log-in helpers are inherited.
class QuaroChatThreadOperationTest : public QuaroChatThreadManagerTest,
                                     public ::testing::WithParamInterface<ThreadOperation> {};

// Builds the same scene anew for each row, so a row that removes bob cannot affect the next.
TEST_P(QuaroChatThreadOperationTest, DrivesTheOperationEndToEnd) {
  const ThreadOperation& operation = GetParam();
  auto bobEvents = std::make_shared<RecordingThreadDelegate>();
  auto alice = loggedIn("alice");
  auto bob = loggedIn("bob", bobEvents);
  const auto created = threadsOf(*alice)->createChatThread("plans", "msg-1", "g1");
  ASSERT_TRUE(created.hasValue()) << created.error().errorDescription();
  ThreadScene scene{alice.get(), bob.get(), &service, created.value()->threadId().value_or("")};
  // bob must be a member before he writes. This also makes "alice,bob" the state that a row
  // without effect has to leave behind.
  ASSERT_TRUE(threadsOf(*bob)->joinChatThread(scene.threadId).hasValue());
  replyInThread(*bob, scene.threadId, "count me in");
  if (HasFatalFailure()) return;

  // The service picks the thread id at run time, so "<thread>" in the row is replaced before the
  // comparison. The call comes first because |held| has to read the state it left.
  EXPECT_EQ(operation.call(scene), withIds(operation.result, {{"<thread>", scene.threadId}}));
  EXPECT_EQ(operation.held(scene), operation.expectHeld);
  // bob's delegate has also recorded earlier notices, such as the creation. waitFor() looks for
  // one exact line, so they do no harm; if the wait fails, everything he heard is printed.
  if (!operation.bobEvent.empty()) {
    EXPECT_TRUE(bobEvents->waitFor(withIds(operation.bobEvent, {{"<thread>", scene.threadId}})))
        << ::testing::PrintToString(bobEvents->all());
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, QuaroChatThreadOperationTest, ::testing::ValuesIn(threadOperations()),
                         RowName{});

}  // namespace
}  // namespace quarochat::test
