// The conversation half of the public chat manager, two users against the loopback chat
// service: the conversation list with pins and marks, local and server deletions (and what they
// report), the server history paged both ways and filtered, local search by keyword and by type,
// translation, reports, pinned messages and counts.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/client/QuaroChatClientPeer.h"
#include "tests/api/LoopbackServiceTest.h"
#include "tests/core/store/FailingVfs.h"

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;
using Manager = IQuaroChatManager;

// The result a non-blocking form hands over, awaited.
template <typename T>
T convAwait(const std::function<void(std::function<void(T)>)>& start) {
  // The limit of 20 s matches the waits of ConvReceiver. T is what the completion carries: an
  // optional error for the plain forms, a QuaroChatResult for those that also hand back a value.
  return awaitCompletion<T>(start, 20s);
}

// Counts the messages a user received, awaitable.
class ConvReceiver : public QuaroChatManagerDelegate {
 public:
  // Adds the number of messages, not of calls, so waitFor(3) holds whether three messages arrive
  // in one batch or in three. The lock is needed because the test thread reads the count while the
  // delegate may be called from another one.
  void messagesDidReceive(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mutex);
    received += messages.size();
    changed.notify_all();
  }
  // Keeps the latest list alone: it replaces the one before and is not merged with it. The shared
  // pointers keep those conversation objects alive until the next update.
  void conversationListDidUpdate(const std::vector<std::shared_ptr<QuaroChatConversation>>& conversations) override {
    std::lock_guard<std::mutex> lock(mutex);
    updated = conversations;
    changed.notify_all();
  }
  // The count runs from the receiver's creation and is never set back, so |count| is a total, not
  // the number still to come. Messages that arrived before the call count too, since the predicate
  // is tested before the first wait. False means that 20 s passed without reaching it.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return received >= count; });
  }
  // The conversation |id| of the latest list update, once one holds it; null after 20 s.
  std::shared_ptr<QuaroChatConversation> updatedConversation(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex);
    std::shared_ptr<QuaroChatConversation> found;
    // The predicate both searches and records: it runs with the lock held, so it may read
    // |updated| and write |found|. A list that lacks the id leaves |found| null and the wait goes
    // on with the next update.
    changed.wait_for(lock, 20s, [&] {
      for (const auto& conversation : updated) {
        if (conversation->conversationId() == id) found = conversation;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  size_t received = 0;
  std::vector<std::shared_ptr<QuaroChatConversation>> updated;
};

// Keeps the order of the list, so a comparison with the result checks the order as well as the
// members. Entries must not be null.
std::vector<std::string> convIds(const Manager::ConversationList& conversations) {
  std::vector<std::string> ids;
  for (const auto& conversation : conversations) ids.push_back(conversation->conversationId());
  return ids;
}

std::vector<std::string> convTexts(const Manager::MessageList& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
    // A body that is not text becomes its type number in angle brackets. A location message among
    // the texts then shows up as a mismatch in the comparison instead of a null dereference.
    texts.push_back(text ? text->text() : "<" + std::to_string(static_cast<int>(message->body()->type())) + ">");
  }
  return texts;
}

// Sets up the service with the two users and wraps the manager's callback forms so that a test
// reads as a plain sequence of steps. A failed send is recorded with EXPECT, so the test goes on
// and reports what follows from it as well.
class QuaroChatManagerConversationsTest : public LoopbackServiceTest {
 protected:
  QuaroChatManagerConversationsTest() : LoopbackServiceTest({"alice", "bob"}) {}

  std::unique_ptr<QuaroChatClient> loggedIn(const std::string& user,
                                            const std::shared_ptr<ConvReceiver>& receiver = nullptr) {
    // The receiver is added inside the setup callback that the base class is given, not on the
    // client it returns. Without a receiver the callback does nothing.
    return LoopbackServiceTest::loggedIn(user, [&](QuaroChatClient& client) {
      if (receiver) chat(client)->addDelegate(receiver);
    });
  }

  // Hands out the shared manager itself, not a reference into the client. Tests keep it across a
  // logout and go on calling it to check what a logged-out manager answers.
  static std::shared_ptr<Manager> chat(QuaroChatClient& client) {
    auto manager = client.chatManager();
    EXPECT_TRUE(manager.hasValue());
    return manager.value();
  }

  // Sends |body| from |client| to |to| and waits for the server's acceptance.
  static Manager::MessagePtr send(QuaroChatClient& client, const std::string& to,
                                  std::shared_ptr<QuaroChatMessageBody> body) {
    // The conversation id and the recipient are both |to|, which makes this a one-to-one message.
    // The sender is read from the client, so the client has to be logged in by now.
    auto message = QuaroChatMessage::initWithConversationID(to, client.currentUsername(), to, std::move(body), {});
    using R = QuaroChatResult<Manager::MessagePtr>;
    // Blocks until the completion has run, so messages sent one after another are accepted in that
    // order. The history tests depend on it when they expect m1 to m5 in sequence.
    const R sent = convAwait<R>([&](auto done) { chat(client)->sendMessage(message, nullptr, done); });
    EXPECT_TRUE(sent.hasValue()) << sent.error().errorDescription();
    // This is the object that was passed to sendMessage. Callers read its messageId() afterwards
    // to delete, report or pin the message on the server.
    return message;
  }
  static Manager::MessagePtr sendText(QuaroChatClient& client, const std::string& to, const std::string& text) {
    return send(client, to, QuaroChatTextMessageBody::initWithText(text));
  }

  // An empty optional means success here, so tests compare with std::nullopt for done and ask
  // has_value() for a refusal.
  static std::optional<QuaroChatError> awaitError(const std::function<void(Manager::ErrorCompletion)>& start) {
    return convAwait<std::optional<QuaroChatError>>(start);
  }

};

// Follows one conversation through listing, pinning, marking and unmarking. After each change that
// the server accepts, both the local object and the server's filtered list are checked, so a
// change that reached one side alone fails the test.
TEST_F(QuaroChatManagerConversationsTest, ConversationListPinsAndMarksFollowTheServer) {
  auto bobReceiver = std::make_shared<ConvReceiver>();
  auto bob = loggedIn("bob", bobReceiver);
  auto alice = loggedIn("alice");
  sendText(*alice, "bob", "hello bob");
  // Bob's own list is read just below, and his conversation with alice comes from receiving her
  // message. Without this wait the read could come before the delivery and find nothing.
  ASSERT_TRUE(bobReceiver->waitFor(1));
  auto manager = chat(*alice);
  EXPECT_EQ(convIds(manager->getAllConversations().value_or(Manager::ConversationList{})), std::vector<std::string>{"bob"});
  EXPECT_EQ(convIds(chat(*bob)->getAllConversations().value_or(Manager::ConversationList{})), std::vector<std::string>{"alice"});

  using Page = QuaroChatResult<QuaroChatCursorResult<Manager::ConversationPtr>>;
  // An empty cursor asks for the first page, here of at most 10 conversations.
  const Page listed = convAwait<Page>([&](auto done) { manager->getConversationsFromServerWithCursor("", 10, done); });
  ASSERT_TRUE(listed.hasValue()) << listed.error().errorDescription();
  EXPECT_EQ(convIds(listed->list), std::vector<std::string>{"bob"});

  ASSERT_EQ(awaitError([&](auto done) { manager->pinConversation("bob", true, done); }), std::nullopt);
  // Fetched once, after the pin, and used for the rest of the test. The mark checks below read
  // this same object, so they also prove that changes reach objects that were handed out earlier.
  auto conversation = manager->getConversationWithConvId("bob");
  ASSERT_NE(conversation, nullptr);
  EXPECT_TRUE(conversation->isPinned());
  EXPECT_GT(conversation->pinnedTime(), 0);
  const Page pinned =
      convAwait<Page>([&](auto done) { manager->getPinnedConversationsFromServerWithCursor("", 10, done); });
  ASSERT_TRUE(pinned.hasValue());
  EXPECT_EQ(convIds(pinned->list), std::vector<std::string>{"bob"});

  ASSERT_EQ(awaitError([&](auto done) { manager->addConversationMark({"bob"}, 3, done); }), std::nullopt);
  EXPECT_EQ(conversation->marks(), std::vector<int64_t>{3});  // the same conversation, read live
  // The filter holds the mark first and the page size second: conversations with mark 3, at most
  // 10 in a page.
  const Page marked = convAwait<Page>([&](auto done) {
    manager->getConversationsFromServerWithCursor("", QuaroChatConversationFilter{3, 10}, done);
  });
  ASSERT_TRUE(marked.hasValue()) << marked.error().errorDescription();
  EXPECT_EQ(convIds(marked->list), std::vector<std::string>{"bob"});
  ASSERT_EQ(awaitError([&](auto done) { manager->removeConversationMark({"bob"}, 3, done); }), std::nullopt);
  EXPECT_TRUE(conversation->marks().empty());

  // The core's refusals pass on unchanged.
  struct Refusal {
    std::vector<std::string> ids;
    int32_t mark;
    QuaroChatErrorCode code;
  };
  // Each row breaks one rule alone. Mark -1 is out of range on a conversation that exists, and
  // mark 1 is acceptable but "nobody" is not a known conversation, so the two codes cannot be
  // confused.
  for (const Refusal& refusal : {Refusal{{"bob"}, -1, QuaroChatErrorCode::InvalidParam},
                                 Refusal{{"nobody"}, 1, QuaroChatErrorCode::InvalidConversation}}) {
    const auto error = awaitError([&](auto done) { manager->addConversationMark(refusal.ids, refusal.mark, done); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), refusal.code);
  }
  // A filter that is absent is refused with InvalidParam. It is not read as a request for the
  // unfiltered list.
  const auto noFilter = convAwait<Page>([&](auto done) { manager->getConversationsFromServerWithCursor("", std::nullopt, done); });
  ASSERT_FALSE(noFilter.hasValue());
  EXPECT_EQ(noFilter.error().code(), QuaroChatErrorCode::InvalidParam);
}

// Checks that a page size arrives as it was given, at both ends of its 8-bit range, and that the
// wider page-number form refuses what it cannot carry.
TEST_F(QuaroChatManagerConversationsTest, PageSizesReachTheServerUnchanged) {
  // 300 conversations on the server, every third pinned: more than one page of the largest size.
  constexpr int kConversations = 300;
  for (int i = 0; i < kConversations; ++i) {
    char id[16];
    // The numbers are padded to three digits, so the ids run from "peer000" to "peer299". Each
    // takes 8 bytes with its terminator, well within the buffer.
    std::snprintf(id, sizeof(id), "peer%03d", i);
    // Indexes 0, 3, 6 up to 297 are pinned, which makes 100 of the 300. The pin time is i + 1, so
    // conversation 0 does not get the time 0 and no two times are equal.
    service.chatRest().setConversation("alice", id, {.type = "chat", .pinned = i % 3 == 0, .pinTime = i + 1, .marks = {}});
  }
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  using Page = QuaroChatResult<QuaroChatCursorResult<Manager::ConversationPtr>>;
  struct Case {
    bool pinnedOnly;
    uint8_t pageSize;
    size_t listed;       // conversations in the first page
    std::string cursor;  // where the next page starts
  };
  // The cursor counts the conversations already listed. A page of 255 out of 300 leaves more to
  // come and returns "255", while the 100 pinned ones fit into a single page of 255 and return an
  // empty cursor. The size 0 moves nothing forward, so its cursor stays at "0".
  const Case cases[] = {
      {false, 255, 255, "255"},
      {false, 10, 10, "10"},
      {true, 255, 100, ""},
      {false, 0, 0, "0"},  // not refused here: the server answers a page of nothing
  };
  for (const Case& c : cases) {
    // The page size is widened to int because a uint8_t would be streamed as a character: 10 would
    // print a line break in the trace.
    SCOPED_TRACE(::testing::Message() << "pinned only " << c.pinnedOnly << ", page size " << int{c.pageSize});
    const Page page = convAwait<Page>(
        [&](auto done) { manager->getConversationsFromServerWithPinOnly(c.pinnedOnly, "", c.pageSize, done); });
    ASSERT_TRUE(page.hasValue()) << page.error().errorDescription();
    EXPECT_EQ(page->list.size(), c.listed);
    EXPECT_EQ(page->cursor, c.cursor);
  }

  // The page-number form refuses a number the server's paging cannot take instead of cutting it.
  using List = QuaroChatResult<Manager::ConversationList>;
  // This is 4294967301. Cut to 32 bits it would become 5, a perfectly usable page number or size,
  // so a silent cut would give a successful answer and fail the check below.
  const uint64_t tooLarge = (uint64_t{1} << 32) + 5;
  // The large value goes once into the size and once into the number, with an acceptable partner
  // each time. Both arguments are therefore shown to be checked on their own.
  for (const auto& [number, size] : {std::pair<uint64_t, uint64_t>{1, tooLarge}, {tooLarge, 10}}) {
    const List refused =
        convAwait<List>([&](auto done) { manager->getConversationsFromServerByPage(number, size, done); });
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error().code(), QuaroChatErrorCode::InvalidParam);
    // The error text has to name the limit, the largest signed 32-bit value, so that a caller
    // learns which range is accepted.
    EXPECT_NE(refused.error().errorDescription().find("2147483647"), std::string::npos);
  }
}

