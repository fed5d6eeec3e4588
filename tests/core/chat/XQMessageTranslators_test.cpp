// Both directions of the message conversion: the protocol form of an outgoing message (contents,
// route, extensions, body meta) and the data-model message made of a received protocol message
// (sender, direction and conversation, flags from both metas, thread data, fall-backs), with
// golden contents and bodies of every body kind, each sent through its wire bytes and back.
#include <gtest/gtest.h>

#include <functional>

#include "src/chat/XQMessageRoute.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "tests/core/chat/ConversionTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using protocol::KeyValue;
using protocol::MessageBody;
using protocol::MessageBodyContent;

class MessageTranslatorTest : public StoreTest {
 protected:
  // The logged-in user is alice (StoreTest); her device's resource is the default "mobile".
  std::shared_ptr<XQMessage> receive(const protocol::Message& message) const {
    return received.translateMessage(&message);
  }
  // The protocol form of |message| with meta id |id|.
  std::unique_ptr<protocol::Message> send(XQMessage& message, uint64_t id = 123, bool edit = false) const {
    // The routing meta is made first, with the receiver and the id; translateMessage then fills in
    // the rest. The id given here is what the other side reads as the message id.
    auto out = std::make_unique<protocol::Message>(protocol::JID(message.to()), nullptr, id);
    outgoing.translateMessage(message, *out, "", edit);
    return out;
  }

  // Members are built in the order of declaration and destroyed in reverse, so this must stay
  // above the received-message translator, which is given its address.
  RecordingLocalPaths localPaths;
  XQReceivedMessageTranslator received{configManager, store, &localPaths};
  XQOutgoingMessageTranslator outgoing{configManager};
};

// ---- Golden forms of every body kind --------------------------------------------------------------

struct BodyCase {
  const char* name;
  // A factory rather than a finished body, so that each test run works on a fresh object.
  std::function<std::shared_ptr<XQMessageBody>()> make;
  const char* content;   // the protocol content it goes out as
  // Can differ from what was sent, as receiving fills in values that the content does not carry,
  // such as the thumbnail address of an image.
  const char* received;  // the body it comes back as
};

std::shared_ptr<XQMessageBody> imageBody() {
  auto image = std::make_shared<XQImageMessageBody>();
  image->setDisplayName("a.jpg");
  image->setRemotePath("http://h/f/abc");
  image->setSecretKey("s1");
  image->setFileLength(1024);
  image->setThumbnailDisplayName("t.jpg");
  image->setThumbnailSize({100, 75});
  image->setSize({640, 480});
  image->setThumbnailRemotePath("http://h/f/t");  // the server makes thumbnails: not sent
  image->setThumbnailSecretKey("ts");
  return image;
}

// Unlike an image, a video sends the address and secret of its thumbnail, so vt and ts2 have to
// come back unchanged and must not be replaced by those of the video.
std::shared_ptr<XQMessageBody> videoBody() {
  auto video = std::make_shared<XQVideoMessageBody>();
  video->setDisplayName("v.mp4");
  video->setRemotePath("http://h/f/vid");
  video->setSecretKey("s2");
  video->setFileLength(2048);
  video->setThumbnailRemotePath("http://h/f/vt");
  video->setThumbnailSecretKey("ts2");
  video->setDuration(12);
  video->setSize({1280, 720});
  return video;
}

std::shared_ptr<XQMessageBody> voiceBody() {
  auto voice = std::make_shared<XQVoiceMessageBody>();
  voice->setDisplayName("v.amr");
  voice->setRemotePath("http://h/f/voc");
  voice->setSecretKey("s3");
  voice->setFileLength(300);
  voice->setDuration(7);
  return voice;
}

std::shared_ptr<XQMessageBody> fileBody() {
  auto file = std::make_shared<XQFileMessageBody>(XQMessageBody::FILE);
  file->setDisplayName("r.pdf");
  file->setRemotePath("http://h/f/doc");
  file->setSecretKey("s4");
  file->setFileLength(4096);
  return file;
}

// The parameters keep their order on the way. The onlineOnly=0 in the expected body is not part of
// the content: it follows from the route of the message, which is not online-only here.
std::shared_ptr<XQMessageBody> commandBody() {
  auto command = std::make_shared<XQCmdMessageBody>("refresh");
  XQCmdMessageBody::Params params;
  params.push_back({"a", "1"});
  params.push_back({"b", "2"});
  command->setParams(params);
  return command;
}

std::shared_ptr<XQMessageBody> customBody() {
  auto custom = std::make_shared<XQCustomMessageBody>("gift");
  XQCustomMessageBody::Exts exts;
  exts.push_back({"k", "v"});
  custom->setExts(exts);
  return custom;
}

// Goes out as content type 0, the same as a text, with the compatible text in the text field; the
// sub type is what sets it apart from the plain text row. The nest level is 2 because 1 is the
// default, and a lost level would otherwise go unnoticed.
std::shared_ptr<XQMessageBody> combineBody() {
  auto combine = std::make_shared<XQCombineMessageBody>();
  combine->setTitle("Chat");
  combine->setSummary("a: hi");
  combine->setCompatibleText("[combined]");
  combine->setNestLevel(2);
  combine->setDisplayName("99");
  combine->setRemotePath("http://h/f/cmb");
  combine->setSecretKey("s5");
  combine->setFileLength(168);
  return combine;
}

