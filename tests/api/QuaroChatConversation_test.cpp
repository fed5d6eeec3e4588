// The public conversation over a real per-user store: live properties, message edits with their
// checks, conversation-wide edits, and the blocking and non-blocking page loads.
#include "api/QuaroChatConversation.h"
#include "api/QuaroChatCoreAccess.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "api/Platform/QuaroChatDispatchQueue.h"
#include "api/QuaroChatLoginState.h"
#include "quarochat/QuaroChatTextMessageBody.h"
#include "src/store/XQConversation.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace quaro {

using namespace quarochat;
namespace {

using tenvik::XQConversation;
using tenvik::XQMessage;
using tenvik::XQMessageBody;
using tenvik::test::sentMessage;
using tenvik::test::textMessage;

// Keeps the order of the page, so comparing its result with a list checks the sort order as well
// as the content.
std::vector<std::string> ids(const QuaroChatConversation::MessageList& messages) {
  std::vector<std::string> result;
  for (const auto& message : messages) result.push_back(message->messageId());
  return result;
}

// What a non-blocking load handed to its completion, and whether it ran on the main queue.
struct Completed {
  // Stays nullopt when the load failed, which is different from an empty list, the answer of a
  // load that ran and found nothing.
  std::optional<QuaroChatConversation::MessageList> messages;
  std::shared_ptr<QuaroChatError> error;
  bool onMainQueue = false;
};

// Each test gets one stored conversation with "bob", held as |core|, and reaches it through two
// public wrappers: |subject| around |core| and |empty| around null. Tests change |core| directly
// to see what the wrapper makes of it, and switch the login state with setLoggedIn(), which starts
// out true. The conversation has no messages until a test calls storeMessages() or inserts its
// own.
class ConversationApiTest : public tenvik::test::StoreTest {
 protected:
  void SetUp() override {
    openPlain();
    core = store->createConversation("bob", XQConversation::CHAT, "");
    ASSERT_TRUE(store->insertConversation(core));
    subject = QuaroChatConversation::initWithCoreConversation(core);
    empty = QuaroChatConversation::initWithCoreConversation(nullptr);
    setLoggedIn(true);
  }
  // The provider is set through a static call and so outlives the fixture; clearing it keeps one
  // test's login state out of the next.
  void TearDown() override { QuaroChatLoginState::setProvider(nullptr); }

  void setLoggedIn(bool loggedIn) {
    // Captures the flag by value, so the provider never refers back to the fixture; a change of
    // state needs a new call, which replaces the provider.
    QuaroChatLoginState::setProvider([loggedIn] { return loggedIn; });
  }
  // Stores three text messages r1..r3 (times 100..300) and one image i1 (time 400).
  void storeMessages() {
    // ASSERT_TRUE returns from this helper only: after a failed insert the calling test still runs
    // on, with fewer messages than it counts on.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(core->insertMessage(textMessage("r" + std::to_string(i), "bob", 100 * i)));
    }
    ASSERT_TRUE(core->insertMessage(sentMessage("i1", "bob", 400, tenvik::test::bodyOfType(XQMessageBody::IMAGE))));
  }
  // Runs |start| with a completion and waits for it.
  static Completed await(const std::function<void(QuaroChatConversation::MessageListCompletion)>& start) {
    // |start| must lead to exactly one call of its completion: get() waits without a time limit,
    // and a second set_value() would throw. The wait also blocks the test's thread, so the
    // completion has to run on another thread or before |start| returns. Capturing |done| by
    // reference relies on this wait, which keeps it alive until the value is there.
    std::promise<Completed> done;
    start([&](std::optional<QuaroChatConversation::MessageList> messages, std::shared_ptr<QuaroChatError> error) {
      // isCurrent() is asked inside the completion, since the answer depends on the thread that
      // runs it; asked after get() it would describe the test's thread.
      done.set_value({std::move(messages), std::move(error), QuaroChatDispatchQueue::mainQueue()->isCurrent()});
    });
    return done.get_future().get();
  }

  std::shared_ptr<XQConversation> core;
  std::shared_ptr<QuaroChatConversation> subject;
  std::shared_ptr<QuaroChatConversation> empty;
};