// The number of conversations returned would not tell the forms apart, since three of the four
// cases list all 3. The test therefore also reads the requests that the service recorded.
TEST_F(QuaroChatManagerConversationsTest, PageNumberFormsAskThePagePathAndTheWholeFormTheList) {
  for (const char* id : {"carl", "dora", "emil"}) {
    service.chatRest().setConversation("alice", id, {.type = "chat", .pinned = false, .pinTime = 0, .marks = {}});
  }
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  using List = QuaroChatResult<Manager::ConversationList>;
  struct Case {
    std::optional<std::pair<uint64_t, uint64_t>> page;  // none: the whole-list form
    std::string asked;                                  // the request's path after ".../user_channels"
    size_t listed;
  };
  // With three conversations, page 2 of size 2 holds the third one alone, hence 1. For (0, 0) and
  // (0, 5) no parameters are sent and the server answers with all 3, so a size without a page
  // number has no effect.
  const Case cases[] = {
      {std::nullopt, "", 3},
      {std::make_pair(0, 0), "/page", 3},  // paging parameters only when both are above 0
      {std::make_pair(0, 5), "/page", 3},
      {std::make_pair(2, 2), "/page?pageNum=2&pageSize=2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.empty() ? std::string("whole list") : c.asked);
    // Login has already made requests of its own. Remembering how many there are lets the loop
    // below look at those of this call alone.
    const size_t before = service.rest().requests().size();
    const List got = convAwait<List>([&](auto done) {
      if (c.page) {
        manager->getConversationsFromServerByPage(c.page->first, c.page->second, done);
      } else {
        manager->getConversationsFromServer(done);
      }
    });
    ASSERT_TRUE(got.hasValue()) << got.error().errorDescription();
    EXPECT_EQ(got->size(), c.listed);
    std::vector<std::string> asked;
    const auto requests = service.rest().requests();
    for (size_t at = before; at < requests.size(); ++at) {
      const std::string& uri = requests[at].uri;
      const auto found = uri.find("/user_channels");
      // Keeps what follows "/user_channels" in the address. The whole-list form leaves an empty
      // string here, which is still one entry and not the same as no request at all.
      if (found != std::string::npos) asked.push_back(uri.substr(found + std::string("/user_channels").size()));
    }
    // Comparing the whole vector also checks the number of requests: a second request to this path
    // would add an entry and fail.
    EXPECT_EQ(asked, std::vector<std::string>{c.asked});
  }
}

// The blocking and the completion forms differ in what they call an error, and this test pins down
// both. The order matters: the store is closed near the end and the logout comes last, because the
// steps before them need a working store and a logged-in user.
TEST_F(QuaroChatManagerConversationsTest, DeletingConversationsReportsWhatReallyHappened) {
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  for (const char* id : {"carl", "dora", "emil"}) {
    // The last argument asks for a conversation to be created when there is none yet, so these
    // three exist without holding a message.
    ASSERT_NE(manager->getConversation(id, QuaroChatConversationType::Chat, true), nullptr);
  }
  // One removed, then the same again and an empty id: nothing to remove, and no error.
  EXPECT_EQ(manager->deleteConversation("carl", true), std::nullopt);
  EXPECT_EQ(manager->getConversationWithConvId("carl"), nullptr);
  EXPECT_EQ(manager->deleteConversation("carl", true), std::nullopt);
  EXPECT_EQ(manager->deleteConversation("", true), std::nullopt);

  // A list with a conversation that is gone by then and an empty entry removes the others.
  auto dora = manager->getConversationWithConvId("dora");
  auto emil = manager->getConversationWithConvId("emil");
  EXPECT_EQ(manager->deleteConversation("emil", false), std::nullopt);
  const auto listed = convAwait<std::optional<QuaroChatError>>(
      [&](auto done) { manager->deleteConversations({dora, emil, nullptr}, true, done); });
  EXPECT_EQ(listed, std::nullopt);
  // The result is an optional. Logged in and without conversations it holds an empty list, which
  // differs from the std::nullopt expected after the logout at the end of this test.
  EXPECT_EQ(manager->getAllConversations(), Manager::ConversationList{});
  // An empty list is an error in this form, unlike a list whose entries turn out to be gone or
  // null, which was accepted just above.
  const auto none = convAwait<std::optional<QuaroChatError>>(
      [&](auto done) { manager->deleteConversations({}, true, done); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->code(), QuaroChatErrorCode::InvalidConversation);
  EXPECT_EQ(none->errorDescription(), "InvalidConversations");

  // The blocking list form returns at once; the deletion follows on a library queue.
  ASSERT_NE(manager->getConversation("gert", QuaroChatConversationType::Chat, true), nullptr);
  EXPECT_EQ(manager->deleteConversations({manager->getConversationWithConvId("gert")}, true), std::nullopt);
  // std::nullopt from the blocking form says only that the deletion was taken on, so the
  // conversation may still be there. The loop polls every 5 ms and gives up after 15 s; the check
  // behind it then reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (manager->getConversationWithConvId("gert") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(manager->getConversationWithConvId("gert"), nullptr);

  using R = QuaroChatResult<std::string>;
  ASSERT_TRUE(manager->getConversation("fynn", QuaroChatConversationType::GroupChat, true));
  // This form answers with the id of the removed conversation. It also refuses an empty id, which
  // the blocking form accepted above without an error.
  const R removed = convAwait<R>([&](auto done) { manager->deleteConversation("fynn", true, done); });
  ASSERT_TRUE(removed.hasValue()) << removed.error().errorDescription();
  EXPECT_EQ(removed.value(), "fynn");
  const R emptyId = convAwait<R>([&](auto done) { manager->deleteConversation("", true, done); });
  ASSERT_FALSE(emptyId.hasValue());
  EXPECT_EQ(emptyId.error().errorDescription(), "InvalidConversation");

  // A removal the store refuses is reported, not taken for done: the conversation would be back
  // at the next start.
  auto hugo = manager->getConversation("hugo", QuaroChatConversationType::Chat, true);
  ASSERT_NE(hugo, nullptr);
  // Closes the store under a client that is still logged in. The removals below therefore fail at
  // the database and not at the login check, which answers with a different code.
  QuaroChatClientPeer::closeStore(*alice);
  const auto refused = manager->deleteConversation("hugo", true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), QuaroChatErrorCode::DatabaseError);
  const auto refusedList =
      convAwait<std::optional<QuaroChatError>>([&](auto done) { manager->deleteConversations({hugo}, true, done); });
  ASSERT_TRUE(refusedList.has_value());
  EXPECT_EQ(refusedList->code(), QuaroChatErrorCode::DatabaseError);

  ASSERT_FALSE(alice->logout(true).has_value());
  // The store is closed as well by now, yet the expected answer is UserNotLogin and not
  // DatabaseError.
  const R loggedOut = convAwait<R>([&](auto done) { manager->deleteConversation("fynn", true, done); });
  ASSERT_FALSE(loggedOut.hasValue());
  EXPECT_EQ(loggedOut.error().code(), QuaroChatErrorCode::UserNotLogin);
  // Logged out there is no list at all, with or without the sort flag (not an empty one).
  EXPECT_EQ(manager->getAllConversations(), std::nullopt);
  EXPECT_EQ(manager->getAllConversations(true), std::nullopt);
}

// Covers loading conversations back from the store through a filter, and the import. The notes
// inserted first matter: without a latest message the conversations would not be loaded and both
// filter checks would find nothing.
TEST_F(QuaroChatManagerConversationsTest, FilterAndImportWorkOnTheStore) {
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  auto gina = manager->getConversation("gina", QuaroChatConversationType::GroupChat, true);
  ASSERT_NE(gina, nullptr);
  auto hans = manager->getConversation("hans", QuaroChatConversationType::Chat, true);
  ASSERT_NE(hans, nullptr);
  // Stored conversations are loaded with a latest message.
  for (const auto& conversation : {gina, hans}) {
    const std::string id = conversation->conversationId();
    ASSERT_EQ(conversation->insertMessage(QuaroChatMessage::initWithConversationID(
                  id, "alice", id, QuaroChatTextMessageBody::initWithText("note"), {})),
              std::nullopt);
  }
  // An empty id gives no conversation even when creation is asked for.
  EXPECT_EQ(manager->getConversation("", QuaroChatConversationType::Chat, true), nullptr);
  EXPECT_EQ(manager->getConversationWithConvId("gina")->type(), QuaroChatConversationType::GroupChat);

  // Empties the memory first, so that the filtered loads below have to get their conversations
  // from the store.
  manager->cleanConversationsMemoryCache();
  // The callback returns true for a conversation to keep. Of gina, a group chat, and hans, a
  // one-to-one chat, gina alone passes.
  const auto groups = manager->filterConversationsFromDB(
      true, [](const Manager::ConversationPtr& c) { return c->type() == QuaroChatConversationType::GroupChat; });
  EXPECT_EQ(convIds(groups), std::vector<std::string>{"gina"});
  // A null filter rejects nothing, so both stored conversations come back.
  EXPECT_EQ(manager->filterConversationsFromDB(false, nullptr).size(), 2u);

  EXPECT_EQ(manager->importConversations({gina}), std::nullopt);
  EXPECT_EQ(manager->importConversations({}), std::nullopt);  // nothing to store
  // The completion form treats an empty list as an error, while the blocking form on the line
  // before takes it as nothing to do.
  const auto none = awaitError([&](auto done) { manager->importConversations({}, done); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->errorDescription(), "InvalidConversations");
  EXPECT_EQ(manager->markAllConversationsAsRead(), std::nullopt);
}

// An import whose commit the store refuses (a full disk) is reported, not taken for stored.
TEST_F(QuaroChatManagerConversationsTest, AnImportTheStoreCannotCommitIsReported) {
  tenvik::test::FailingVfs disk;  // before the login, so the store's connections write through it
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  Manager::ConversationList imported;
  for (const char* id : {"ida", "ivan"}) {
    // Creating and then deleting leaves an object in hand without a stored conversation behind it.
    // The import therefore has something to write, and the full disk gets a write to refuse.
    auto conversation = manager->getConversation(id, QuaroChatConversationType::Chat, true);
    ASSERT_NE(conversation, nullptr);
    ASSERT_EQ(manager->deleteConversation(id, true), std::nullopt);  // the object alone is left
    imported.push_back(conversation);
  }
  disk.failAfter(0);
  const auto refused = manager->importConversations(imported);
  // Healing comes before the assertions. A failed ASSERT returns from the test at once, and the
  // client would then shut down on a disk that still refuses writes.
  disk.heal();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), QuaroChatErrorCode::DatabaseError);
  // With room again the same import is stored.
  EXPECT_EQ(manager->importConversations(imported), std::nullopt);
  alice.reset();  // the store closes before the disk goes
}

