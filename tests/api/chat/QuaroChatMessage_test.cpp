/*
 * Tests QuaroChatMessage, whose properties live in a core message reached through
 * QuaroChatCoreAccess. The tests wrap or create a message, write on one side and read on the
 * other, so getters and setters are checked against the same core state. Bodies, reactions, pin
 * information and extension values are converted on the way, and the tests fix what is left out or
 * emptied: text that is not UTF-8, empty receivers, and values the public dictionary cannot carry.
 * Without a core message, writes are ignored and reads give defaults. Collections keep "none"
 * apart from "empty".
 */
#include "quarochat/QuaroChatMessage.h"

#include <gtest/gtest.h>

#include <climits>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/client/QuaroChatCurrentUser.h"
#include "tests/api/ApiTestHelpers.h"
#include "foundation/XQJsonString.h"
#include "quarochat/QuaroChatCmdMessageBody.h"
#include "quarochat/QuaroChatCustomMessageBody.h"
#include "quarochat/QuaroChatFileMessageBody.h"
#include "quarochat/QuaroChatImageMessageBody.h"
#include "quarochat/QuaroChatTextMessageBody.h"
#include "quarochat/QuaroChatThread.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageEncoder.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQThreadEvent.h"

namespace quaro {

using namespace quarochat;
namespace {

using tenvik::XQAttributeValue;
using tenvik::XQMessage;

// A new core message from alice to bob in a single chat, with no body. Tests that need a body add
// one, and each call gives an independent message.
std::shared_ptr<XQMessage> coreMessage() {
  return XQMessage::createSendMessage("alice", "bob", nullptr, XQMessage::SINGLE);
}

TEST(QuaroChatMessageTest, MessageForSendingTakesSenderReceiverBodyAndConversation) {
  auto body = QuaroChatTextMessageBody::initWithText("hi");
  auto message = QuaroChatMessage::initWithConversationID("", "alice", "bob", body, {});
  EXPECT_EQ(message->from(), "alice");
  EXPECT_EQ(message->to(), "bob");
  EXPECT_EQ(message->conversationId(), "bob");
  EXPECT_EQ(message->chatType(), QuaroChatType::Chat);
  EXPECT_EQ(message->direction(), QuaroChatMessageDirection::Send);
  EXPECT_FALSE(message->messageId().empty());
  EXPECT_EQ(message->body(), body);
  ASSERT_EQ(QuaroChatCoreAccess::getCoreMessage(*message)->bodies().size(), 1u);
  // The public body and the message share one core body object; the message does not hold a copy
  // of it.
  EXPECT_EQ(QuaroChatCoreAccess::getCoreMessage(*message)->bodies()[0], QuaroChatCoreAccess::getCoreBody(*body));
  EXPECT_TRUE(QuaroChatCoreAccess::getCoreMessage(*message)->ext().empty());

  // Here the conversation is named, so it is kept as given although sender and receiver are empty.
  // A null body leaves the core with an empty body list, not with a null entry.
  auto named = QuaroChatMessage::initWithConversationID("group1", "", "", nullptr, {{"k", "v"}});
  EXPECT_EQ(named->from(), "");
  EXPECT_EQ(named->to(), "");
  EXPECT_EQ(named->conversationId(), "group1");
  EXPECT_EQ(named->body(), nullptr);
  EXPECT_TRUE(QuaroChatCoreAccess::getCoreMessage(*named)->bodies().empty());
  EXPECT_EQ(named->ext(), (QuaroChatDictionary{{"k", "v"}}));

  // The shorter form below takes the sender from the current user and the receiver from the
  // conversation id. The provider is cleared before the checks, so "me" must have been stored when
  // the message was made; clearing it also keeps the shared provider from reaching later tests.
  QuaroChatCurrentUser::setProvider([] { return std::string("me"); });
  auto mine = QuaroChatMessage::initWithConversationID("peer", nullptr, {});
  QuaroChatCurrentUser::setProvider(nullptr);
  EXPECT_EQ(mine->from(), "me");
  EXPECT_EQ(mine->to(), "peer");
}

TEST(QuaroChatMessageTest, PropertiesRoundTripThroughTheSharedCoreMessage) {
  auto core = coreMessage();
  // Two wrappers over one core: the setters are called on first and the getters on second, so a
  // value kept in a wrapper instead of the core would fail.
  auto first = QuaroChatCoreAccess::initWithCoreMessage(core);
  auto second = QuaroChatCoreAccess::initWithCoreMessage(core);
  first->setMessageId("m1");
  first->setConversationId("c1");
  first->setFrom("f");
  first->setTo("t");
  first->setDirection(QuaroChatMessageDirection::Receive);
  first->setChatType(QuaroChatType::ChatRoom);
  first->setStatus(QuaroChatMessageStatus::Failed);
  first->setTimestamp(1234567890123);
  first->setLocalTime(42);
  first->setIsReadAcked(true);
  first->setIsDeliverAcked(true);
  first->setIsRead(true);
  first->setIsListened(true);
  first->setIsNeedGroupAck(true);
  first->setIsChatThreadMessage(true);
  first->setDeliverOnlineOnly(true);
  core->setGroupAckCount(-3);
  core->setBroadcast(true);
  core->setContentReplaced(true);

  EXPECT_EQ(core->msgId(), "m1");
  EXPECT_EQ(core->chatType(), XQMessage::CHATROOM);
  EXPECT_EQ(core->status(), XQMessage::FAILED);
  EXPECT_TRUE(core->isThread());
  EXPECT_EQ(second->messageId(), "m1");
  EXPECT_EQ(second->conversationId(), "c1");
  EXPECT_EQ(second->from(), "f");
  EXPECT_EQ(second->to(), "t");
  EXPECT_EQ(second->direction(), QuaroChatMessageDirection::Receive);
  EXPECT_EQ(second->chatType(), QuaroChatType::ChatRoom);
  EXPECT_EQ(second->status(), QuaroChatMessageStatus::Failed);
  EXPECT_EQ(second->timestamp(), 1234567890123);
  EXPECT_EQ(second->localTime(), 42);
  EXPECT_TRUE(second->isReadAcked() && second->isDeliverAcked() && second->isRead() && second->isListened() &&
              second->isNeedGroupAck() && second->isChatThreadMessage() && second->deliverOnlineOnly() &&
              second->broadcast() && second->isContentReplaced() && second->onlineState());
  EXPECT_EQ(second->groupAckCount(), -3);
}

TEST(QuaroChatMessageTest, PriorityAndReceiverListFollowTheirReadRules) {
  auto core = coreMessage();
  auto message = QuaroChatCoreAccess::initWithCoreMessage(core);
  // The stored number maps 0 to High, 1 to Normal and 2 to Low. A number outside that range, such
  // as 5 or -1, reads as Normal.
  for (const auto& [stored, read] : std::vector<std::pair<int, QuaroChatRoomMessagePriority>>{
           {0, QuaroChatRoomMessagePriority::High}, {1, QuaroChatRoomMessagePriority::Normal},
           {2, QuaroChatRoomMessagePriority::Low}, {5, QuaroChatRoomMessagePriority::Normal},
           {-1, QuaroChatRoomMessagePriority::Normal}}) {
    core->setPriority(stored);
    EXPECT_EQ(message->priority(), read) << stored;
  }
  message->setPriority(QuaroChatRoomMessagePriority::Low);
  EXPECT_EQ(core->priority(), 2);

  // Empty names are dropped in both directions: on writing, so the core gets three of these four,
  // and on reading, so an empty name already in the core is not shown.
  message->setReceiverList({"a", "b", "", "c"});
  EXPECT_EQ(core->receiverList(), (std::vector<std::string>{"a", "b", "c"}));
  core->setReceiverList({"", "x", ""});
  EXPECT_EQ(message->receiverList(), (std::vector<std::string>{"x"}));
}

TEST(QuaroChatMessageTest, ExtensionValuesAreStoredByKindAndReadBack) {
  struct Case {
    const char* name;
    QuaroChatValue written;
    int32_t storedType;
    std::optional<QuaroChatValue> readBack;  // nothing: dropped
  };
  const QuaroChatDictionary nested{{"n", QuaroChatValue(1L)}, {"s", "x"}, {"l", QuaroChatList{true, nullptr}}};
  // Small integers widen to 32 bits, so the short -7 comes back as an int32_t. A signed 8-bit 1 is
  // stored as a bool, while 5 stays a number. The unsigned 64-bit maximum goes into a signed
  // 64-bit slot and reads back as -1. Dictionaries, lists and null are stored as JSON text.
  const std::vector<Case> cases = {
      {"string", "text", XQAttributeValue::STRING, QuaroChatValue("text")},
      {"bool", true, XQAttributeValue::BOOL, QuaroChatValue(true)},
      {"char 1", int8_t{1}, XQAttributeValue::BOOL, QuaroChatValue(true)},
      {"char 5", int8_t{5}, XQAttributeValue::INT, QuaroChatValue(int32_t{5})},
      {"short", int16_t{-7}, XQAttributeValue::INT, QuaroChatValue(int32_t{-7})},
      {"int", int32_t{INT32_MIN}, XQAttributeValue::INT, QuaroChatValue(int32_t{INT32_MIN})},
      {"uchar", uint8_t{200}, XQAttributeValue::UINT, QuaroChatValue(uint32_t{200})},
      {"uint", uint32_t{UINT32_MAX}, XQAttributeValue::UINT, QuaroChatValue(uint32_t{UINT32_MAX})},
      {"int64", QuaroChatValue(LLONG_MIN), XQAttributeValue::INT64, QuaroChatValue(LLONG_MIN)},
      {"uint64 max", QuaroChatValue(ULLONG_MAX), XQAttributeValue::INT64, QuaroChatValue(-1LL)},
      {"float", 1.5f, XQAttributeValue::FLOAT, QuaroChatValue(1.5f)},
      {"double", 0.1, XQAttributeValue::DOUBLE, QuaroChatValue(0.1)},
      {"dictionary", nested, XQAttributeValue::JSON_STRING, QuaroChatValue(nested)},
      {"list", QuaroChatList{"a", QuaroChatValue(2L)}, XQAttributeValue::JSON_STRING,
       QuaroChatValue(QuaroChatList{"a", QuaroChatValue(2L)})},
      {"null", nullptr, XQAttributeValue::JSON_STRING, QuaroChatValue(nullptr)},
      {"nan in a list", QuaroChatList{std::nan("")}, -1, std::nullopt},
  };
  auto core = coreMessage();
  auto message = QuaroChatCoreAccess::initWithCoreMessage(core);
  for (const Case& c : cases) {
    // One message serves all the cases, which works because setExt replaces the whole extension.
    // The last case depends on it: the value of the null case before it must be gone even though
    // the new value is dropped.
    message->setExt({{"key", c.written}});
    const auto stored = core->ext();
    // NaN has no JSON form, so the list holding it is dropped as a whole. As no other key was
    // written, the core has no attributes and ext reads as none, not as an empty dictionary.
    if (!c.readBack) {
      EXPECT_TRUE(stored.empty()) << c.name;
      EXPECT_EQ(message->ext(), std::nullopt) << c.name;
      continue;
    }
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ(stored.at("key")->typeCode(), c.storedType) << c.name;
    const std::optional<QuaroChatDictionary> read = message->ext();
    ASSERT_TRUE(read && read->count("key") == 1u) << c.name;
    EXPECT_EQ(read->at("key"), *c.readBack) << c.name;
  }
  message->setExt({{"key", nullptr}});
  EXPECT_EQ(core->ext().at("key")->text(), "null");
}

TEST(QuaroChatMessageTest, ExtensionReplacesEverythingAndSkipsUnreadableCoreAttributes) {
  auto core = coreMessage();
  auto message = QuaroChatCoreAccess::initWithCoreMessage(core);
  // Set on the core, past the public object, so its absence below shows that setExt also clears
  // attributes it did not write itself.
  core->setAttribute("old", 1);
  message->setExt({{"a", "1"}, {"b", QuaroChatValue(2L)}});
  EXPECT_EQ(core->ext().count("old"), 0u);
  EXPECT_EQ(core->ext().size(), 2u);
  message->setExt({});
  EXPECT_TRUE(core->ext().empty());
  EXPECT_EQ(message->ext(), std::nullopt);

  // Kinds the public dictionary does not carry, and JSON text that does not parse, are left out.
  core->setAttribute("short", static_cast<short>(3));
  core->setAttribute("u64", static_cast<unsigned long long>(5));
  core->setAttribute("list", std::vector<std::string>{"x"});
  core->setAttribute("bad json", tenvik::XQJsonString("{"));
  // The brackets balance, so this is well-formed JSON; it is left out for its depth of 100 nested
  // arrays.
  core->setAttribute("deep", tenvik::XQJsonString(std::string(100, '[') + std::string(100, ']')));
  core->setAttribute("ok", std::string("fine"));
  EXPECT_EQ(message->ext(), (QuaroChatDictionary{{"ok", "fine"}}));

  // Constructing with an empty dictionary leaves the attributes alone (there are none yet).
  auto plain = QuaroChatMessage::initWithConversationID("c", "a", "b", nullptr, {});
  EXPECT_EQ(plain->ext(), std::nullopt);
}

// Keys a peer sent that are not UTF-8 are left out of the dictionaries the host reads: read as
// "", every such key would share one entry (the last one's value in place of the others').
TEST(QuaroChatMessageTest, PeerKeysThatAreNotUtf8AreLeftOut) {
  auto core = coreMessage();
  // The byte 0xFF never occurs in UTF-8, and 0xC0 0xAF is an overlong form that the encoding
  // forbids. The custom body below adds 0xED 0xB0 0x80, an encoded surrogate, which is forbidden
  // as well.
  core->setAttribute("a\xFF", std::string("1"));
  core->setAttribute("b\xC0\xAF", std::string("2"));
  core->setAttribute("ok", std::string("fine"));
  auto customCore = std::make_shared<tenvik::XQCustomMessageBody>("gift");
  customCore->setExts({{"a\xFF", "1"}, {"b\xED\xB0\x80", "2"}, {"ok", "fine"}});
  auto custom = QuaroChatCoreAccess::initWithCoreBodyPtr(customCore);
  struct Row {
    const char* what;
    std::map<std::string, std::string> read;
  };
  const auto texts = [](const QuaroChatDictionary& dictionary) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : dictionary) out[key] = value.stringValue();
    return out;
  };
  const Row rows[] = {
      {"message extension", texts(QuaroChatCoreAccess::initWithCoreMessage(core)->ext().value_or(QuaroChatDictionary()))},
      {"custom body pairs", [&] {
         const auto pairs = custom->customExt().value_or(QuaroChatCustomMessageBody::Ext());
         return std::map<std::string, std::string>(pairs.begin(), pairs.end());
       }()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.read, (std::map<std::string, std::string>{{"ok", "fine"}})) << row.what;
  }
}