// Expected lines written by hand from the field tables of both conversions.
const BodyCase kBodyCases[] = {
    {"Text", [] { return std::make_shared<XQTextMessageBody>("hello"); }, "type=0 text=hello", "text hello"},
    {"Image", imageBody,
     "type=1 name=a.jpg url=http://h/f/abc secret=s1 len=1024 size=640x480 thumbName=t.jpg thumbSize=100x75",
     "image name=a.jpg url=http://h/f/abc secret=s1 len=1024 size=640x480 thumb=http://h/f/abc thumbSecret=s1 "
     "thumbName=t.jpg thumbSize=100x75"},
    {"Video", videoBody,
     "type=2 name=v.mp4 url=http://h/f/vid secret=s2 len=2048 duration=12 size=1280x720 thumb=http://h/f/vt "
     "thumbSecret=ts2",
     "video name=v.mp4 url=http://h/f/vid secret=s2 len=2048 thumb=http://h/f/vt thumbSecret=ts2 duration=12 "
     "size=1280x720"},
    {"Location", [] { return std::make_shared<XQLocationMessageBody>(39.9, 116.3, "Main St 1", "Tower"); },
     "type=3 lat=39.9 lng=116.3 addr=Main St 1 building=Tower", "location 39.9,116.3 Main St 1 / Tower"},
    {"Voice", voiceBody, "type=4 name=v.amr url=http://h/f/voc secret=s3 len=300 duration=7",
     "voice name=v.amr url=http://h/f/voc secret=s3 len=300 duration=7"},
    {"File", fileBody, "type=5 name=r.pdf url=http://h/f/doc secret=s4 len=4096",
     "file name=r.pdf url=http://h/f/doc secret=s4 len=4096"},
    {"Command", commandBody, "type=6 action=refresh param:a=1 param:b=2", "cmd refresh a=1 b=2 onlineOnly=0"},
    {"Custom", customBody, "type=7 event=gift ext:k=v", "custom gift k=v"},
    {"Combine", combineBody,
     "type=0 sub=0 text=[combined] name=99 url=http://h/f/cmb secret=s5 len=168 title=Chat summary=a: hi level=2",
     "combine Chat | a: hi | [combined] level=2 name=99 url=http://h/f/cmb secret=s5 len=168"},
};

// Takes the parameter through WithParamInterface because the base fixture is already a GoogleTest
// test class; TestWithParam would bring in a second one.
class BodyKindTest : public MessageTranslatorTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyKindTest, GoesOutAsItsContentAndComesBackAsTheSameBody) {
  // Bob is the sender and alice the receiver, so the very message that goes out can be read back
  // as one that the fixture's user receives.
  auto message = XQMessage::createSendMessage("bob", "alice", GetParam().make(), XQMessage::SINGLE);
  const auto out = send(*message, 4242);
  ASSERT_NE(out->messageBody(), nullptr);
  EXPECT_EQ(out->messageBody()->type(), MessageBody::CHAT);
  ASSERT_EQ(out->messageBody()->contents().size(), 1u);
  EXPECT_EQ(describeContent(*out->messageBody()->contents()[0]), GetParam().content);

  // The sender and the time are put on the protocol message by hand. The time must reach
  // back->timestamp() down to its last digits, 999.
  out->setFrom(protocol::JID("bob", "org#app", "tenvik.chat", "pc"));
  out->setTimestamp(1'700'000'000'999);
  // Going through the bytes makes sure that nothing survives only in the memory of the outgoing
  // object. The same holds for the other tests that serialize a message before they receive it.
  const protocol::Message wire(out->serialize2String());
  const auto back = receive(wire);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->bodies().size(), 1u);
  EXPECT_EQ(describeBody(*back->bodies()[0]), GetParam().received);
  EXPECT_EQ(back->msgId(), "4242");
  EXPECT_EQ(back->from(), "bob");
  EXPECT_EQ(back->to(), "alice");
  EXPECT_EQ(back->conversationId(), "bob");
  EXPECT_EQ(back->msgDirection(), XQMessage::RECEIVE);
  EXPECT_EQ(back->status(), XQMessage::SUCCEEDED);
  EXPECT_EQ(back->timestamp(), 1'700'000'000'999);
  // The local path helper is expected to see the message once per translation and under its final
  // id, for kinds without a file too.
  EXPECT_EQ(localPaths.ids, std::vector<std::string>{"4242"});
}

// The name becomes part of the test name, so it must be unique in the table and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, BodyKindTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Outgoing form -----------------------------------------------------------------------------------