// A clearing of a conversation the store refuses (a full disk) is reported, and the conversation
// keeps its messages; with room again it is cleared.
TEST_F(QuaroChatManagerConversationsTest, AClearingTheStoreRefusesIsReported) {
  tenvik::test::FailingVfs disk;  // before the login, so the store's connections write through it
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  auto ida = manager->getConversation("ida", QuaroChatConversationType::Chat, true);
  ASSERT_NE(ida, nullptr);
  for (const char* text : {"one", "two"}) {
    ASSERT_EQ(ida->insertMessage(QuaroChatMessage::initWithConversationID(
                  "ida", "alice", "ida", QuaroChatTextMessageBody::initWithText(text), {})),
              std::nullopt);
  }
  disk.failAfter(0);
  // The answer is only kept here and judged after the disk is healed, so that a failed assertion
  // does not leave the client closing its store on a full disk.
  const auto refused = ida->deleteAllMessages();
  disk.heal();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code(), QuaroChatErrorCode::DatabaseError);
  // Both messages and the latest one must still be there. This fails if memory is emptied before
  // the store has agreed, since the conversation would then look cleared although its messages are
  // still stored.
  EXPECT_EQ(ida->messagesCount(), 2);
  EXPECT_NE(ida->latestMessage(), nullptr);

  EXPECT_EQ(ida->deleteAllMessages(), std::nullopt);
  EXPECT_EQ(ida->messagesCount(), 0);
  alice.reset();  // the store closes before the disk goes
}