TEST(QuaroChatMessageTest, WrappingPicksTheBodyClassOfTheFirstCoreBody) {
  auto core = coreMessage();
  // The order matters: the command is added first, so it decides the class of the public body, and
  // the text body behind it is not shown.
  core->addBody(std::make_shared<tenvik::XQCmdMessageBody>("act"));
  core->addBody(std::make_shared<tenvik::XQTextMessageBody>("text"));
  auto message = QuaroChatCoreAccess::initWithCoreMessage(core);
  auto cmd = std::dynamic_pointer_cast<QuaroChatCmdMessageBody>(message->body());
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->action(), "act");

  EXPECT_EQ(QuaroChatCoreAccess::initWithCoreMessage(coreMessage())->body(), nullptr);

  // A body whose object does not match its kind is not read as that kind.
  auto mislabelled = coreMessage();
  // The object is a file body but reports the image kind. A cast chosen by kind alone would treat
  // it as an image body, so the result has to be no body.
  mislabelled->addBody(std::make_shared<tenvik::XQFileMessageBody>("", tenvik::XQMessageBody::IMAGE));
  EXPECT_EQ(QuaroChatCoreAccess::initWithCoreMessage(mislabelled)->body(), nullptr);
}

TEST(QuaroChatMessageTest, CoreTextThatIsNotUtf8ReadsEmptyWhileTheRestReadsNormally) {
  auto core = coreMessage();
  core->setMsgId("m1");
  // One bad byte empties the whole sender; the readable letters around it are not returned. In the
  // body text, 0xC3 announces a continuation byte, which "i" is not.
  core->setFrom("al\xffice");
  core->addBody(std::make_shared<tenvik::XQTextMessageBody>("h\xc3i"));
  auto message = QuaroChatCoreAccess::initWithCoreMessage(core);
  EXPECT_EQ(message->from(), "");
  EXPECT_EQ(message->to(), "bob");
  EXPECT_EQ(message->messageId(), "m1");
  EXPECT_EQ(message->conversationId(), "bob");
  auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "");
  EXPECT_EQ(message->chatType(), QuaroChatType::Chat);
}