TEST_F(MessageTranslatorTest, ReceiverListOverridesOnlineOnlyRouteAndChatTypeChoosesBodyType) {
  auto message = XQMessage::createSendMessage("alice", "room1", std::make_shared<XQTextMessageBody>("x"),
                                              XQMessage::CHATROOM);
  message->setDeliverOnlineOnly(true);
  auto out = send(*message);
  EXPECT_EQ(out->routeType(), protocol::Meta::ROUTE_ONLINE);
  EXPECT_EQ(out->messageBody()->type(), MessageBody::CHATROOM);

  // The online-only flag is still set from above, yet the route becomes ROUTE_DIRECT: a list of
  // receivers takes precedence.
  message->setReceiverList({"bob", "carol"});
  out = send(*message);
  EXPECT_EQ(out->routeType(), protocol::Meta::ROUTE_DIRECT);
  EXPECT_EQ(out->receiverList(), (std::vector<std::string>{"bob", "carol"}));

  auto command = std::make_shared<XQCmdMessageBody>("ping");
  // The flag is set on the command body this time and not on the message; either is enough to
  // choose the online route.
  command->setIsDeliverOnlineOnly(true);
  auto group = XQMessage::createSendMessage("alice", "g1", command, XQMessage::GROUP);
  out = send(*group);
  EXPECT_EQ(out->routeType(), protocol::Meta::ROUTE_ONLINE);
  EXPECT_EQ(out->messageBody()->type(), MessageBody::GROUPCHAT);
}

TEST_F(MessageTranslatorTest, AttributesGoOutTypedAndUnsupportedKindsStayHome) {
  auto message = XQMessage::createSendMessage("alice", "bob", std::make_shared<XQTextMessageBody>("x"),
                                              XQMessage::SINGLE);
  message->setAttribute("b", true);
  message->setAttribute("d", 2.5);
  message->setAttribute("f", 1.5f);
  message->setAttribute("i", -3);
  message->setAttribute("j", XQJsonString(R"({"k":1})"));
  // Needs more than 32 bits, so a value cut down to an int on the way would show up in the
  // comparison after the round trip.
  message->setAttribute("l", 1LL << 40);
  // One of three attributes that have no protocol type and are left out, with u64 and c below:
  // eleven are set and eight go out. Leaving them out must not stop the rest.
  message->setAttribute("list", std::vector<std::string>{"x"});
  message->setAttribute("s", std::string("text"));
  message->setAttribute("u", 7u);
  message->setAttribute("u64", 7ULL);
  message->setAttribute("c", 'c');
  const auto out = send(*message);
  std::vector<std::string> exts;
  for (const auto& ext : out->messageBody()->exts()) {
    exts.push_back(ext->key() + ":" + std::to_string(ext->valueType()));
  }
  // Key order; types BOOL 1, INT 2, UINT 3, LLINT 4, FLOAT 5, DOUBLE 6, STRING 7, JSON_STRING 8.
  EXPECT_EQ(exts, (std::vector<std::string>{"b:1", "d:6", "f:5", "i:2", "j:8", "l:4", "s:7", "u:3"}));
  // Index 4 is "j" in key order, after b, d, f and i. The JSON travels as its plain text, and only
  // the value type tells it from a string.
  EXPECT_EQ(out->messageBody()->exts()[4]->value<std::string>(), R"({"k":1})");

  // And back: each becomes the attribute of its type.
  out->setFrom(protocol::JID("alice", "org#app", "tenvik.chat", "pc"));
  const auto back = receive(protocol::Message(out->serialize2String()));
  ASSERT_NE(back, nullptr);
  int i = 0;
  long long l = 0;
  std::string s;
  XQJsonString j;
  EXPECT_TRUE(back->getAttribute("i", i));
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(back->getAttribute("l", l));
  EXPECT_EQ(l, 1LL << 40);
  EXPECT_TRUE(back->getAttribute("j", j));
  EXPECT_EQ(j.get(), R"({"k":1})");
  // Reading through getAttribute does not prove the stored type, so the type itself is checked. A
  // JSON value kept as an ordinary string would go out as STRING the next time.
  EXPECT_TRUE(back->ext().at("j")->is<XQJsonString>());
  EXPECT_TRUE(back->ext().at("u")->is<unsigned int>());
  EXPECT_EQ(back->ext().count("list"), 0u);
}

TEST_F(MessageTranslatorTest, BodyMetaCarriesTranslationsInCodeOrderAndTheThreadMark) {
  auto text = std::make_shared<XQTextMessageBody>("bonjour");
  // Given as fr, de and expected as de, fr: the order comes from the codes, not from the caller.
  // The meta is compared as text, so its order and spacing count.
  text->setTranslations({{"fr", "bonjour"}, {"de", "hallo"}});
  auto message = XQMessage::createSendMessage("alice", "g1", text, XQMessage::GROUP);
  EXPECT_EQ(send(*message)->messageBody()->meta(),
            R"({"translations":[{"code":"de","text":"hallo"},{"code":"fr","text":"bonjour"}]})");

  auto threadMessage = XQMessage::createSendMessage("alice", "t1", std::make_shared<XQTextMessageBody>("x"),
                                                    XQMessage::GROUP);
  // An outgoing thread message carries only an empty "thread" object as its mark, without parent
  // ids.
  threadMessage->setIsThread(true);
  EXPECT_EQ(send(*threadMessage)->messageBody()->meta(), R"({"thread":{}})");

  MessageBody body(MessageBody::CHAT, protocol::JID("a"), protocol::JID("b"), nullptr);
  // The true leaves out the translations, and this message has no thread mark to write either.
  XQOutgoingMessageTranslator::setMessageMeta(message.get(), &body, true);
  EXPECT_EQ(body.meta(), "") << "translations skipped and no thread: nothing to write";
  // New members are merged into a meta that is already there, so "keep" has to survive next to the
  // thread mark.
  body.setMeta(R"({"keep":1})");
  XQOutgoingMessageTranslator::setMessageMeta(threadMessage.get(), &body, false);
  EXPECT_EQ(body.meta(), R"({"keep":1,"thread":{}})");
  body.setMeta("[1]");
  XQOutgoingMessageTranslator::setMessageMeta(threadMessage.get(), &body, false);
  EXPECT_EQ(body.meta(), "[1]") << "a meta that is not an object stays as it was";
}

