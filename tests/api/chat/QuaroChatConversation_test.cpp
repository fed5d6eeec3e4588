// The public conversation over a real per-user store: live properties, message edits with their
// checks, conversation-wide edits, and the blocking and non-blocking page loads.
#include "quarochat/QuaroChatConversation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/client/QuaroChatLoginState.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/platform/QuaroChatGlobalQueue.h"
#include "src/store/XQConversation.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace quarochat {
namespace {

using quaro::QuaroChatDispatchQueue;
using quaro::QuaroChatLoginState;

using tenvik::XQConversation;
using tenvik::XQMessage;
using tenvik::XQMessageBody;
using tenvik::test::sentMessage;
using tenvik::test::textMessage;

std::vector<std::string> conversationTestIds(const QuaroChatConversation::MessageList& messages) {
  std::vector<std::string> result;
  for (const auto& message : messages) result.push_back(message->messageId());
  return result;
}

// The same for a page that may not be there: {"nil"} then.
std::vector<std::string> conversationTestIds(const std::optional<QuaroChatConversation::MessageList>& messages) {
  return messages ? conversationTestIds(*messages) : std::vector<std::string>{"nil"};
}

// What a non-blocking load handed to its completion, and whether it ran on the main queue.
struct ConversationLoadCompleted {
  std::optional<QuaroChatConversation::MessageList> messages;
  std::optional<QuaroChatError> error;
  bool onMainQueue = false;
};

class ConversationApiTest : public tenvik::test::StoreTest {
 protected:
  void SetUp() override {
    openPlain();
    core = store->createConversation("bob", XQConversation::CHAT, "");
    ASSERT_TRUE(store->insertConversation(core));
    subject = QuaroChatCoreAccess::initWithCoreConversation(core);
    setLoggedIn(true);
  }
  void TearDown() override { QuaroChatLoginState::setProvider(nullptr); }

  void setLoggedIn(bool loggedIn) {
    QuaroChatLoginState::setProvider([loggedIn] { return loggedIn; });
  }
  // Stores three text messages r1..r3 (times 100..300) and one image i1 (time 400).
  void storeMessages() {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(core->insertMessage(textMessage("r" + std::to_string(i), "bob", 100 * i)));
    }
    ASSERT_TRUE(core->insertMessage(sentMessage("i1", "bob", 400, tenvik::test::bodyOfType(XQMessageBody::IMAGE))));
  }
  // Runs |start| with a completion and waits for it.
  static ConversationLoadCompleted await(const std::function<void(QuaroChatConversation::MessageListCompletion)>& start) {
    std::promise<ConversationLoadCompleted> done;
    start([&](QuaroChatResult<QuaroChatConversation::MessageList> result) {
      ConversationLoadCompleted completed;
      if (result.hasValue()) {
        completed.messages = result.value();
      } else {
        completed.error = result.error();
      }
      completed.onMainQueue = QuaroChatDispatchQueue::mainQueue()->isCurrent();
      done.set_value(std::move(completed));
    });
    return done.get_future().get();
  }
  static int32_t codeOf(const std::optional<QuaroChatError>& error) {
    return error ? static_cast<int32_t>(error->code()) : 0;
  }

  std::shared_ptr<XQConversation> core;
  std::shared_ptr<QuaroChatConversation> subject;
};