// The languages a sender names come from its payload: a code that is not UTF-8 (a raw byte, or an
// escape that decodes to a lone surrogate) is left out of what the host reads.
TEST(QuaroChatMessageTest, PeerLanguageCodesThatAreNotUtf8AreLeftOut) {
  struct Row {
    const char* what;
    std::string body;  // the text body's members after "msg"
    std::string languages;
  };
  // The last row names no target languages: the codes of the translations are read through
  // targetLanguages too, so "de" is kept and the code with the lone surrogate is dropped.
  const Row rows[] = {
      {"target languages", R"("targetLanguages": ["en", "\udc00x", ")" "\xff" R"(", "fr"])", "en,fr"},
      {"only codes that are not UTF-8", R"("targetLanguages": ["\udfff"])", ""},
      {"codes of the translations",
       R"("translations": [{"code": "de", "text": "hallo"}, {"code": "x\udc00", "text": "y"}])", "de"},
  };
  for (const Row& row : rows) {
    const std::string json =
        R"({"from": "alice", "to": "bob", "bodies": [{"type": "txt", "msg": "hi", )" + row.body + "}]}";
    auto core = tenvik::XQMessageEncoder::decodeFromJson(json, nullptr, false);
    ASSERT_NE(core, nullptr) << row.what;
    auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(QuaroChatCoreAccess::initWithCoreMessage(core)->body());
    ASSERT_NE(text, nullptr) << row.what;
    EXPECT_EQ(text->text(), "hi") << row.what;
    const auto languages = text->targetLanguages();
    // The list must be present even when all its codes were dropped, as in the second row, which
    // then joins to an empty text.
    ASSERT_TRUE(languages.has_value()) << row.what;
    EXPECT_EQ(quarochat::test::joinedNames(*languages), row.languages) << row.what;
  }
}