// Edits of the whole store, and a pin or mark the server accepted, while the store is not open
// (a login whose store could not be opened, or a logout closing it under the call): each is
// reported, and memory keeps what the store holds.
TEST_F(QuaroChatManagerConversationsTest, EditsWhileTheStoreIsNotOpenAreReported) {
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  for (const char* id : {"carl", "dora"}) {
    auto conversation = manager->getConversation(id, QuaroChatConversationType::Chat, true);
    ASSERT_NE(conversation, nullptr);
    // Sender and conversation are the contact and the recipient is alice, as for a message that
    // came in. Direction and read state are set by hand because the message is built locally, and
    // it takes both to make it count as unread.
    auto message = QuaroChatMessage::initWithConversationID(id, id, "alice", QuaroChatTextMessageBody::initWithText("m"), {});
    message->setDirection(QuaroChatMessageDirection::Receive);
    message->setIsRead(false);
    ASSERT_EQ(conversation->insertMessage(message), std::nullopt);
  }
  auto carl = manager->getConversationWithConvId("carl");
  auto dora = manager->getConversationWithConvId("dora");
  // Confirms the starting value. Without it the check for 1 at the end could not tell an unread
  // count that was kept from one that was never right.
  ASSERT_EQ(carl->unreadMessagesCount(), 1);
  QuaroChatClientPeer::closeStore(*alice);
  struct Case {
    const char* name;
    std::function<std::optional<QuaroChatError>()> edit;
  };
  // The pin goes to carl and the mark to dora, so each effect can be looked for on its own
  // conversation afterwards. The service still answers in the last two cases; it is the local
  // write that has nowhere to go.
  const Case cases[] = {
      {"mark all read", [&] { return manager->markAllConversationsAsRead(); }},
      {"pin", [&] { return awaitError([&](auto done) { manager->pinConversation("carl", true, done); }); }},
      {"mark", [&] { return awaitError([&](auto done) { manager->addConversationMark({"dora"}, 3, done); }); }},
  };
  for (const Case& c : cases) {
    const auto answer = c.edit();
    // A missing error is turned into 0, so an edit that wrongly claims success fails as a
    // comparison of two numbers, with the name of the case beside it.
    EXPECT_EQ(answer ? static_cast<int>(answer->code()) : 0, 3) << c.name << " (0: told done)";
  }
  // Checked after all three edits were refused: the unread count is still 1, carl is not pinned
  // and dora has no mark. A change made in memory ahead of the store would show here.
  EXPECT_EQ(carl->unreadMessagesCount(), 1);
  EXPECT_FALSE(carl->isPinned());
  EXPECT_TRUE(dora->marks().empty());
}

// A filtered load that rejects the conversation of a send waiting for the service's answer leaves
// that send alone: its completion runs once the answer comes, and it reads delivered.
TEST_F(QuaroChatManagerConversationsTest, AFilteredLoadRejectingASendsConversationKeepsItsCompletion) {
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  // The service holds its answer to alice's text until the load is done (30 s at most).
  struct Hold {
    std::promise<void> uploaded;
    std::promise<void> release;
    // Has to stay below |release|: members are initialised in the order they are declared, and
    // this one takes its future from that promise.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::promise<std::optional<QuaroChatError>> completed;
  };
  auto hold = std::make_shared<Hold>();
  service.chat().setAnswerScript([hold](const std::string& user, const tenvik::pb::Meta& meta,
                                        tenvik::pb::CommSyncDL&) {
    // exchange returns the old value, so the first matching message alone is held and later ones
    // pass straight through. Holding a second one would set |uploaded| again, which throws for a
    // promise that already has its value.
    if (user == "alice" && meta.ns() == tenvik::pb::Meta::CHAT && !hold->held.exchange(true)) {
      hold->uploaded.set_value();
      // The limit is longer than the 20 s the test waits for the upload, so the answer is still
      // held when the load runs. It also lets the service go on by itself if the test ended before
      // releasing it.
      hold->released.wait_for(30s);
    }
    return true;
  });
  auto message = QuaroChatMessage::initWithConversationID("bob", "alice", "bob",
                                                          QuaroChatTextMessageBody::initWithText("hi"), {});
  manager->sendMessage(message, nullptr, [hold](QuaroChatResult<Manager::MessagePtr> result) {
    hold->completed.set_value(result.hasValue() ? std::nullopt : std::optional<QuaroChatError>(result.error()));
  });
  // The load must not start before the service has the text, otherwise the send would not yet be
  // waiting for its answer. This is an EXPECT so that the release below still happens when it
  // fails.
  const bool reached = hold->uploaded.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(reached) << "the text never reached the service";
  // The filter rejects every conversation, bob's among them, while the send to bob is still open.
  // An empty result shows that the rejection took effect.
  EXPECT_TRUE(manager->filterConversationsFromDB(true, [](const Manager::ConversationPtr&) { return false; }).empty());
  hold->release.set_value();
  auto outcome = hold->completed.get_future();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the send's completion never ran";
  // No error, and the status checked next is read from the message object the test kept. Both the
  // callback and the object must learn of the success although the load had turned the
  // conversation away.
  EXPECT_EQ(outcome.get(), std::nullopt);
  EXPECT_EQ(message->status(), QuaroChatMessageStatus::Succeed);
  service.chat().setAnswerScript(nullptr);
}