TEST_F(MessageTranslatorTest, EditOfAnEditedBodyRefersToTheMetaIdAndEmptySenderBecomesTheUser) {
  auto text = std::make_shared<XQTextMessageBody>("fixed");
  // The empty sender is filled in on the message itself and not just in the protocol form, as the
  // check of message->from() shows; this is why the translator takes the message by a reference it
  // can change.
  auto message = XQMessage::createSendMessage("", "bob", text, XQMessage::SINGLE);
  message->setIsNeedGroupAck(true);
  // Asking for an edit is not enough: the body must also carry an operator id. Without one the
  // result is an ordinary CHAT body, even with the flag set to true.
  auto out = send(*message, 555, true);
  EXPECT_EQ(out->messageBody()->type(), MessageBody::CHAT) << "no operator: not an edit";
  EXPECT_EQ(message->from(), "alice");
  EXPECT_EQ(out->messageBody()->from().userName(), "alice");
  EXPECT_TRUE(out->messageBody()->isNeedGroupAck());

  text->setOperatorId("alice");
  out = send(*message, 555, true);
  EXPECT_EQ(out->messageBody()->type(), MessageBody::EDIT);
  // An edit names its target by the meta id it was sent with, 555, written as decimal text. The
  // new text still goes out as an ordinary content.
  EXPECT_EQ(out->messageBody()->editMessageId(), "555");
  EXPECT_EQ(describeContent(*out->messageBody()->contents()[0]), "type=0 text=fixed");

  // With no body to convert, the protocol message is left without a body, so whoever sends it has
  // to expect null there.
  auto empty = std::make_shared<XQMessage>("1", XQMessage::SINGLE);
  protocol::Message bare(protocol::JID("bob"), nullptr, 9);
  outgoing.translateMessage(*empty, bare, "", false);
  EXPECT_EQ(bare.messageBody(), nullptr);
}

// ---- Received form ----------------------------------------------------------------------------------

struct DirectionCase {
  const char* name;
  // The protocol number of the body type: 1 is read as a single chat and 2 as a group chat.
  int bodyType;
  const char* bodyFrom;
  const char* bodyTo;
  // The sender in the routing meta. It supplies the sender when the one in the body is empty, as
  // in the row where carol stands in for it.
  const char* metaFrom;
  // The device the message came from, compared with the user's own, "mobile". In these rows it
  // changes the outcome only for messages alice sends to herself.
  const char* resource;
  XQMessage::XQMessageDirection direction;
  const char* from;
  const char* conversation;
};

// A message counts as sent when its sender is the user, whatever the case of the letters; the
// sender's text is kept as it came, so "ALICE" stays in capitals. The conversation is the other
// user, or the group for a group message. For a message to oneself the device decides: from "pc"
// it is received in alice/pc, while from "mobile" or with no device named it is sent, in alice.
const DirectionCase kDirectionCases[] = {
    {"OtherUser", 1, "bob", "alice", "bob", "pc", XQMessage::RECEIVE, "bob", "bob"},
    {"EmptyBodySenderTakesTheMetaSender", 1, "", "alice", "carol", "", XQMessage::RECEIVE, "carol", "carol"},
    {"OwnMessageFromAnotherDevice", 1, "alice", "bob", "alice", "pc", XQMessage::SEND, "alice", "bob"},
    {"OwnMessageInUpperCase", 1, "ALICE", "bob", "alice", "pc", XQMessage::SEND, "ALICE", "bob"},
    {"ToSelfFromAnotherResource", 1, "alice", "alice", "alice", "pc", XQMessage::RECEIVE, "alice", "alice/pc"},
    {"ToSelfFromThisResource", 1, "alice", "alice", "alice", "mobile", XQMessage::SEND, "alice", "alice"},
    {"ToSelfWithoutResource", 1, "alice", "alice", "alice", "", XQMessage::SEND, "alice", "alice"},
    {"GroupMessage", 2, "bob", "g1", "bob", "pc", XQMessage::RECEIVE, "bob", "g1"},
    {"OwnGroupMessage", 2, "alice", "g1", "alice", "pc", XQMessage::SEND, "alice", "g1"},
};