TEST(QuaroChatMessageTest, SetBodyReplacesTheCoreBodiesUnlessItIsTheSameObject) {
  auto core = coreMessage();
  auto message = QuaroChatCoreAccess::initWithCoreMessage(core);
  auto text = QuaroChatTextMessageBody::initWithText("one");
  message->setBody(text);
  ASSERT_EQ(core->bodies().size(), 1u);
  // A second core body is added without the public object, so that the next call can show a
  // difference: replacing would bring the count down to 1, doing nothing leaves 2.
  core->addBody(std::make_shared<tenvik::XQTextMessageBody>("extra"));
  message->setBody(text);
  EXPECT_EQ(core->bodies().size(), 2u);  // same object: nothing changes
  message->setBody(nullptr);
  EXPECT_TRUE(core->bodies().empty());
  EXPECT_EQ(message->body(), nullptr);
}

TEST(QuaroChatMessageTest, ReactionsPinAndThreadAreReadFromTheCore) {
  auto core = coreMessage();
  auto message = QuaroChatCoreAccess::initWithCoreMessage(core);
  EXPECT_EQ(message->pinnedInfo(), nullptr);
  EXPECT_EQ(message->getReaction("+1"), nullptr);
  ASSERT_TRUE(message->reactionList());
  EXPECT_TRUE(message->reactionList()->empty());
  EXPECT_EQ(QuaroChatCoreAccess::chatThread(*message), nullptr);

  // The core is filled after the wrapper was made and read once, so the values below show that the
  // earlier empty answers were not kept.
  core->setPinnedInfo(true, "op", 77);
  core->addSelfReaction("+1", "me");
  core->addSelfReaction("ok", "me");
  auto thread = std::make_shared<tenvik::XQThreadEvent>();
  thread->setThreadId("th1");
  core->setThreadOverview(thread);

  const auto pin = message->pinnedInfo();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->operatorId(), "op");
  EXPECT_EQ(pin->pinTime(), 77);
  const auto reactions = message->reactionList();
  ASSERT_TRUE(reactions && reactions->size() == 2u);
  EXPECT_EQ((*reactions)[0]->reaction(), "+1");
  EXPECT_EQ((*reactions)[1]->reaction(), "ok");
  ASSERT_NE(message->getReaction("ok"), nullptr);
  EXPECT_TRUE(message->getReaction("ok")->isAddedBySelf());
  ASSERT_NE(QuaroChatCoreAccess::chatThread(*message), nullptr);
  EXPECT_EQ(QuaroChatCoreAccess::chatThread(*message)->threadId(), "th1");
  EXPECT_NE(QuaroChatCoreAccess::chatThread(*message), QuaroChatCoreAccess::chatThread(*message));  // a new object each time
}