// Emptying or deleting the conversation of a send waiting for the service's answer leaves that
// send alone: its completion runs once the answer comes.
TEST_F(QuaroChatManagerConversationsTest, EmptyingOrDeletingASendsConversationKeepsItsCompletion) {
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  // Two ways to remove what the send belongs to: clearing its messages with the conversation left
  // in place, and deleting the conversation together with them. Both run through the same held
  // send below.
  const std::vector<std::pair<const char*, std::function<void()>>> removals = {
      {"emptied",
       [&] {
         auto bob = manager->getConversation("bob", QuaroChatConversationType::Chat, true);
         // Inside a lambda a failed ASSERT leaves the lambda alone. The loop below still goes on
         // to release the held answer.
         ASSERT_NE(bob, nullptr);
         EXPECT_EQ(bob->deleteAllMessages(), std::nullopt);
       }},
      {"deleted with its messages", [&] { EXPECT_EQ(manager->deleteConversation("bob", true), std::nullopt); }},
  };
  for (const auto& [name, remove] : removals) {
    SCOPED_TRACE(name);
    // The service holds its answer to alice's text until the removal is done (30 s at most).
    struct Hold {
      std::promise<void> uploaded;
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<bool> held{false};
      std::promise<std::optional<QuaroChatError>> completed;
    };
    // Made anew in each round, because a promise can be fulfilled only once and |held| has to
    // start as false again.
    auto hold = std::make_shared<Hold>();
    service.chat().setAnswerScript([hold](const std::string& user, const tenvik::pb::Meta& meta,
                                          tenvik::pb::CommSyncDL&) {
      if (user == "alice" && meta.ns() == tenvik::pb::Meta::CHAT && !hold->held.exchange(true)) {
        hold->uploaded.set_value();
        hold->released.wait_for(30s);
      }
      return true;
    });
    auto message = QuaroChatMessage::initWithConversationID("bob", "alice", "bob",
                                                            QuaroChatTextMessageBody::initWithText("hi"), {});
    manager->sendMessage(message, nullptr, [hold](QuaroChatResult<Manager::MessagePtr> result) {
      hold->completed.set_value(result.hasValue() ? std::nullopt : std::optional<QuaroChatError>(result.error()));
    });
    const bool reached = hold->uploaded.get_future().wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(reached) << "the text never reached the service";
    // Runs after the service has the text and before its answer is released, so the removal always
    // meets a send that is under way.
    remove();
    hold->release.set_value();
    auto outcome = hold->completed.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the send's completion never ran";
    EXPECT_EQ(outcome.get(), std::nullopt);
    EXPECT_EQ(message->status(), QuaroChatMessageStatus::Succeed);
    // Takes the script out before the next round puts in its own with a new Hold.
    service.chat().setAnswerScript(nullptr);
  }
}