TEST_F(ConversationApiTest, PropertiesAreReadLiveFromTheSharedCoreConversation) {
  storeMessages();
  auto other = QuaroChatCoreAccess::initWithCoreConversation(core);
  EXPECT_EQ(other->conversationId(), "bob");
  EXPECT_EQ(other->type(), QuaroChatConversationType::Chat);
  EXPECT_EQ(other->unreadMessagesCount(), 3);
  EXPECT_EQ(other->messagesCount(), 4);
  EXPECT_EQ(other->latestMessage()->messageId(), "i1");
  EXPECT_EQ(other->lastReceivedMessage()->messageId(), "r3");
  EXPECT_EQ(other->latestMessageFromOthers()->messageId(), "r3");
  EXPECT_FALSE(other->isPinned());
  core->setPin(true);
  core->setPinnedTime(1234);
  EXPECT_TRUE(subject->isPinned());
  EXPECT_EQ(subject->pinnedTime(), 1234);
  ASSERT_EQ(subject->markAllMessagesAsRead(), std::nullopt);
  EXPECT_EQ(other->unreadMessagesCount(), 0);

  subject->setIsChatThread(true);  // only recorded: the core decides
  EXPECT_FALSE(subject->isChatThread());
  core->setIsThread(true);
  EXPECT_TRUE(other->isChatThread());

  for (const auto& [stored, expected] : std::vector<std::pair<unsigned, int32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {5, 0}}) {
    core->setRemindType(stored);
    EXPECT_EQ(subject->disturbType(), expected) << stored;
  }
  // Nothing to wrap gives no conversation.
  EXPECT_EQ(QuaroChatCoreAccess::initWithCoreConversation(nullptr), nullptr);
  EXPECT_EQ(QuaroChatCoreAccess::getCoreConversation(*subject), core);
}

TEST_F(ConversationApiTest, ReplacedCoreObjectIsTheConversationEveryCallReaches) {
  storeMessages();
  auto group = store->createConversation("g1", XQConversation::GROUPCHAT, "");
  ASSERT_TRUE(store->insertConversation(group));
  EXPECT_EQ(QuaroChatCoreAccess::coreObject(*subject), core);
  QuaroChatCoreAccess::setCoreObject(*subject, group);
  EXPECT_EQ(QuaroChatCoreAccess::coreObject(*subject), group);
  EXPECT_EQ(QuaroChatCoreAccess::getCoreConversation(*subject), group);
  EXPECT_EQ(subject->conversationId(), "g1");
  EXPECT_EQ(subject->type(), QuaroChatConversationType::GroupChat);
  EXPECT_EQ(subject->messagesCount(), 0);
  QuaroChatCoreAccess::setCoreObject(*subject, nullptr);
  EXPECT_EQ(subject->messagesCount(), 0);
  EXPECT_EQ(subject->latestMessage(), nullptr);
}