TEST(QuaroChatMessageTest, ReplacedCoreObjectIsTheMessageEveryPropertyReads) {
  auto first = coreMessage();
  first->setMsgId("m1");
  auto second = coreMessage();
  second->setMsgId("m2");
  auto message = QuaroChatCoreAccess::initWithCoreMessage(first);
  EXPECT_EQ(QuaroChatCoreAccess::coreObject(*message), first);
  // After the swap both reads and writes go to second: the sender set below lands there, and first
  // keeps "alice".
  QuaroChatCoreAccess::setCoreObject(*message, second);
  EXPECT_EQ(QuaroChatCoreAccess::coreObject(*message), second);
  EXPECT_EQ(message->messageId(), "m2");
  message->setFrom("writer");
  EXPECT_EQ(second->from(), "writer");
  EXPECT_NE(first->from(), "writer");
}

TEST(QuaroChatMessageTest, MessageWithoutCoreMessageAnswersDefaults) {
  // Wrapping null still gives a message object, unlike reactionWithCoreImpl, which returns null.
  // The setters below have nowhere to write and must return quietly, so messageId stays empty
  // after "x".
  auto message = QuaroChatCoreAccess::initWithCoreMessage(nullptr);
  message->setMessageId("x");
  message->setExt({{"k", "v"}});
  message->setReceiverList({"a"});
  message->setBody(QuaroChatTextMessageBody::initWithText("t"));
  EXPECT_EQ(message->messageId(), "");
  EXPECT_EQ(message->priority(), QuaroChatRoomMessagePriority::Normal);
  EXPECT_FALSE(message->broadcast());
  EXPECT_FALSE(message->deliverOnlineOnly());
  EXPECT_FALSE(message->isContentReplaced());
  EXPECT_EQ(message->receiverList(), std::nullopt);
  EXPECT_EQ(message->reactionList(), std::nullopt);
  EXPECT_EQ(message->ext(), std::nullopt);
  EXPECT_EQ(message->pinnedInfo(), nullptr);
  EXPECT_EQ(message->getReaction("+1"), nullptr);
  EXPECT_EQ(QuaroChatCoreAccess::chatThread(*message), nullptr);
}