// A conversation's extension set just before logout is there after the next login: the queued
// write is not dropped when the caches go.
TEST_F(QuaroChatManagerConversationsTest, AnExtensionSetJustBeforeLogoutIsStored) {
  auto alice = loggedIn("alice");
  auto bob = chat(*alice)->getConversation("bob", QuaroChatConversationType::Chat, true);
  ASSERT_NE(bob, nullptr);
  // Many writes keep the conversations' queue busy while the logout runs; the last one counts.
  constexpr int kWrites = 300;
  // The values run from 1 to 300 under the same key, so the stored number tells which write came
  // last. Anything below 300 after the login would mean that writes at the end of the queue were
  // lost.
  for (int i = 1; i <= kWrites; ++i) bob->setExt({{"n", int64_t{i}}});
  // Nothing waits between the last write and the logout. A pause here would let the queue run dry
  // and the test would no longer show anything.
  ASSERT_FALSE(alice->logout(true).has_value());
  // The same client logs in again, so the value has to come back through the user's store.
  const auto login = alice->loginWithUsername("alice", "alice-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
  // Without messages it is not in the loaded list: asking for it reads its row.
  auto again = chat(*alice)->getConversation("bob", QuaroChatConversationType::Chat, true);
  ASSERT_NE(again, nullptr);
  const auto ext = again->ext();
  // Both parts are needed: the extension may be absent altogether, and at() throws for a key that
  // is not there.
  ASSERT_TRUE(ext && ext->count("n") == 1u);
  EXPECT_EQ(ext->at("n").int64Value(), kWrites);
}

// Deletions are made one step wider at a time: one message from bob's side, one from alice's, then
// the whole conversation and finally everything. After each step the side that did not delete is
// expected to keep its own history.
TEST_F(QuaroChatManagerConversationsTest, ServerDeletionsReachTheServiceAndItsHistory) {
  auto bobReceiver = std::make_shared<ConvReceiver>();
  auto bob = loggedIn("bob", bobReceiver);
  auto alice = loggedIn("alice");
  std::vector<Manager::MessagePtr> sent;
  // The index follows the text: sent[0] is "one", sent[1] is "two" and sent[2] is "three".
  for (const char* text : {"one", "two", "three"}) sent.push_back(sendText(*alice, "bob", text));
  ASSERT_TRUE(bobReceiver->waitFor(3));
  auto manager = chat(*alice);
  auto conversation = manager->getConversationWithConvId("bob");
  ASSERT_NE(conversation, nullptr);

  // A conversation handed out by a list update deletes on the server through its manager too.
  auto fromUpdate = bobReceiver->updatedConversation("alice");
  ASSERT_NE(fromUpdate, nullptr);
  // Bob deletes a message by the id that alice's sent object carries, which works because both
  // sides know the message by the same server id.
  ASSERT_EQ(awaitError([&](auto done) { fromUpdate->removeMessagesFromServerMessageIds({sent[0]->messageId()}, done); }),
            std::nullopt);
  const auto bobHistory = chat(*bob)->fetchHistoryMessagesFromServer("alice", QuaroChatConversationType::Chat, "", 10);
  ASSERT_TRUE(bobHistory.hasValue()) << bobHistory.error().errorDescription();
  EXPECT_EQ(convTexts(bobHistory->list), (std::vector<std::string>{"two", "three"}));

  // Deleting one message on the server takes it from the server's history and the local store.
  ASSERT_EQ(awaitError([&](auto done) { conversation->removeMessagesFromServerMessageIds({sent[1]->messageId()}, done); }),
            std::nullopt);
  const auto history = manager->fetchHistoryMessagesFromServer("bob", QuaroChatConversationType::Chat, "", 10);
  ASSERT_TRUE(history.hasValue()) << history.error().errorDescription();
  // "one" is still in alice's history although bob deleted it above, and "two" is gone here while
  // bob keeps it. A deletion on the server thus touches the history of the user who asked for it.
  EXPECT_EQ(convTexts(history->list), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(manager->getMessageWithMessageId(sent[1]->messageId()), nullptr);

  using R = QuaroChatResult<std::string>;
  // The flag asks for the messages on the server to be deleted along with the conversation, which
  // the two fetches below verify.
  const R gone = convAwait<R>(
      [&](auto done) { manager->deleteServerConversation("bob", QuaroChatConversationType::Chat, true, done); });
  ASSERT_TRUE(gone.hasValue()) << gone.error().errorDescription();
  EXPECT_FALSE(service.chatRest().conversations("alice").contains("bob"));
  // With its server messages: a later fetch finds no history, over the connection and over
  // REST; bob's side keeps its own.
  const auto emptied = manager->fetchHistoryMessagesFromServer("bob", QuaroChatConversationType::Chat, "", 10);
  ASSERT_TRUE(emptied.hasValue()) << emptied.error().errorDescription();
  EXPECT_TRUE(emptied->list.empty()) << ::testing::PrintToString(convTexts(emptied->list));
  using Page = QuaroChatResult<QuaroChatCursorResult<Manager::MessagePtr>>;
  // The same question over the other route, with no filter options. The two routes must agree, or
  // deleted messages would come back depending on which call an application uses.
  const Page emptiedOverRest = convAwait<Page>([&](auto done) {
    manager->fetchMessagesFromServerBy("bob", QuaroChatConversationType::Chat, "", 10, std::nullopt, done);
  });
  ASSERT_TRUE(emptiedOverRest.hasValue()) << emptiedOverRest.error().errorDescription();
  EXPECT_TRUE(emptiedOverRest->list.empty()) << ::testing::PrintToString(convTexts(emptiedOverRest->list));
  const auto kept = chat(*bob)->fetchHistoryMessagesFromServer("alice", QuaroChatConversationType::Chat, "", 10);
  ASSERT_TRUE(kept.hasValue()) << kept.error().errorDescription();
  EXPECT_EQ(convTexts(kept->list), (std::vector<std::string>{"two", "three"}));
  const R noId = convAwait<R>(
      [&](auto done) { manager->deleteServerConversation("", QuaroChatConversationType::Chat, true, done); });
  ASSERT_FALSE(noId.hasValue());
  EXPECT_EQ(noId.error().code(), QuaroChatErrorCode::InvalidConversation);

  // Everything, on the server too: bob's side keeps its copy.
  ASSERT_EQ(awaitError([&](auto done) { manager->deleteAllMessagesAndConversations(true, done); }), std::nullopt);
  EXPECT_EQ(manager->getAllConversations(), Manager::ConversationList{});
  // Reads the service's own record instead of asking through a client, so messages left on the
  // server cannot hide behind an emptied local store.
  EXPECT_TRUE(service.chat().roamingHistoryOf("alice").empty());
  EXPECT_FALSE(service.chat().roamingHistoryOf("bob").empty());
}

TEST_F(QuaroChatManagerConversationsTest, ServerHistoryPagesBothWaysAndFilters) {
  auto bobReceiver = std::make_shared<ConvReceiver>();
  auto bob = loggedIn("bob", bobReceiver);
  {
    // Alice's client is gone at the end of this block. Bob's fetches below therefore depend on
    // what the service keeps and not on her being connected.
    auto alice = loggedIn("alice");
    for (int i = 1; i <= 5; ++i) sendText(*alice, "bob", "m" + std::to_string(i));
  }
  ASSERT_TRUE(bobReceiver->waitFor(5));
  auto manager = chat(*bob);
  const auto type = QuaroChatConversationType::Chat;

  // Without a cursor the page starts at the newest message and holds the last two, yet inside the
  // page the older one comes first: "m4", "m5".
  const auto newest = manager->fetchHistoryMessagesFromServer("alice", type, "", 2);
  ASSERT_TRUE(newest.hasValue()) << newest.error().errorDescription();
  EXPECT_EQ(convTexts(newest->list), (std::vector<std::string>{"m4", "m5"}));
  ASSERT_FALSE(newest->cursor.empty());
  // The cursor carries on where the first page ended, towards older messages, so "m2" and "m3"
  // follow with neither a gap nor a repeat.
  const auto older = manager->fetchHistoryMessagesFromServer("alice", type, newest->cursor, 2);
  ASSERT_TRUE(older.hasValue());
  EXPECT_EQ(convTexts(older->list), (std::vector<std::string>{"m2", "m3"}));
  // Downwards and without a cursor, reading starts at the oldest message: three of five give m1 to
  // m3.
  const auto oldest = manager->fetchHistoryMessagesFromServer(
      "alice", type, "", QuaroChatMessageSearchDirection::Down, 3);
  ASSERT_TRUE(oldest.hasValue());
  EXPECT_EQ(convTexts(oldest->list), (std::vector<std::string>{"m1", "m2", "m3"}));
  // Only 1 reads towards newer messages; 0, 2 and every other value towards older ones.
  struct Way {
    int32_t direction;
    std::vector<std::string> texts;
  };
  // The number is cast into the enum, so values without a defined meaning get through as well. All
  // three give the newest three messages, the same as a search towards older ones.
  for (const Way& way : {Way{0, {"m3", "m4", "m5"}}, Way{2, {"m3", "m4", "m5"}}, Way{-1, {"m3", "m4", "m5"}}}) {
    SCOPED_TRACE(way.direction);
    const auto got = manager->fetchHistoryMessagesFromServer(
        "alice", type, "", static_cast<QuaroChatMessageSearchDirection>(way.direction), 3);
    ASSERT_TRUE(got.hasValue()) << got.error().errorDescription();
    EXPECT_EQ(convTexts(got->list), way.texts);
  }
  // The history fetch reports an empty id as UserIllegalArgument, unlike the deletion of a server
  // conversation, which answers InvalidConversation.
  const auto noId = manager->fetchHistoryMessagesFromServer("", type, "", 2);
  ASSERT_FALSE(noId.hasValue());
  EXPECT_EQ(noId.error().code(), QuaroChatErrorCode::UserIllegalArgument);

  // The filtered query over REST: by sender, by type, a cursor page.
  using Page = QuaroChatResult<QuaroChatCursorResult<Manager::MessagePtr>>;
  QuaroChatFetchServerMessagesOption fromBob;
  // Alice sent all five messages, so asking for those from bob has to give an empty page. A sender
  // filter that was ignored would return messages here.
  fromBob.from = "bob";
  const Page none = convAwait<Page>([&](auto done) { manager->fetchMessagesFromServerBy("alice", type, "", 10, fromBob, done); });
  ASSERT_TRUE(none.hasValue()) << none.error().errorDescription();
  EXPECT_TRUE(none->list.empty());
  QuaroChatFetchServerMessagesOption texts;
  texts.msgTypes = {QuaroChatMessageBodyType::Text};
  texts.direction = QuaroChatMessageSearchDirection::Down;
  const Page first = convAwait<Page>([&](auto done) { manager->fetchMessagesFromServerBy("alice", type, "", 3, texts, done); });
  ASSERT_TRUE(first.hasValue()) << first.error().errorDescription();
  EXPECT_EQ(convTexts(first->list), (std::vector<std::string>{"m1", "m2", "m3"}));
  // The same options go along with the cursor. Five messages in pages of three leave two for this
  // one.
  const Page rest =
      convAwait<Page>([&](auto done) { manager->fetchMessagesFromServerBy("alice", type, first->cursor, 3, texts, done); });
  ASSERT_TRUE(rest.hasValue());
  EXPECT_EQ(convTexts(rest->list), (std::vector<std::string>{"m4", "m5"}));
  // The last page's cursor says nothing follows; handed back, it fetches an empty page.
  EXPECT_EQ(rest->cursor, "undefined");
  const Page past =
      convAwait<Page>([&](auto done) { manager->fetchMessagesFromServerBy("alice", type, rest->cursor, 3, texts, done); });
  ASSERT_TRUE(past.hasValue()) << past.error().errorDescription();
  EXPECT_TRUE(past->list.empty());
  EXPECT_EQ(past->cursor, "undefined");
}

TEST_F(QuaroChatManagerConversationsTest, ServerHistoryPagesToTheEndWhereItsCursorSaysSo) {
  auto bobReceiver = std::make_shared<ConvReceiver>();
  auto bob = loggedIn("bob", bobReceiver);
  {
    auto alice = loggedIn("alice");
    for (int i = 1; i <= 5; ++i) sendText(*alice, "bob", "m" + std::to_string(i));
  }
  ASSERT_TRUE(bobReceiver->waitFor(5));
  auto manager = chat(*bob);
  const auto type = QuaroChatConversationType::Chat;
  using Pages = std::vector<std::vector<std::string>>;
  constexpr int kMostPages = 6;  // three pages hold the history; a cursor that never ends stops here

  // Over the chat connection: each page oldest first, and an empty cursor after the last.
  Pages pulled;
  // For this route an empty cursor means both start and end. The loop therefore tests it after a
  // fetch and not before, or it would stop without reading anything.
  std::string cursor;
  for (int page = 0; page < kMostPages; ++page) {
    const auto got = manager->fetchHistoryMessagesFromServer("alice", type, cursor, 2);
    ASSERT_TRUE(got.hasValue()) << got.error().errorDescription();
    pulled.push_back(convTexts(got->list));
    cursor = got->cursor;
    if (cursor.empty()) break;
  }
  // Five messages in pages of two make three pages, each older than the one before. A cursor that
  // failed to end would add pages up to the limit and break the comparison.
  EXPECT_EQ(pulled, (Pages{{"m4", "m5"}, {"m2", "m3"}, {"m1"}}));
  EXPECT_EQ(cursor, "");

  // Over REST: each page in the server's order, newest first towards older messages, and the
  // last page's cursor "undefined", which is not sent back.
  using Page = QuaroChatResult<QuaroChatCursorResult<Manager::MessagePtr>>;
  Pages queried;
  // Starts the second walk from the newest message again.
  cursor.clear();
  for (int page = 0; page < kMostPages; ++page) {
    const Page got = convAwait<Page>(
        [&](auto done) { manager->fetchMessagesFromServerBy("alice", type, cursor, 2, std::nullopt, done); });
    ASSERT_TRUE(got.hasValue()) << got.error().errorDescription();
    queried.push_back(convTexts(got->list));
    cursor = got->cursor;
    // This route marks its end with a value that is not empty, so testing for an empty cursor as
    // above would not stop the loop.
    if (cursor == kServerHistoryLastPageCursor) break;
  }
  // The same split into pages as over the connection, but newest first within each: "m5", "m4"
  // here against "m4", "m5" there. Code that moves from one route to the other has to turn the
  // pages round.
  EXPECT_EQ(queried, (Pages{{"m5", "m4"}, {"m3", "m2"}, {"m1"}}));
  EXPECT_EQ(cursor, "undefined");
}

// Two equal fetches overlap and each must get the full page. An answer that went to the wrong
// caller, or to one of them alone, would leave the other without a result.
TEST_F(QuaroChatManagerConversationsTest, ASecondHistoryFetchWhileOneRunsGetsItsOwnPage) {
  auto bobReceiver = std::make_shared<ConvReceiver>();
  auto bob = loggedIn("bob", bobReceiver);
  {
    auto alice = loggedIn("alice");
    for (int i = 1; i <= 3; ++i) sendText(*alice, "bob", "m" + std::to_string(i));
  }
  ASSERT_TRUE(bobReceiver->waitFor(3));
  // Delays the replies so that the first fetch is still waiting when the second one starts. With
  // quick answers they would simply run one after the other.
  service.chat().setReplyDelay(300ms);
  auto manager = chat(*bob);
  using Page = QuaroChatResult<QuaroChatCursorResult<Manager::MessagePtr>>;
  auto fetch = [&] {
    // The async policy gives each fetch its own thread. A deferred start would run each one at its
    // get(), in sequence, and nothing would overlap.
    return std::async(std::launch::async, [&] {
      return convAwait<Page>([&](auto done) {
        manager->asyncFetchHistoryMessagesFromServer("alice", QuaroChatConversationType::Chat, "", 10, done);
      });
    });
  };
  auto one = fetch();
  auto two = fetch();
  for (auto* page : {&one, &two}) {
    const Page result = page->get();
    ASSERT_TRUE(result.hasValue()) << result.error().errorDescription();
    EXPECT_EQ(convTexts(result->list), (std::vector<std::string>{"m1", "m2", "m3"}));
  }
  service.chat().setReplyDelay(0ms);
}

TEST_F(QuaroChatManagerConversationsTest, LocalSearchByKeywordAndByType) {
  auto bobReceiver = std::make_shared<ConvReceiver>();
  auto bob = loggedIn("bob", bobReceiver);
  auto alice = loggedIn("alice");
  sendText(*alice, "bob", "hello there");
  // A message without text, placed between the two texts, so that the type searches have something
  // to leave out and something to find.
  send(*alice, "bob", QuaroChatLocationMessageBody::initWithLatitude(1.5, 2.5, "harbour"));
  sendText(*alice, "bob", "good bye");
  ASSERT_TRUE(bobReceiver->waitFor(3));
  auto manager = chat(*bob);
  const auto up = QuaroChatMessageSearchDirection::Up;

  EXPECT_EQ(convTexts(manager->loadMessagesWithKeyword("hello", -1, 10, "", up)), std::vector<std::string>{"hello there"});
  // The page comes in time order, whichever way it was searched.
  EXPECT_EQ(convTexts(manager->loadMessagesWithType(QuaroChatMessageBodyType::Text, -1, 10, "alice", up)),
            (std::vector<std::string>{"hello there", "good bye"}));
  // The sender limits the search: the same type and count as above, but nobody named carl has
  // written anything.
  EXPECT_TRUE(manager->loadMessagesWithType(QuaroChatMessageBodyType::Text, -1, 10, "carl", up).empty());
  // A count of 0 is raised to 1, so one of the two texts is returned and not an empty list.
  EXPECT_EQ(manager->loadMessagesWithType(QuaroChatMessageBodyType::Text, -1, 0, "", up).size(), 1u);  // at least one
  using R = QuaroChatResult<Manager::MessageList>;
  // The type is named twice and the message must still appear once. A search run separately for
  // each entry and then joined would return it twice.
  const R both = convAwait<R>([&](auto done) {
    manager->searchMessagesWithTypes({QuaroChatMessageBodyType::Location, QuaroChatMessageBodyType::Location}, -1, 10,
                                     "", up, done);
  });
  ASSERT_TRUE(both.hasValue());
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ(both->front()->body()->type(), QuaroChatMessageBodyType::Location);
  // The completion form also takes a scope, here the content, and finds the text by a word from
  // its end.
  const R scoped = convAwait<R>([&](auto done) {
    manager->loadMessagesWithKeyword("bye", -1, 10, "", up, QuaroChatMessageSearchScope::Content, done);
  });
  ASSERT_TRUE(scoped.hasValue());
  EXPECT_EQ(convTexts(*scoped), std::vector<std::string>{"good bye"});
  // The conversation's own search sees the same store.
  auto conversation = manager->getConversationWithConvId("alice");
  ASSERT_NE(conversation, nullptr);
  EXPECT_EQ(convTexts(conversation->loadMessagesWithKeyword("hello", -1, 10, "", up)),
            std::vector<std::string>{"hello there"});

  ASSERT_FALSE(bob->logout(true).has_value());
  // The blocking form has no way to report an error and answers with an empty list after the
  // logout. The completion form below says UserNotLogin, so a caller who must tell "nothing found"
  // from "not logged in" needs that one.
  EXPECT_TRUE(manager->loadMessagesWithKeyword("hello", -1, 10, "", up).empty());
  const R loggedOut = convAwait<R>([&](auto done) { manager->loadMessagesWithType(QuaroChatMessageBodyType::Text, -1, 10, "", up, done); });
  ASSERT_FALSE(loggedOut.hasValue());
  EXPECT_EQ(loggedOut.error().code(), QuaroChatErrorCode::UserNotLogin);
}

TEST_F(QuaroChatManagerConversationsTest, TranslationReportsPinnedMessagesAndCounts) {
  // The language list and the translated text are prepared separately: the first answers
  // fetchSupportedLanguages, the second is what the service returns as the translation into "de".
  service.chatRest().addSupportedLanguage("de", "German", "Deutsch");
  service.chatRest().setTranslation("de", "hallo");
  auto bobReceiver = std::make_shared<ConvReceiver>();
  auto bob = loggedIn("bob", bobReceiver);
  auto alice = loggedIn("alice");
  auto hello = sendText(*alice, "bob", "hello");
  auto place = send(*alice, "bob", QuaroChatLocationMessageBody::initWithLatitude(1.5, 2.5, "harbour"));
  ASSERT_TRUE(bobReceiver->waitFor(2));
  auto manager = chat(*alice);

  using Languages = QuaroChatResult<std::vector<QuaroChatTranslateLanguage>>;
  const Languages languages = convAwait<Languages>([&](auto done) { manager->fetchSupportedLanguages(done); });
  ASSERT_TRUE(languages.hasValue()) << languages.error().errorDescription();
  EXPECT_EQ(languages.value(), (std::vector<QuaroChatTranslateLanguage>{{"de", "German", "Deutsch"}}));
  using R = QuaroChatResult<Manager::MessagePtr>;
  // The empty entry in the language list is no obstacle. The message ends up with a single
  // translation, for "de", and none under an empty key.
  const R translated = convAwait<R>([&](auto done) { manager->translateMessage(hello, {"", "de"}, done); });
  ASSERT_TRUE(translated.hasValue()) << translated.error().errorDescription();
  EXPECT_EQ(translated.value(), hello) << "the message passed in comes back";
  auto body = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(translated.value()->body());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->translations(), (std::map<std::string, std::string>{{"de", "hallo"}}));
  // A location has nothing to translate. The refusal names the reason in its text, which the check
  // below compares in full.
  const R notText = convAwait<R>([&](auto done) { manager->translateMessage(place, {"de"}, done); });
  ASSERT_FALSE(notText.hasValue());
  EXPECT_EQ(notText.error().errorDescription(), "message type is not text");

  EXPECT_EQ(awaitError([&](auto done) { manager->reportMessageWithId(hello->messageId(), "spam", "too loud", done); }),
            std::nullopt);
  // Counted at the service, since a completion without an error would not prove that the report
  // arrived.
  ASSERT_EQ(service.chatRest().reports().size(), 1u);

  const R pinned = convAwait<R>([&](auto done) { manager->pinMessage(hello->messageId(), done); });
  ASSERT_TRUE(pinned.hasValue()) << pinned.error().errorDescription();
  ASSERT_NE(pinned.value(), nullptr);
  ASSERT_NE(pinned.value()->pinnedInfo(), nullptr);
  // The pin records who made it, here the user of this client and not the other side of the
  // conversation.
  EXPECT_EQ(pinned.value()->pinnedInfo()->operatorId(), "alice");
  using List = QuaroChatResult<Manager::MessageList>;
  const List listed = convAwait<List>([&](auto done) { manager->getPinnedMessagesFromServer("bob", done); });
  ASSERT_TRUE(listed.hasValue()) << listed.error().errorDescription();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front()->messageId(), hello->messageId());
  // No message has the id "404", so the request fails with MessageInvalid instead of passing as a
  // pin that was already gone.
  const R unknown = convAwait<R>([&](auto done) { manager->unpinMessage("404", done); });
  ASSERT_FALSE(unknown.hasValue());
  EXPECT_EQ(unknown.error().code(), QuaroChatErrorCode::MessageInvalid);

  using Count = QuaroChatResult<int64_t>;
  const Count count = convAwait<Count>([&](auto done) { manager->getMessageCountWithCompletion(done); });
  ASSERT_TRUE(count.hasValue());
  // The two are the greeting and the location that alice sent. Translating, reporting and pinning
  // added no message.
  EXPECT_EQ(count.value(), 2);
  // The bound lies after both messages, so both fall before it and the count drops from 2 to 0.
  ASSERT_EQ(awaitError([&](auto done) { manager->deleteMessagesBefore(UINT64_C(4102444800000), done); }), std::nullopt);
  const Count after = convAwait<Count>([&](auto done) { manager->getMessageCountWithCompletion(done); });
  ASSERT_TRUE(after.hasValue());
  EXPECT_EQ(after.value(), 0);
  ASSERT_FALSE(alice->logout(true).has_value());
  const Count loggedOut = convAwait<Count>([&](auto done) { manager->getMessageCountWithCompletion(done); });
  ASSERT_FALSE(loggedOut.hasValue());
  EXPECT_EQ(loggedOut.error().errorDescription(), "User not login");
}