// A conversation whose chat manager is gone (here: made without one) still completes each
// server removal once with an error, on the main queue as every completion, never on the
// caller's thread.
TEST_F(ConversationApiTest, ServerRemovalsWithoutTheChatManagerCompleteOnceOnTheMainQueue) {
  test::DrainedMainQueue mainQueue;
  std::vector<std::pair<std::string, std::optional<QuaroChatError>>> outcomes;
  auto record = [&outcomes](const std::string& name) {
    return [&outcomes, name](std::optional<QuaroChatError> error) { outcomes.emplace_back(name, error); };
  };
  subject->removeMessagesFromServerWithTimeStamp(1000, record("by time"));
  subject->removeMessagesFromServerMessageIds({"r1"}, record("by ids"));
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(mainQueue.drain(), 2u);
  const QuaroChatError gone(QuaroChatErrorCode::GeneralError, "The chat manager is gone.");
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, std::optional<QuaroChatError>>>{{"by time", gone}, {"by ids", gone}}));
}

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
  for (const char* text : {"not json", "[1,2]", "\"text\""}) {
    core->setExtField(text);
    EXPECT_EQ(subject->ext(), std::nullopt) << text;
  }
  subject->setExt({{"k", "v"}, {"n", int64_t{3}}});
  EXPECT_EQ(core->extField(), R"({"k":"v","n":3})");
  EXPECT_EQ(subject->ext(), (QuaroChatDictionary{{"k", "v"}, {"n", int64_t{3}}}));
  // A dictionary JSON cannot carry leaves the stored text alone.
  subject->setExt({{"nan", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(core->extField(), R"({"k":"v","n":3})");
  subject->setExt({});
  EXPECT_EQ(core->extField(), "");

  core->setExtField(R"({"a":1})");
  core->setIsThread(true);
  subject->setExt({{"b", int64_t{2}}});
  EXPECT_EQ(core->extField(), R"({"a":1})");
}

TEST_F(ConversationApiTest, AnExtensionHoldingTextThatIsNotUtf8KeepsWhatIsStored) {
  subject->setExt({{"draft", "hello"}});
  const std::string stored = core->extField();
  ASSERT_EQ(stored, R"({"draft":"hello"})");
  // JSON cannot carry such text, in a value, a key or deeper down.
  const std::vector<QuaroChatDictionary> broken = {
      {{"draft", "caf\xe9"}},
      {{"k\xff", "v"}},
      {{"list", QuaroChatList{"ok", QuaroChatDictionary{{"x", "\xc3"}}}}},
  };
  for (const QuaroChatDictionary& ext : broken) {
    subject->setExt(ext);
    EXPECT_EQ(core->extField(), stored);
  }
  EXPECT_EQ(subject->ext(), (QuaroChatDictionary{{"draft", "hello"}}));
}

TEST_F(ConversationApiTest, MessageEditsCheckMessageThenLoginThenStore) {
  auto message = QuaroChatCoreAccess::initWithCoreMessage(textMessage("m1", "bob", 100));
  auto hollow = QuaroChatCoreAccess::initWithCoreMessage(nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<QuaroChatMessage> message;
    bool loggedIn;
    int32_t code;  // 0: success
  };
  const std::vector<Case> cases = {
      {"null message", nullptr, false, 500},
      {"message without core message", hollow, true, 500},
      {"logged out", message, false, 201},
      {"stored", message, true, 0},
  };
  for (const Case& c : cases) {
    setLoggedIn(c.loggedIn);
    EXPECT_EQ(codeOf(subject->insertMessage(c.message)), c.code) << c.name;
  }
  EXPECT_EQ(subject->insertMessage(nullptr)->errorDescription(), "Invalid message");
  EXPECT_EQ(subject->appendMessage(message), std::nullopt);
  EXPECT_EQ(subject->updateMessageChange(message), std::nullopt);

  auto loaded = subject->loadMessageWithId("m1");
  ASSERT_TRUE(loaded.hasValue());
  EXPECT_EQ(loaded.value()->messageId(), "m1");
  auto missing = subject->loadMessageWithId("missing");
  ASSERT_FALSE(missing.hasValue());
  EXPECT_EQ(static_cast<int32_t>(missing.error().code()), 3);
  EXPECT_EQ(missing.error().errorDescription(), "Database operation failed");
  EXPECT_EQ(codeOf(subject->markMessageAsReadWithId("missing")), 3);

  EXPECT_EQ(subject->markMessageAsReadWithId("m1"), std::nullopt);
  EXPECT_TRUE(store->loadMessage("m1", false)->isRead());
  EXPECT_EQ(subject->deleteMessageWithId("m1"), std::nullopt);
  EXPECT_FALSE(subject->loadMessageWithId("m1").hasValue());

  // The id check comes before the login test.
  setLoggedIn(false);
  EXPECT_EQ(codeOf(subject->deleteMessageWithId("")), 500);
  auto notLogin = subject->markMessageAsReadWithId("m1");
  EXPECT_EQ(codeOf(notLogin), 201);
  EXPECT_EQ(notLogin->errorDescription(), "Not login");
}

// An edit or look-up by id through one conversation that names another conversation's message
// finds no such message: it answers as for a missing id and leaves that message, and its
// conversation's unread count, as they were; a page from that message is no page.
TEST_F(ConversationApiTest, EditsByIdOfAnotherConversationsMessageFindNothing) {
  auto carolCore = store->createConversation("carol", XQConversation::CHAT, "");
  ASSERT_TRUE(store->insertConversation(carolCore));
  auto carol = QuaroChatCoreAccess::initWithCoreConversation(carolCore);
  ASSERT_TRUE(carolCore->insertMessage(textMessage("c1", "carol", 100)));
  ASSERT_EQ(carol->unreadMessagesCount(), 1);
  struct Case {
    const char* name;
    std::function<std::optional<QuaroChatError>(QuaroChatConversation&)> edit;
  } cases[] = {
      {"mark read", [](QuaroChatConversation& c) { return c.markMessageAsReadWithId("c1"); }},
      {"delete", [](QuaroChatConversation& c) { return c.deleteMessageWithId("c1"); }},
      {"load", [](QuaroChatConversation& c) -> std::optional<QuaroChatError> {
         auto loaded = c.loadMessageWithId("c1");
         if (loaded.hasValue()) return std::nullopt;
         return loaded.error();
       }},
  };
  for (const Case& c : cases) {
    auto answer = c.edit(*subject);
    EXPECT_EQ(codeOf(answer), 3) << c.name;
    if (answer) {
      EXPECT_EQ(answer->errorDescription(), "Database operation failed") << c.name;
    }
    auto stored = store->loadMessage("c1", false);
    ASSERT_NE(stored, nullptr) << c.name;
    EXPECT_FALSE(stored->isRead()) << c.name;
    EXPECT_EQ(carol->unreadMessagesCount(), 1) << c.name;
  }
  storeMessages();
  const auto down = QuaroChatMessageSearchDirection::Down;  // c1's time is that of r1, bob's first
  EXPECT_TRUE(subject->loadMessagesStartFromId("c1", 10, down).empty());
  EXPECT_EQ(conversationTestIds(subject->loadMoreMessagesFromId("c1", 10, down)), std::vector<std::string>{});
  EXPECT_EQ(conversationTestIds(subject->loadMessagesStartFromId("r2", 10, down)),
            (std::vector<std::string>{"r3", "i1"}));
  ASSERT_TRUE(carol->loadMessageWithId("c1").hasValue());
  // Through its own conversation the message is marked read and counted so.
  EXPECT_EQ(carol->markMessageAsReadWithId("c1"), std::nullopt);
  EXPECT_TRUE(store->loadMessage("c1", false)->isRead());
  EXPECT_EQ(carol->unreadMessagesCount(), 0);
}

TEST_F(ConversationApiTest, ConversationWideEdits) {
  storeMessages();
  setLoggedIn(false);
  EXPECT_EQ(codeOf(subject->deleteAllMessages()), 201);
  EXPECT_EQ(codeOf(subject->markAllMessagesAsRead()), 201);
  EXPECT_EQ(subject->messagesCount(), 4);

  setLoggedIn(true);
  EXPECT_EQ(subject->markAllMessagesAsRead(), std::nullopt);
  EXPECT_EQ(subject->unreadMessagesCount(), 0);

  struct Range {
    int64_t start, end;
    int32_t code;
  };
  for (const Range& r : std::vector<Range>{{10, 5, 110}, {-10, -1, 110}, {-10, 0, 0}, {150, 250, 0}}) {
    EXPECT_EQ(codeOf(subject->removeMessagesStart(r.start, r.end)), r.code) << r.start << ".." << r.end;
  }
  EXPECT_EQ(subject->removeMessagesStart(10, 5)->errorDescription(), "Param Invalid");
  EXPECT_EQ(conversationTestIds(subject->loadMoreMessagesFromId("", 10, QuaroChatMessageSearchDirection::Up)),
            (std::vector<std::string>{"r1", "r3", "i1"}));

  tenvik::test::TestLogCapture capture;
  EXPECT_EQ(subject->getMessageCountStart(300, 100), 0);
  EXPECT_NE(capture.text().find("getMessageCountStart error:startTime > endTime,return 0"), std::string::npos);
  EXPECT_EQ(subject->getMessageCountStart(0, 10000), 3);

  EXPECT_EQ(subject->deleteAllMessages(), std::nullopt);
  EXPECT_EQ(subject->messagesCount(), 0);
}

TEST_F(ConversationApiTest, BlockingLoadsConvertTheirArguments) {
  storeMessages();
  const auto up = QuaroChatMessageSearchDirection::Up;
  const auto down = QuaroChatMessageSearchDirection::Down;
  const auto text = QuaroChatMessageBodyType::Text;
  const auto image = QuaroChatMessageBodyType::Image;
  // Newer family: a count below 1 asks for one message.
  EXPECT_EQ(conversationTestIds(subject->loadMessagesStartFromId("", 0, up)), (std::vector<std::string>{"i1"}));
  EXPECT_EQ(conversationTestIds(subject->loadMessagesStartFromId("", -5, down)), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(conversationTestIds(subject->loadMessagesStartFromId("r3", 10, up)), (std::vector<std::string>{"r1", "r2"}));
  // Public type 1 is the core's text.
  EXPECT_EQ(conversationTestIds(subject->loadMessagesWithType(text, -1, 10, "", up)), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(conversationTestIds(subject->loadMessagesWithType(image, -1, 10, "", up)), (std::vector<std::string>{"i1"}));
  // A value that names no body kind goes to the core unchecked, whose query reads it as text.
  for (const int32_t unknown : {0, 10}) {
    EXPECT_EQ(conversationTestIds(subject->loadMessagesWithType(static_cast<QuaroChatMessageBodyType>(unknown), -1, 10, "", up)),
              (std::vector<std::string>{"r1", "r2", "r3"}))
        << unknown;
  }
  EXPECT_EQ(conversationTestIds(subject->loadMessagesFrom(150, 450, 10)), (std::vector<std::string>{"r2", "r3", "i1"}));
  EXPECT_EQ(conversationTestIds(subject->loadMessagesWithKeyword("hello", -1, 0, "", up)), (std::vector<std::string>{"r3"}));

  // Older family: a limit of 0 passes, a negative one asks for one.
  EXPECT_EQ(subject->loadMoreMessagesFromId("", 0, up), QuaroChatConversation::MessageList());  // empty, not nil
  EXPECT_EQ(conversationTestIds(subject->loadMoreMessagesFromId("", -5, up)), (std::vector<std::string>{"i1"}));
  EXPECT_EQ(conversationTestIds(subject->loadMoreMessagesWithType(text, 250, 10, "", up)), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(conversationTestIds(subject->loadMoreMessagesContain("hello", -1, 2, "bob", up)), (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(conversationTestIds(subject->loadMoreMessagesFrom(0, 1000, 2)), (std::vector<std::string>{"r3", "i1"}));
  EXPECT_EQ(subject->pinnedMessages(), QuaroChatConversation::MessageList());

  // Logged out: the newer family answers an empty page, the older one still reads the store.
  setLoggedIn(false);
  EXPECT_TRUE(subject->loadMessagesStartFromId("", 10, up).empty());
  EXPECT_EQ(conversationTestIds(subject->loadMoreMessagesFromId("", 10, up)).size(), 4u);
}

TEST_F(ConversationApiTest, PagesTellNoneFromEmpty) {
  using quarochat::test::presenceText;
  const auto up = QuaroChatMessageSearchDirection::Up;
  const auto image = QuaroChatMessageBodyType::Image;
  auto detached = QuaroChatCoreAccess::initWithCoreConversation(core);
  QuaroChatCoreAccess::setCoreObject(*detached, nullptr);
  struct Row {
    const char* name;
    std::string stored;    // over a stored conversation without messages
    std::string detached;  // without a stored conversation
  };
  const Row rows[] = {
      {"pinnedMessages", presenceText(subject->pinnedMessages()), presenceText(detached->pinnedMessages())},
      {"loadMoreMessagesFromId", presenceText(subject->loadMoreMessagesFromId("", 10, up)),
       presenceText(detached->loadMoreMessagesFromId("", 10, up))},
      {"loadMoreMessagesWithType", presenceText(subject->loadMoreMessagesWithType(image, -1, 10, "", up)),
       presenceText(detached->loadMoreMessagesWithType(image, -1, 10, "", up))},
      {"loadMoreMessagesContain", presenceText(subject->loadMoreMessagesContain("x", -1, 10, "", up)),
       presenceText(detached->loadMoreMessagesContain("x", -1, 10, "", up))},
      {"loadMoreMessagesFrom", presenceText(subject->loadMoreMessagesFrom(0, 1000, 10)),
       presenceText(detached->loadMoreMessagesFrom(0, 1000, 10))},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.stored, "0") << row.name;
    EXPECT_EQ(row.detached, "nil") << row.name;
  }
  // The newer family answers an empty page, never nil.
  EXPECT_TRUE(detached->loadMessagesStartFromId("", 10, up).empty());
}

TEST_F(ConversationApiTest, NonBlockingLoadsCompleteOnTheMainQueue) {
  storeMessages();
  const auto up = QuaroChatMessageSearchDirection::Up;
  const auto text = QuaroChatMessageBodyType::Text;
  const auto image = QuaroChatMessageBodyType::Image;
  const auto none = static_cast<QuaroChatMessageBodyType>(0);
  ConversationLoadCompleted page = await([&](auto completion) { subject->loadMessagesStartFromId("", 2, up, completion); });
  EXPECT_TRUE(page.onMainQueue);
  EXPECT_EQ(page.error, std::nullopt);
  EXPECT_EQ(conversationTestIds(*page.messages), (std::vector<std::string>{"r3", "i1"}));

  page = await([&](auto completion) { subject->searchMessagesWithTypes({image, text, image, none}, -1, 10, "", up, completion); });
  EXPECT_EQ(page.messages->size(), 4u);
  page = await([&](auto completion) {
    subject->searchMessagesWithTypes({none, static_cast<QuaroChatMessageBodyType>(42)}, -1, 10, "", up, completion);
  });
  EXPECT_EQ(page.messages, QuaroChatConversation::MessageList());

  page = await([&](auto completion) {
    subject->loadMessagesWithKeyword("hello", -1, 10, "", up, QuaroChatMessageSearchScope::Content, completion);
  });
  EXPECT_EQ(page.messages->size(), 3u);
  page = await([&](auto completion) { subject->loadMessagesFrom(0, 250, 10, completion); });
  EXPECT_EQ(conversationTestIds(*page.messages), (std::vector<std::string>{"r1", "r2"}));
  page = await([&](auto completion) { subject->loadCustomMsgWithKeyword("event", -1, 10, "", up, completion); });
  EXPECT_EQ(page.messages, QuaroChatConversation::MessageList());

  setLoggedIn(false);
  page = await([&](auto completion) { subject->loadMessagesWithKeyword("hello", -1, 10, "", up, completion); });
  EXPECT_TRUE(page.onMainQueue);
  EXPECT_EQ(page.messages, std::nullopt);
  EXPECT_EQ(codeOf(page.error), 201);
  EXPECT_EQ(page.error->errorDescription(), "Not login");

  // Without a completion nothing runs (and nothing crashes).
  subject->loadMessagesFrom(0, 250, 10, nullptr);
}

// An encrypted store whose file was damaged in the middle (100 random bytes at a share of its
// length): paging through the conversation ends with a store error that carries the messages
// read before it, never with a short page that looks like the start of the history.
class DamagedStoreApiTest : public ConversationApiTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // The loads run on workers of this test alone, so few that the one meeting the store's
    // error runs the later loads too.
    quaro::QuaroChatGlobalQueue::shutdown();
    options->enableStatistics = false;
    ASSERT_TRUE(store->openEncrypt(kUser, kUuid));
    core = store->createConversation("bob", XQConversation::CHAT, "");
    ASSERT_TRUE(store->insertConversation(core));
    subject = QuaroChatCoreAccess::initWithCoreConversation(core);
    setLoggedIn(true);
  }
};

TEST_P(DamagedStoreApiTest, PagingEndsWithTheStoreErrorAndTheMessagesRead) {
  constexpr int kStored = 300;
  // Texts too long for the table of searchable texts: the message rows fill most of the file.
  std::vector<std::shared_ptr<XQMessage>> batch;
  for (int i = 0; i < kStored; ++i) {
    batch.push_back(textMessage("m" + std::to_string(i), "bob", 1000 + i, std::string(2100, 'x')));
  }
  ASSERT_TRUE(store->insertMessages(batch, false));
  batch.clear();
  const std::string path = tenvik::test::XQDatabasePeer::encryptDBPath(*store, kUser);
  store->close();
  {
    const auto size = std::filesystem::file_size(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size * static_cast<uintmax_t>(GetParam()) / 100));
    std::minstd_rand random(static_cast<unsigned>(GetParam()));
    std::string garbage(100, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_TRUE(store->openEncrypt(kUser, kUuid));

  const auto up = QuaroChatMessageSearchDirection::Up;
  std::string before;
  size_t seen = 0;
  std::optional<QuaroChatError> error;
  for (int page = 0; page < kStored; ++page) {
    std::promise<QuaroChatResult<QuaroChatConversation::MessageList>> done;
    subject->loadMessagesStartFromId(before, 20, up, [&](QuaroChatResult<QuaroChatConversation::MessageList> result) {
      done.set_value(std::move(result));
    });
    const auto result = done.get_future().get();
    const QuaroChatConversation::MessageList* messages = result.hasValue() ? &result.value() : result.partialValue();
    if (!result.hasValue()) error = result.error();
    if (messages != nullptr && !messages->empty()) {
      seen += messages->size();
      before = messages->front()->messageId();
    }
    if (error || messages == nullptr || messages->empty()) break;
  }
  ASSERT_TRUE(error) << "paged " << seen << " messages with no error";
  EXPECT_EQ(error->code(), QuaroChatErrorCode::DatabaseError);
  EXPECT_EQ(error->errorDescription(), "Database operation failed");
  EXPECT_LT(seen, static_cast<size_t>(kStored));

  // The blocking form returns the list alone: the page it could not read to the end is logged.
  {
    tenvik::test::TestLogCapture log;
    before.clear();
    for (int page = 0; page < kStored; ++page) {
      const auto messages = subject->loadMessagesStartFromId(before, 20, up);
      if (messages.empty()) break;
      before = messages.front()->messageId();
    }
    EXPECT_NE(log.text().find("load messages stopped by store error"), std::string::npos);
  }

  // A later load that asks nothing of the store (no known body type) is an empty page, whichever
  // worker (the one that met the error among them) runs it.
  const auto unknown = static_cast<QuaroChatMessageBodyType>(99);
  const std::function<void(QuaroChatConversation::MessageListCompletion)> askingNothing[] = {
      [&](auto done) { subject->searchMessagesWithTypes({}, -1, 20, "", up, done); },
      [&](auto done) { subject->searchMessagesWithTypes({unknown}, -1, 20, "", up, done); },
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    for (const auto& load : askingNothing) {
      std::promise<QuaroChatResult<QuaroChatConversation::MessageList>> done;
      load([&](QuaroChatResult<QuaroChatConversation::MessageList> result) { done.set_value(std::move(result)); });
      const auto result = done.get_future().get();
      ASSERT_TRUE(result.hasValue()) << result.error().errorDescription();
      EXPECT_TRUE(result.value().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DamageAt, DamagedStoreApiTest, ::testing::Values(30, 60, 90));

}  // namespace
}  // namespace quarochat