// Uses a second wrapper, |other|, around the same core: a change made through |core| or |subject|
// must show in the other objects at once, which fails if a wrapper keeps copies of the values.
TEST_F(ConversationApiTest, PropertiesAreReadLiveFromTheSharedCoreConversation) {
  storeMessages();
  auto other = QuaroChatConversation::initWithCoreConversation(core);
  EXPECT_EQ(other->conversationId(), "bob");
  EXPECT_EQ(other->type(), QuaroChatConversationTypeChat);
  // Only r1, r2 and r3 count as unread; i1 is built by sentMessage() and adds to the total of 4
  // alone.
  EXPECT_EQ(other->unreadMessagesCount(), 3);
  EXPECT_EQ(other->messagesCount(), 4);
  EXPECT_EQ(other->latestMessage()->messageId(), "i1");
  // i1 (time 400) is the newest message but was sent, so the newest received one is r3 (time 300).
  EXPECT_EQ(other->lastReceivedMessage()->messageId(), "r3");
  EXPECT_EQ(other->latestMessageFromOthers()->messageId(), "r3");
  EXPECT_FALSE(other->isPinned());
  core->setPin(true);
  core->setPinnedTime(1234);
  EXPECT_TRUE(subject->isPinned());
  EXPECT_EQ(subject->pinnedTime(), 1234);
  ASSERT_TRUE(subject->markAllMessagesAsRead());
  EXPECT_EQ(other->unreadMessagesCount(), 0);

  subject->setIsChatThread(true);  // only recorded: the core decides
  EXPECT_FALSE(subject->isChatThread());
  core->setIsThread(true);
  EXPECT_TRUE(other->isChatThread());

  // Stored values 0, 1 and 2 come through unchanged; the values above that range tried here, 3 and
  // 5, read as 0.
  for (const auto& [stored, expected] : std::vector<std::pair<unsigned, long>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {5, 0}}) {
    core->setRemindType(stored);
    EXPECT_EQ(subject->disturbType(), expected) << stored;
  }

  // Without a core conversation every getter reads its empty value.
  EXPECT_EQ(empty->conversationId(), "");
  EXPECT_EQ(empty->unreadMessagesCount(), 0);
  EXPECT_EQ(empty->messagesCount(), 0);
  EXPECT_FALSE(empty->isPinned());
  EXPECT_EQ(empty->pinnedTime(), 0);
  EXPECT_EQ(empty->latestMessage(), nullptr);
  EXPECT_EQ(empty->lastReceivedMessage(), nullptr);
  EXPECT_EQ(empty->disturbType(), 0);
  EXPECT_TRUE(empty->marks().empty());
  EXPECT_EQ(empty->ext(), std::nullopt);
  EXPECT_EQ(empty->pinnedMessages(), std::nullopt);
}

// Bit N of the stored value stands for mark N: 0b101 has bits 0 and 2 set and gives {0, 2}.
TEST_F(ConversationApiTest, MarksListEverySetBitAscending) {
  const std::vector<std::pair<int64_t, std::vector<int64_t>>> cases = {
      {0, {}},
      {0b101, {0, 2}},
      {int64_t{1} << 40, {40}},
      // The sign bit is mark 63, not the end of the list.
      {static_cast<int64_t>((uint64_t{1} << 63) | 0b10), {1, 63}},
  };
  for (const auto& [bits, expected] : cases) {
    core->setMarkValue(bits);
    EXPECT_EQ(subject->marks(), expected) << bits;
  }
}