TEST_F(QuaroChatManagerConversationsTest, GroupReadReceiptsComeInPagesWithTheirCount) {
  // Two receipts for the same message, one with a text and one without. Asked for in pages of one
  // they need two pages, which brings the cursor and the total into play.
  service.chatRest().addGroupReadAck("team", "900", "bob", "seen", 1'700'000'000'100);
  service.chatRest().addGroupReadAck("team", "900", "carl", "", 1'700'000'000'200);
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  using Page = QuaroChatResult<QuaroChatGroupMessageAckPage>;
  // The message id comes first and the group second, the reverse of the order in which the
  // receipts were added to the service above.
  const Page first =
      convAwait<Page>([&](auto done) { manager->asyncFetchGroupMessageAcksFromServer("900", "team", "", 1, done); });
  ASSERT_TRUE(first.hasValue()) << first.error().errorDescription();
  // The total covers all receipts of the message, not those on this page: it is 2 although the
  // page holds 1.
  EXPECT_EQ(first->totalCount, 2);
  ASSERT_EQ(first->result.list.size(), 1u);
  EXPECT_EQ(first->result.list[0].from, "bob");
  EXPECT_EQ(first->result.list[0].content, "seen");
  EXPECT_EQ(first->result.list[0].messageId, "900");
  const Page second = convAwait<Page>(
      [&](auto done) { manager->asyncFetchGroupMessageAcksFromServer("900", "team", first->result.cursor, 1, done); });
  ASSERT_TRUE(second.hasValue());
  ASSERT_EQ(second->result.list.size(), 1u);
  EXPECT_EQ(second->result.list[0].from, "carl");
  // An empty cursor marks the last page here, so a caller can stop without asking for a further,
  // empty one.
  EXPECT_TRUE(second->result.cursor.empty());

  ASSERT_FALSE(alice->logout(true).has_value());
  const Page loggedOut =
      convAwait<Page>([&](auto done) { manager->asyncFetchGroupMessageAcksFromServer("900", "team", "", 1, done); });
  ASSERT_FALSE(loggedOut.hasValue());
  EXPECT_EQ(loggedOut.error().errorDescription(), "User not login");
}