class DirectionTest : public MessageTranslatorTest, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(DirectionTest, SenderDirectionAndConversationFollowTheUser) {
  const DirectionCase& c = GetParam();
  // The id 777 and the sender with its device belong to the routing meta; the body has its own
  // sender and receiver.
  const auto wire = receivedMessage(c.bodyType, c.bodyFrom, c.bodyTo, oneContent(textContent("hi")), 777,
                                    1'700'000'000'123, c.metaFrom, c.resource);
  const auto message = receive(*wire);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->msgDirection(), c.direction);
  EXPECT_EQ(message->from(), c.from);
  EXPECT_EQ(message->conversationId(), c.conversation);
  EXPECT_EQ(message->msgId(), "777");
  EXPECT_EQ(message->status(), XQMessage::SUCCEEDED);
  EXPECT_EQ(message->chatType(), c.bodyType == 2 ? XQMessage::GROUP : XQMessage::SINGLE);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectionTest, ::testing::ValuesIn(kDirectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageTranslatorTest, UnconvertibleItemsGiveNoMessage) {
  // None of these body types yields a message for the conversation, so the caller must be ready
  // for null and go on with the next item.
  for (const int bodyType : {0, 4, 5, 6, 7}) {
    EXPECT_EQ(receive(*receivedMessage(bodyType, "bob", "alice", oneContent(textContent("x")))), nullptr)
        << "body type " << bodyType;
  }
  std::vector<std::unique_ptr<MessageBodyContent>> contents;
  // One good content does not save the message: the unreadable one next to it makes the whole
  // translation return null, rather than a message with a body missing.
  contents.push_back(textContent("good"));
  contents.push_back(std::make_unique<MessageBodyContent>(pb::MessageBody_Content()));  // no type on the wire
  EXPECT_EQ(receive(*receivedMessage(1, "bob", "alice", std::move(contents))), nullptr);

  protocol::Message noBody("\x0a\x03junk");
  EXPECT_EQ(receive(noBody), nullptr);
  // A null message is accepted and answered with null, like one that has no body.
  EXPECT_EQ(received.translateMessage(nullptr), nullptr);
}

TEST_F(MessageTranslatorTest, EditKeepsTheTimesItWasMadeWith) {
  // The time 5 given here must not reach the message, in contrast to an ordinary message, whose
  // timestamp is the one of the meta.
  const auto message = receive(*receivedMessage(8, "bob", "alice", oneContent(textContent("new")), 777, 5));
  ASSERT_NE(message, nullptr);
  EXPECT_NE(message->timestamp(), 5);
  EXPECT_EQ(describeBody(*message->bodies()[0]), "text new");
  // An edit's body type names no chat type: the carrier of the new body reads as a single chat.
  EXPECT_EQ(message->chatType(), XQMessage::SINGLE);
}

struct MetaCase {
  const char* name;
  int bodyType;
  // The JSON inside the body, with receipts, thread and reactions; the routing meta below is
  // separate and holds the online state and the mark of replaced content.
  const char* bodyMeta;
  const char* routingMeta;
  // Replaced content is reported only when this option is on and the routing meta holds
  // callback_replace with the integer 1.
  bool replacedOption;
  const char* expected;  // readAcked deliverAcked online replaced thread reactions
};

// A row without usable input gives "0 0 1 0 0 0": the online state is the one flag that defaults
// to true. Values are taken only with their exact JSON type, so "isRead":1 is not a receipt and
// "is_online":"0" does not mean offline. Text that does not parse leaves the defaults and still
// gives a message.
const MetaCase kMetaCases[] = {
    {"ReceiptsOfASingleChat", 1, R"({"isRead":true,"isDelivered":true})", "", false, "1 1 1 0 0 0"},
    {"ReceiptsOfAGroupChatAreIgnored", 2, R"({"isRead":true,"isDelivered":true})", "", false, "0 0 1 0 0 0"},
    {"ReceiptsMustBeTrue", 1, R"({"isRead":1,"isDelivered":"true"})", "", false, "0 0 1 0 0 0"},
    {"OfflineReceiver", 1, "", R"({"is_online":0})", false, "0 0 0 0 0 0"},
    {"OnlineStateMustBeAnInteger", 1, "", R"({"is_online":"0"})", false, "0 0 1 0 0 0"},
    {"RoutingMetaThatDoesNotParse", 1, "", "{", true, "0 0 1 0 0 0"},
    {"ReplacedContentWithTheOption", 1, "", R"({"callback_replace":1})", true, "0 0 1 1 0 0"},
    {"ReplacedContentWithoutTheOption", 1, "", R"({"callback_replace":1})", false, "0 0 1 0 0 0"},
    {"ReplacedOnlyByOne", 1, "", R"({"callback_replace":2})", true, "0 0 1 0 0 0"},
    {"ThreadAndReactions", 2,
     R"({"thread":{"muc_parent_id":"g1","msg_parent_id":"m0"},"reaction":[{"reaction":"+1","count":1,"userList":["bob"]}]})",
     "", false, "0 0 1 0 1 1"},
    {"ThreadThatIsNotAnObject", 2, R"({"thread":true})", "", false, "0 0 1 0 0 0"},
    {"BodyMetaThatDoesNotParse", 1, R"({"isRead":true)", "", false, "0 0 1 0 0 0"},
};