TEST_F(ConversationApiTest, ExtensionIsAJsonObjectInTheStoredText) {
  EXPECT_EQ(subject->ext(), std::nullopt);
  // The last two texts are valid JSON, but their top level is an array and a string; anything but
  // an object reads as no extension.
  for (const char* text : {"not json", "[1,2]", "\"text\""}) {
    core->setExtField(text);
    EXPECT_EQ(subject->ext(), std::nullopt) << text;
  }
  // The number goes in as int64_t and must come back as int64_t, or the comparison of the two
  // dictionaries below would fail.
  subject->setExt({{"k", "v"}, {"n", int64_t{3}}});
  EXPECT_EQ(core->extField(), R"({"k":"v","n":3})");
  EXPECT_EQ(subject->ext(), (QuaroChatDictionary{{"k", "v"}, {"n", int64_t{3}}}));
  // A dictionary JSON cannot carry leaves the stored text alone.
  subject->setExt({{"nan", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(core->extField(), R"({"k":"v","n":3})");
  // An empty dictionary clears the stored text to "" and does not write "{}".
  subject->setExt({});
  EXPECT_EQ(core->extField(), "");

  core->setExtField(R"({"a":1})");
  core->setIsThread(true);
  // Once the core conversation is a thread, setExt() changes nothing: {"a":1} set before stays.
  subject->setExt({{"b", int64_t{2}}});
  EXPECT_EQ(core->extField(), R"({"a":1})");
}

TEST_F(ConversationApiTest, MessageEditsCheckMessageThenLoginThenStore) {
  auto message = QuaroChatCoreAccess::initWithCoreMessage(textMessage("m1", "bob", 100));
  auto hollow = QuaroChatCoreAccess::initWithCoreMessage(nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<QuaroChatConversation> conversation;
    std::shared_ptr<QuaroChatMessage> message;
    bool loggedIn;
    long code;  // 0: success
  };
  // The first row breaks two rules at once, a null message while logged out, and expects 500, not
  // 201: the message is checked before the login. The successful row comes last, because the steps
  // after the loop need m1 stored and the login state left true.
  const std::vector<Case> cases = {
      {"null message", subject, nullptr, false, 500},
      {"message without core message", subject, hollow, true, 500},
      {"logged out", subject, message, false, 201},
      {"no core conversation", empty, message, true, 3},
      {"stored", subject, message, true, 0},
  };
  for (const Case& c : cases) {
    setLoggedIn(c.loggedIn);
    std::shared_ptr<QuaroChatError> error;
    c.conversation->insertMessage(c.message, &error);
    EXPECT_EQ(error ? error->code() : 0, c.code) << c.name;
    if (c.code != 0) {
      EXPECT_FALSE(c.conversation->insertMessage(c.message)) << c.name;
    }
  }
  std::shared_ptr<QuaroChatError> error;
  subject->insertMessage(nullptr, &error);
  EXPECT_EQ(error->errorDescription(), "Invalid message");
  // |error| still holds "Invalid message" from the call before, so the null expected next shows
  // that a success resets the caller's error. It also shows that appending the already stored m1
  // is no failure.
  subject->appendMessage(message, &error);
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(subject->updateMessage(message));

  auto loaded = subject->loadMessageWithId("m1", &error);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(loaded->messageId(), "m1");
  EXPECT_EQ(subject->loadMessageWithId("missing", &error), nullptr);
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(error->errorDescription(), "Database operation failed");
  EXPECT_FALSE(subject->markMessageAsReadWithId("missing"));

  EXPECT_TRUE(subject->markMessageAsReadWithId("m1"));
  // Reads the flag back from the store, not from the wrapper, to prove that the change was
  // written.
  EXPECT_TRUE(store->loadMessage("m1", false)->isRead());
  EXPECT_TRUE(subject->deleteMessageWithId("m1"));
  EXPECT_EQ(subject->loadMessageWithId("m1"), nullptr);

  // The id check comes before the login test.
  setLoggedIn(false);
  subject->deleteMessageWithId("", &error);
  EXPECT_EQ(error->code(), 500);
  // m1 was deleted above, yet the code is 201 and not the 3 of a missing message: the login test
  // comes before the lookup in the store.
  subject->markMessageAsReadWithId("m1", &error);
  EXPECT_EQ(error->code(), 201);
  EXPECT_EQ(error->errorDescription(), "Not login");
}

TEST_F(ConversationApiTest, ConversationWideEdits) {
  storeMessages();
  std::shared_ptr<QuaroChatError> error;
  setLoggedIn(false);
  subject->deleteAllMessages(&error);
  EXPECT_EQ(error->code(), 201);
  EXPECT_FALSE(subject->markAllMessagesAsRead());
  EXPECT_EQ(subject->messagesCount(), 4);

  setLoggedIn(true);
  empty->markAllMessagesAsRead(&error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_TRUE(subject->markAllMessagesAsRead());
  EXPECT_EQ(subject->unreadMessagesCount(), 0);

  struct Range {
    int64_t start, end;
    long code;
  };
  // A start after the end, or an end below 0, gives 110, while a negative start alone is accepted.
  // Of the two valid ranges, -10..0 matches nothing, as the oldest message has time 100, and
  // 150..250 removes r2 (time 200), leaving r1, r3 and i1 for the checks below.
  for (const Range& r : std::vector<Range>{{10, 5, 110}, {-10, -1, 110}, {-10, 0, 0}, {150, 250, 0}}) {
    auto result = subject->removeMessagesStart(r.start, r.end);
    EXPECT_EQ(result ? result->code() : 0, r.code) << r.start << ".." << r.end;
  }
  EXPECT_EQ(subject->removeMessagesStart(10, 5)->errorDescription(), "Param Invalid");
  // Here a missing core conversation gives 107, unlike the 3 that markAllMessagesAsRead() reports
  // for it above.
  EXPECT_EQ(empty->removeMessagesStart(0, 5)->code(), 107);
  EXPECT_EQ(ids(*subject->loadMoreMessagesFromId("", 10, QuaroChatMessageSearchDirectionUp)),
            (std::vector<std::string>{"r1", "r3", "i1"}));

  tenvik::test::TestLogCapture capture;
  EXPECT_EQ(subject->getMessageCountStart(300, 100), 0);
  EXPECT_NE(capture.text().find("getMessageCountStart error:startTime > endTime,return 0"), std::string::npos);
  EXPECT_EQ(subject->getMessageCountStart(0, 10000), 3);

  EXPECT_TRUE(subject->deleteAllMessages());
  EXPECT_EQ(subject->messagesCount(), 0);
}

TEST_F(ConversationApiTest, BlockingLoadsConvertTheirArguments) {
  storeMessages();
  const auto up = QuaroChatMessageSearchDirectionUp;
  const auto down = QuaroChatMessageSearchDirectionDown;
  // Newer family: a count below 1 asks for one message.
  EXPECT_EQ(ids(subject->loadMessagesStartFromId("", 0, up)), (std::vector<std::string>{"i1"}));
  // With an empty start id, searching down begins at the oldest message and searching up at the
  // newest.
  EXPECT_EQ(ids(subject->loadMessagesStartFromId("", -5, down)), (std::vector<std::string>{"r1"}));
  // The start message r3 is itself left out, and the page runs from old to new even though the
  // search goes up.
  EXPECT_EQ(ids(subject->loadMessagesStartFromId("r3", 10, up)), (std::vector<std::string>{"r1", "r2"}));
  // Public type 1 is the core's text.
  EXPECT_EQ(ids(subject->loadMessagesWithType(1 /* text */, -1, 10, "", up)),
            (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(ids(subject->loadMessagesWithType(2 /* image */, -1, 10, "", up)),
            (std::vector<std::string>{"i1"}));
  // 0 and 10 match no public type and give an empty page instead of messages of some default type.
  EXPECT_TRUE(subject->loadMessagesWithType(0, -1, 10, "", up).empty());
  EXPECT_TRUE(subject->loadMessagesWithType(10, -1, 10, "", up).empty());
  EXPECT_EQ(ids(subject->loadMessagesFrom(150, 450, 10)), (std::vector<std::string>{"r2", "r3", "i1"}));
  EXPECT_EQ(ids(subject->loadMessagesWithKeyword("hello", -1, 0, "", up)), (std::vector<std::string>{"r3"}));

  // Older family: a limit of 0 passes, a negative one asks for one.
  EXPECT_EQ(subject->loadMoreMessagesFromId("", 0, up), QuaroChatConversation::MessageList());
  EXPECT_EQ(ids(*subject->loadMoreMessagesFromId("", -5, up)), (std::vector<std::string>{"i1"}));
  EXPECT_EQ(ids(*subject->loadMoreMessagesWithType(1 /* text */, 250, 10, "", up)),
            (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(ids(*subject->loadMoreMessagesContain("hello", -1, 2, "bob", up)),
            (std::vector<std::string>{"r2", "r3"}));
  // Four messages lie in the range but the limit is 2: the newest two are kept, still in ascending
  // order.
  EXPECT_EQ(ids(*subject->loadMoreMessagesFrom(0, 1000, 2)), (std::vector<std::string>{"r3", "i1"}));
  EXPECT_EQ(subject->pinnedMessages(), QuaroChatConversation::MessageList());

  // Logged out: the newer family answers an empty page, the older one still reads the store.
  setLoggedIn(false);
  EXPECT_TRUE(subject->loadMessagesStartFromId("", 10, up).empty());
  EXPECT_EQ(subject->loadMoreMessagesFromId("", 10, up)->size(), 4u);
  // Without a core conversation: empty page and nothing.
  setLoggedIn(true);
  EXPECT_TRUE(empty->loadMessagesStartFromId("", 10, up).empty());
  EXPECT_EQ(empty->loadMoreMessagesFromId("", 10, up), std::nullopt);
  EXPECT_EQ(empty->loadMoreMessagesFrom(0, 1000, 2), std::nullopt);
}

TEST_F(ConversationApiTest, NonBlockingLoadsCompleteOnTheMainQueue) {
  storeMessages();
  const auto up = QuaroChatMessageSearchDirectionUp;
  Completed page = await([&](auto completion) { subject->loadMessagesStartFromId("", 2, up, completion); });
  EXPECT_TRUE(page.onMainQueue);
  EXPECT_EQ(page.error, nullptr);
  EXPECT_EQ(ids(*page.messages), (std::vector<std::string>{"r3", "i1"}));

  page = await([&](auto completion) {
    // Type 2 is listed twice and 0 is no valid type: the repeat must not return i1 twice and the 0
    // must not spoil the search, so the page holds r1, r2, r3 and i1, 4 in total.
    subject->searchMessagesWithTypes({2 /* image */, 1 /* text */,
                                      2 /* image */, 0},
                                     -1, 10, "", up, completion);
  });
  EXPECT_EQ(page.messages->size(), 4u);
  // With no valid type left the answer is an empty page, not nullopt as after a failure.
  page = await([&](auto completion) { subject->searchMessagesWithTypes({0, 42}, -1, 10, "", up, completion); });
  EXPECT_EQ(page.messages, QuaroChatConversation::MessageList());

  page = await([&](auto completion) {
    subject->loadMessagesWithKeyword("hello", -1, 10, "", up, QuaroChatMessageSearchScopeContent, completion);
  });
  EXPECT_EQ(page.messages->size(), 3u);
  page = await([&](auto completion) { subject->loadMessagesFrom(0, 250, 10, completion); });
  EXPECT_EQ(ids(*page.messages), (std::vector<std::string>{"r1", "r2"}));
  page = await([&](auto completion) { subject->loadCustomMsgWithKeyword("event", -1, 10, "", up, completion); });
  EXPECT_EQ(page.messages, QuaroChatConversation::MessageList());

  // A failure found before any search still reaches the completion on the main queue, with an
  // error and no page; the blocking form of this family answers such a call with an empty page.
  page = await([&](auto completion) { empty->loadMessagesWithType(1, -1, 10, "", up, completion); });
  EXPECT_TRUE(page.onMainQueue);
  EXPECT_EQ(page.messages, std::nullopt);
  EXPECT_EQ(page.error->code(), 3);

  setLoggedIn(false);
  page = await([&](auto completion) { subject->loadMessagesWithKeyword("hello", -1, 10, "", up, completion); });
  EXPECT_TRUE(page.onMainQueue);
  EXPECT_EQ(page.messages, std::nullopt);
  EXPECT_EQ(page.error->code(), 201);
  EXPECT_EQ(page.error->errorDescription(), "Not login");

  // Without a completion nothing runs (and nothing crashes).
  subject->loadMessagesFrom(0, 250, 10, nullptr);
}

}  // namespace
}  // namespace quaro