TEST(QuaroChatMessageTest, CollectionsTellNoneFromEmpty) {
  using quarochat::test::presenceText;
  auto bare = QuaroChatCoreAccess::initWithCoreMessage(coreMessage());
  auto unreadable = QuaroChatCoreAccess::initWithCoreMessage(coreMessage());
  // A short is a kind the public dictionary does not carry. The core then has one attribute that
  // cannot be shown, and ext answers an empty dictionary instead of none.
  QuaroChatCoreAccess::getCoreMessage(*unreadable)->setAttribute("short", static_cast<short>(3));
  // Writing and then clearing must end in the same state as never writing, so ext is expected to
  // read as none, as for bare.
  auto cleared = QuaroChatCoreAccess::initWithCoreMessage(coreMessage());
  cleared->setExt({{"k", "v"}});
  cleared->setExt({});
  auto detached = QuaroChatCoreAccess::initWithCoreMessage(nullptr);
  struct Row {
    const char* name;
    std::string read;
    const char* expected;  // "nil" or the size
  };
  // For ext, none means that the core has no attributes or is missing. For the two lists, none
  // means only that there is no core message; a message without entries gives size 0.
  const Row rows[] = {
      {"ext, no attribute", presenceText(bare->ext()), "nil"},
      {"ext, set empty", presenceText(cleared->ext()), "nil"},
      {"ext, only attributes the dictionary cannot carry", presenceText(unreadable->ext()), "0"},
      {"ext, no core message", presenceText(detached->ext()), "nil"},
      {"receiverList, none", presenceText(bare->receiverList()), "0"},
      {"receiverList, no core message", presenceText(detached->receiverList()), "nil"},
      {"reactionList, none", presenceText(bare->reactionList()), "0"},
      {"reactionList, no core message", presenceText(detached->reactionList()), "nil"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.read, row.expected) << row.name;
}

}  // namespace
}  // namespace quaro