class MetaTest : public MessageTranslatorTest, public ::testing::WithParamInterface<MetaCase> {};

TEST_P(MetaTest, FlagsComeFromBothMetas) {
  const MetaCase& c = GetParam();
  // The translator was built with the fixture, before this line, so the option takes effect only
  // because it is looked up during the translation and not copied at construction.
  options->useReplacedMessageContents = c.replacedOption;
  // Only a single chat is addressed to alice; the other body type used in the table goes to the
  // group g1.
  const auto message = receive(*receivedMessage(c.bodyType, "bob", c.bodyType == 1 ? "alice" : "g1",
                                                oneContent(textContent("x")), 777, 1, "bob", "pc", c.bodyMeta,
                                                c.routingMeta));
  ASSERT_NE(message, nullptr);
  std::ostringstream flags;
  // The stream prints truth values as 0 and 1, which is the form the table uses. The last number
  // is the count of reactions.
  flags << message->isReadAcked() << " " << message->isDeliverAcked() << " " << message->messageOnlineState() << " "
        << message->isContentReplaced() << " " << message->isThread() << " " << message->reactionList().size();
  EXPECT_EQ(flags.str(), c.expected);
  // The parent ids come from the "thread" object of the body meta, which the row with a thread
  // sets to g1 and m0.
  if (message->isThread()) {
    EXPECT_EQ(message->mucParentId(), "g1");
    EXPECT_EQ(message->msgParentId(), "m0");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MetaTest, ::testing::ValuesIn(kMetaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageTranslatorTest, MetaExtensionsSetPriorityBroadcastAndImportedReadOnlyWithTheOption) {
  // The extensions are added to the routing meta here, not to the body, where they would become
  // attributes of the message.
  const auto build = [] {
    auto wire = receivedMessage(3, "bob", "room1", oneContent(textContent("x")), 777, 1, "bob", "pc");
    protocol::Message message(wire->serialize2String());
    message.addExt(std::make_unique<KeyValue>("chatroom_msg_tag", 2));
    message.addExt(std::make_unique<KeyValue>("is_broadcast", true));
    message.addExt(std::make_unique<KeyValue>("import_msg", true));
    message.addExt(std::make_unique<KeyValue>("other", std::string("x")));
    return protocol::Message(message.serialize2String());
  };
  auto message = receive(build());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->chatType(), XQMessage::CHATROOM);
  // 2 differs from the default, which the wrongly typed case below shows to be 1.
  EXPECT_EQ(message->priority(), 2);
  EXPECT_TRUE(message->broadcast());
  EXPECT_FALSE(message->isRead()) << "imported messages stay unread without the option";

  // The content of the message is the same as before; the option alone turns the imported message
  // into a read one.
  options->regardImportMessagesAsRead = true;
  message = receive(build());
  EXPECT_TRUE(message->isRead());

  // Wrongly typed extensions are skipped.
  auto wire = receivedMessage(3, "bob", "room1", oneContent(textContent("x")));
  protocol::Message typed(wire->serialize2String());
  // The tag as text and the broadcast mark as a number: neither is converted, so the priority
  // stays 1 and broadcast stays false.
  typed.addExt(std::make_unique<KeyValue>("chatroom_msg_tag", std::string("2")));
  typed.addExt(std::make_unique<KeyValue>("is_broadcast", 1));
  message = receive(protocol::Message(typed.serialize2String()));
  EXPECT_EQ(message->priority(), 1);
  EXPECT_FALSE(message->broadcast());
}

TEST_F(MessageTranslatorTest, OnlineOnlyRouteMarksMessageAndCommandBodies) {
  auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::COMMAND);
  content->setAction("typing");
  content->addCommandParam(std::make_unique<KeyValue>("n", 1));  // not a text: dropped
  content->addCommandParam(std::make_unique<KeyValue>("who", std::string("bob")));
  auto wire = receivedMessage(1, "bob", "alice", oneContent(std::move(content)));
  protocol::Message online(wire->serialize2String());
  // The mark comes from the route alone. It has to reach both the message and the command body
  // inside it, as each keeps a flag of its own.
  online.setRouteType(protocol::Meta::ROUTE_ONLINE);
  const auto message = receive(protocol::Message(online.serialize2String()));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isDeliverOnlineOnly());
  EXPECT_EQ(describeBody(*message->bodies()[0]), "cmd typing who=bob onlineOnly=1");
}