// The receipts' texts become strings as every text the server sends: one that is not UTF-8 (a
// lone surrogate escape in the reply decodes to such bytes) reads "".
TEST_F(QuaroChatManagerConversationsTest, GroupReadReceiptTextsThatAreNotUtf8ReadAsEmpty) {
  service.chatRest().addGroupReadAck("team", "901", "dave", "seen", 1'700'000'000'300);
  // Lets the service build its normal answer and then changes the finished text. Answers to other
  // requests, the login among them, pass through as they are.
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    auto answer = service.dispatch(request);
    if (request.uri.find("/acks/") == std::string::npos) return answer;
    // In a raw string the backslash stays as written, so the reply carries the escape itself and
    // the client's JSON parser is the one that decodes it.
    for (const auto& [plain, broken] : {std::pair<std::string, std::string>{R"("username":"dave")", R"("username":"d\udcffve")"},
                                        {R"("ack_content":"seen")", R"("ack_content":"se\udcffen")"}}) {
      // A pattern that is not found leaves the answer unchanged. The test would then read "dave"
      // and "seen" and fail, so a change in the reply's format cannot go unnoticed.
      if (const size_t at = answer.body.find(plain); at != std::string::npos) answer.body.replace(at, plain.size(), broken);
    }
    return answer;
  });
  auto alice = loggedIn("alice");
  auto manager = chat(*alice);
  using Page = QuaroChatResult<QuaroChatGroupMessageAckPage>;
  const Page page =
      convAwait<Page>([&](auto done) { manager->asyncFetchGroupMessageAcksFromServer("901", "team", "", 10, done); });
  ASSERT_TRUE(page.hasValue()) << page.error().errorDescription();
  ASSERT_EQ(page->result.list.size(), 1u);
  // Just the two damaged texts are emptied. The receipt itself stays on the page, and its message
  // id and receipt id are still readable.
  EXPECT_EQ(page->result.list[0].from, "");
  EXPECT_EQ(page->result.list[0].content, "");
  EXPECT_EQ(page->result.list[0].messageId, "901");
  EXPECT_EQ(page->result.list[0].readAckId, "set-1");
}

// The constructor takes the mark first and the page size second, both plain numbers that are
// easily swapped. The values 3 and 10 differ so that a swap would show.
TEST(QuaroChatConversationFilterTest, MadeWithMarkAndPageSizeOrBothZero) {
  const QuaroChatConversationFilter filter(3, 10);
  EXPECT_EQ(filter.mark, 3);
  EXPECT_EQ(filter.pageSize, 10);
  EXPECT_EQ(QuaroChatConversationFilter(), (QuaroChatConversationFilter{0, 0}));
  QuaroChatConversationFilter changed;
  // The fields are set one by one in the opposite order, and the result must equal the constructed
  // filter: equality depends on the values, not on how they got there.
  changed.pageSize = 10;
  changed.mark = 3;
  EXPECT_EQ(changed, filter);
}

}  // namespace
}  // namespace quarochat::test