// The overview's last message is stored once the item is taken, and only for the group the item
// came through: translating alone stores nothing, as the item may yet be dropped.
TEST_F(MessageTranslatorTest, ThreadOverviewLastMessageIsStoredOnce) {
  // The one test here that looks for a message in the store, so it opens the store first.
  openPlain();
  const std::string overview =
      R"({"thread_overview":{"id":"t1","last_message":{"id":"m5","timestamp":1700000000123,"to":"g1","payload":)"
      R"({"from":"bob","to":"t1","type":"groupchat","meta":{"thread":{"muc_parent_id":"g1","msg_parent_id":"777"}},)"
      R"("bodies":[{"type":"txt","msg":"last"}]}}}})";
  // The overview arrives in the body meta, the last argument. Its last message is addressed to g1,
  // and that name is later compared with the group the item came through.
  auto item = receivedMessage(2, "bob", "g1", oneContent(textContent("x")), 777, 1, "bob", "pc", overview);
  const auto message = receive(*item);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(message->threadOverview(), nullptr);
  EXPECT_EQ(message->threadOverview()->threadId(), "t1");
  EXPECT_FALSE(store->isMessageAlreadyExist("m5", true));

  const std::string groupDomain = configManager->groupDomain();
  // Outside the group domain the item is a one-to-one message, so it must not put anything into a
  // group's thread, whatever its overview says.
  item->setTo(protocol::JID("alice", "org#app", "tenvik.chat", ""));
  received.storeThreadOverview(*message, XQMessageRoute(*item, "alice", false, groupDomain));
  EXPECT_FALSE(store->isMessageAlreadyExist("m5", true)) << "bob's one-to-one item names group g1";
  // The domain is now that of groups, but the group is the wrong one: g2 against the g1 named in
  // the overview.
  item->setTo(protocol::JID("g2", "org#app", groupDomain, ""));
  received.storeThreadOverview(*message, XQMessageRoute(*item, "alice", false, groupDomain));
  EXPECT_FALSE(store->isMessageAlreadyExist("m5", true)) << "an item through g2 names group g1";
  item->setTo(protocol::JID("g1", "org#app", groupDomain, ""));
  // Group and overview agree at last. The second round meets a message that is already stored and
  // must leave it in place.
  for (int i = 0; i < 2; ++i) received.storeThreadOverview(*message, XQMessageRoute(*item, "alice", false, groupDomain));
  EXPECT_TRUE(store->isMessageAlreadyExist("m5", true));

  // An overview of the wrong JSON type costs only the overview; the message that carried it is
  // still delivered.
  const auto broken =
      receive(*receivedMessage(2, "bob", "g1", oneContent(textContent("x")), 778, 1, "bob", "pc",
                               R"({"thread_overview":[1]})"));
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->threadOverview(), nullptr);
}

TEST_F(MessageTranslatorTest, EmptyReceiverBecomesTheLoginUser) {
  // The receiver is filled in from the login data of the configuration, so this has to be set
  // before the translation.
  configManager->loginInfo().loginUser() = "alice";
  const auto message = receive(*receivedMessage(1, "bob", "", oneContent(textContent("x"))));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->to(), "alice");
  EXPECT_EQ(message->conversationId(), "bob");
}

TEST_F(MessageTranslatorTest, BodyExtensionsBecomeTypedAttributes) {
  auto wire = receivedMessage(1, "bob", "alice", oneContent(textContent("x")));
  pb::Meta meta;
  // The payload of the meta is the serialized body. To add extensions to the body, the bytes are
  // opened in two steps, changed and packed again in the opposite order.
  ASSERT_TRUE(meta.ParseFromString(wire->serialize2String()));
  pb::MessageBody body;
  ASSERT_TRUE(body.ParseFromString(meta.payload()));
  const auto add = [&body](const KeyValue& ext) { *body.add_ext() = ext.pb(); };
  add(KeyValue("b", true));
  add(KeyValue("f", 0.5f));
  KeyValue json("j", std::string("[1]"));
  // Made from a string, the value would be an ordinary text; the type has to be set by hand for it
  // to arrive as JSON.
  json.setValueType(KeyValue::JSON_STRING);
  add(json);
  pb::KeyValue unknown = KeyValue("z", 1).pb();
  // An extension without a type cannot be turned into an attribute. It is dropped on its own: four
  // go in and three attributes come out.
  unknown.clear_type();
  *body.add_ext() = unknown;
  meta.set_payload(body.SerializeAsString());
  const auto message = receive(protocol::Message(meta.SerializeAsString()));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->ext().size(), 3u);
  EXPECT_TRUE(message->ext().at("b")->is<bool>());
  EXPECT_TRUE(message->ext().at("f")->is<float>());
  EXPECT_TRUE(message->ext().at("j")->is<XQJsonString>());
}

// Text and custom contents always have the body meta read, an empty one too; other kinds never.
TEST_F(MessageTranslatorTest, TextAndCustomContentsReadEvenAnEmptyBodyMeta) {
  const auto custom = [] {
    auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::CUSTOM);
    content->setEvent("e");
    return content;
  };
  const auto image = [] {
    auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::IMAGE);
    content->setRemotePath("http://h/f/abc");
    return content;
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<MessageBodyContent>()> content;
    // Whether the body meta is expected to be read for this kind of content.
    bool read;
  };
  const Case cases[] = {
      {"text", [] { return textContent("x"); }, true}, {"custom", custom, true}, {"image", image, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that the lines of one kind are not counted for the next.
    TestLogCapture capture;
    ASSERT_NE(receive(*receivedMessage(1, "bob", "alice", oneContent(c.content()))), nullptr);
    const auto lines = capture.take();
    // Reading an empty meta leaves no trace in the message. The parser's complaint in the log is
    // the only sign of it, so this test depends on the exact wording of that line.
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("XQChatManager static method parseMeta parser error: meta is:") != std::string::npos;
    });
    EXPECT_EQ(logged, c.read);
  }
}

// ---- Body meta readers -------------------------------------------------------------------------------

TEST(ParseMetaTest, TranslationsAndEditRecordNeedTheirTypes) {
  // The language list keeps each well-formed entry in order, the second "fr" too, while the map
  // holds one text per code and the later one wins: "fr" ends as "c", not "a". The entry with a
  // number as its code and the bare string are skipped.
  XQTextMessageBody text("x");
  parseMeta(&text,
            R"({"translations":[{"code":"fr","text":"a"},{"code":"de","text":"b"},{"code":"fr","text":"c"},)"
            R"({"code":1,"text":"d"},"x"],"edit_msg":{"edit_time":9,"operator":"bob","count":2}})");
  EXPECT_EQ(text.targetLanguages(), (std::vector<std::string>{"fr", "de", "fr"}));
  EXPECT_EQ(text.getTranslations(), (std::map<std::string, std::string>{{"de", "b"}, {"fr", "c"}}));
  EXPECT_EQ(text.operatorId(), "bob");
  EXPECT_EQ(text.operationTime(), 9u);
  EXPECT_EQ(text.operationCount(), 2u);

  XQCustomMessageBody custom("e");
  parseMeta(&custom, R"({"edit_msg":{"edit_time":-1,"operator":"bob","count":2}})");
  EXPECT_EQ(custom.operatorId(), "") << "a negative time is not an unsigned number: nothing changes";
  // The edit record is taken as a whole or not at all: with the count missing, the operator is not
  // set either, though it is well formed.
  parseMeta(&custom, R"({"edit_msg":{"edit_time":1,"operator":"bob"}})");
  EXPECT_EQ(custom.operatorId(), "");
  // Neither unreadable text nor a null body may do harm, so callers need not check them
  // beforehand.
  parseMeta(&custom, "not json");
  parseMeta(nullptr, "{}");
}

TEST(DecodeBodyTest, ReplacedContentTextBecomesATextBody) {
  // The languages of the translations take precedence over "targetLanguages": the result is "en",
  // and "xx" is ignored.
  auto body = XQReceivedMessageTranslator::decodeBody(
      R"({"msg":"clean","edit_msg":{"count":3,"operator":7},"translations":[{"code":"en","text":"e"}],)"
      R"("targetLanguages":["xx"]})");
  EXPECT_EQ(body->text(), "clean");
  EXPECT_EQ(body->operationCount(), 3u);
  EXPECT_EQ(body->operatorId(), "") << "each edit member is taken on its own when well typed";
  EXPECT_EQ(body->targetLanguages(), std::vector<std::string>{"en"});

  // Without translations the language list is used, and the number in it is skipped without losing
  // "fr" behind it.
  body = XQReceivedMessageTranslator::decodeBody(R"({"targetLanguages":["de",1,"fr"]})");
  EXPECT_EQ(body->targetLanguages(), (std::vector<std::string>{"de", "fr"}));
  // Bad input still gives a body with an empty text and not null, so the result can be used
  // without a check.
  for (const char* bad : {"", "[]", "{", "\"msg\""}) {
    body = XQReceivedMessageTranslator::decodeBody(bad);
    EXPECT_EQ(body->text(), "");
  }
}

// The two readers fall back to opposite answers when the meta is empty or not an object: online is
// assumed, replaced content is not.
TEST(MetaReadersTest, OnlineStateAndReplacedContentDefaults) {
  EXPECT_TRUE(XQReceivedMessageTranslator::getOnlineStateByMeta(""));
  EXPECT_TRUE(XQReceivedMessageTranslator::getOnlineStateByMeta("[0]"));
  EXPECT_TRUE(XQReceivedMessageTranslator::getOnlineStateByMeta(R"({"is_online":1})"));
  EXPECT_FALSE(XQReceivedMessageTranslator::getOnlineStateByMeta(R"({"is_online":0})"));
  EXPECT_FALSE(XQReceivedMessageTranslator::getContentReplacedByMeta(""));
  EXPECT_FALSE(XQReceivedMessageTranslator::getContentReplacedByMeta("[1]"));
  // 1.0 is a floating-point number in JSON and not the integer 1, so it does not count.
  EXPECT_FALSE(XQReceivedMessageTranslator::getContentReplacedByMeta(R"({"callback_replace":1.0})"));
  EXPECT_TRUE(XQReceivedMessageTranslator::getContentReplacedByMeta(R"({"callback_replace":1})"));
}

TEST(CombineBodyTest, EmptyOrZeroFieldsKeepTheDefaults) {
  MessageBodyContent content(MessageBodyContent::COMBINE);
  // Only the address is set, so the other fields show what a missing value leads to: the level
  // stays at its default of 1 and is not overwritten with 0, and the texts stay empty.
  content.setRemotePath("http://h/f/x");
  const auto body = XQReceivedMessageTranslator::parseCombineMessageFromServer(&content);
  ASSERT_EQ(body->type(), XQMessageBody::COMBINE);
  EXPECT_EQ(describeBody(*body), "combine  |  |  level=1 name= url=http://h/f/x secret= len=0");
}

}  // namespace
}  // namespace tenvik::test
