// The message text (stored and server forms), whole server messages with the placing of
// received attachments, reaction lists, thread overviews and notifications, and what the
// readers make of malformed, wrongly typed and deeply nested input.
#include "src/message/XQMessageEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "tests/support/PythonJson.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik {
namespace {

using Encoder = XQMessageEncoder;
using test::TestLogCapture;

// The configuration as the encoder reads it: user "bob", attachments under "/att".
class FakeConfig : public XQMessageConfigInterface {
 public:
  // Handed out by useReplacedMessageContents(). While it is false, the decoder is expected to
  // ignore a "callback_replace" mark in the text.
  bool replaced = false;
  // Tests compare this name with "from" and "to": a message to "bob" belongs to its sender's
  // conversation, and one from "bob" counts as sent. The login name below holds the same value, so
  // these tests do not tell which of the two the encoder reads.
  std::string user = "bob";
  std::string login = "bob";
  bool useReplacedMessageContents() const override { return replaced; }
  std::string userName() const override { return user; }
  std::string loginUser() const override { return login; }
  std::string userAttachmentsPathForConversation(const std::string& user,
                                                 const std::string& conversationId) const override {
    // Joins the parts unchecked, so a sender such as "../../etc" really yields a folder outside
    // "/att/bob". The placement test relies on this to see whether the encoder itself refuses such
    // a path.
    return "/att/" + user + "/" + conversationId;
  }
};

std::shared_ptr<FakeConfig> config(bool replaced = false) {
  auto fake = std::make_shared<FakeConfig>();
  // A new object is made on each call, so a test that changes its configuration cannot affect
  // another one.
  fake->replaced = replaced;
  return fake;
}

bool hasLineEndingWith(const std::vector<std::string>& lines, const std::string& tail) {
  // Compares the end alone, so whatever the log puts in front of a message does not matter. An
  // empty list of lines gives false, so a missing log line fails the expectation.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.ends_with(tail); });
}

// A group message from alice to bob with a text and an image body, attributes of the types that
// read back as themselves, and its content marked replaced.
std::shared_ptr<XQMessage> sampleMessage() {
  // Neither the id nor the group type appears in the golden texts below, which is why the
  // read-back test expects an empty id and SINGLE.
  auto message = std::make_shared<XQMessage>("m1", XQMessage::GROUP);
  message->setFrom("alice");
  message->setTo("bob");
  message->addBody(std::make_shared<XQTextMessageBody>("hi"));
  auto image = std::make_shared<XQImageMessageBody>();
  image->setRemotePath("https://h/i/p");
  image->setDisplayName("p.jpg");
  // Sizes come out as floating-point numbers, "width":640.0, whereas the file length stays an
  // integer, 50000. Changing either form breaks the golden texts.
  image->setSize({640, 480});
  image->setFileLength(50000);
  image->setLocalPath("/data/p.jpg");
  // Appears as "attachmentDownloadStatus":1 in the stored text and is left out of the server text,
  // as are the local paths.
  image->setDownloadStatus(XQFileMessageBody::SUCCEEDED);
  image->setThumbnailRemotePath("https://h/i/t");
  image->setThumbnailDisplayName("t.jpg");
  image->setThumbnailFileLength(900);
  image->setThumbnailSize({64, 48});
  image->setThumbnailLocalPath("/data/t.jpg");
  image->setThumbnailDownloadStatus(XQFileMessageBody::SUCCEEDED);
  message->addBody(image);
  // The keys are set from "u" back to "a", the reverse of the order in the golden texts, so those
  // texts also show that attributes are written by key and not by time of insertion. 3000000000 is
  // above the int32 limit of 2147483647 but fits 32 unsigned bits, so it reads back as UINT.
  message->setAttribute("u", 3000000000u);
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so its size alone makes
  // it read back as INT64.
  message->setAttribute("l", 4294967296LL);
  message->setAttribute("e", 2.5);
  // Written as an escaped string with "IsJsonString" beside it. Without that marker it would read
  // back as a plain STRING and the round trip would lose its type.
  message->setAttribute("d", XQJsonString(R"({"k":[1,2]})"));
  message->setAttribute("c", std::string("x"));
  message->setAttribute("b", 7);
  message->setAttribute("a", true);
  message->setContentReplaced(true);
  return message;
}

// Written by hand from the message text's member table and the text and image forms: "from",
// "to", "bodies", attributes in key order with the JSON-text marker, then "meta".
constexpr char kStoredGolden[] =
    R"({"from":"alice","to":"bob","bodies":[{"type":"txt","msg":"hi"},)"
    R"({"type":"img","url":"https://h/i/p","filename":"p.jpg","size":{"width":640.0,"height":480.0},)"
    R"("file_length":50000,"localPath":"/data/p.jpg","attachmentDownloadStatus":1,)"
    R"("thumb":"https://h/i/t","thumbFilename":"t.jpg","thumbFileLength":900,)"
    R"("thumbSize":{"thumbWidth":64.0,"thumbHeight":48.0},"thumbLocalPath":"/data/t.jpg",)"
    R"("thumbnailDownloadStatus":1}],)"
    R"("ext":[{"a":true},{"b":7},{"c":"x"},{"d":"{\"k\":[1,2]}","IsJsonString":true},{"e":2.5},)"
    R"({"l":4294967296},{"u":3000000000}],"meta":{"callback_replace":1}})";

// The same message written without the members that only make sense on this device.
constexpr char kServerGolden[] =
    R"({"from":"alice","to":"bob","bodies":[{"type":"txt","msg":"hi"},)"
    R"({"type":"img","url":"https://h/i/p","filename":"p.jpg","size":{"width":640.0,"height":480.0},)"
    R"("file_length":50000,"thumb":"https://h/i/t","thumbFilename":"t.jpg","thumbFileLength":900,)"
    R"("thumbSize":{"thumbWidth":64.0,"thumbHeight":48.0}}],)"
    R"("ext":[{"a":true},{"b":7},{"c":"x"},{"d":"{\"k\":[1,2]}","IsJsonString":true},{"e":2.5},)"
    R"({"l":4294967296},{"u":3000000000}],"meta":{"callback_replace":1}})";

// Written by hand from the reaction list's member table.
constexpr char kReactionsGolden[] =
    R"([{"reaction":"+1","count":2,"state":true,"userList":["bob","carol"]},)"
    R"({"reaction":"❤","count":0,"state":false,"userList":[]}])";

// Written by hand from the thread overview's member table.
constexpr char kOverviewGolden[] =
    R"({"id":"t1","muc_parent_id":"g1","name":"plans","create_timestamp":1700000000000,)"
    R"("update_timestamp":1700000000500,"message_count":3,"from":"alice","last_message":"m9"})";

// ---- Message texts -----------------------------------------------------------------------------

TEST(XQMessageEncoderTest, MessageWritesItsGoldenStoredAndServerTexts) {
  const auto message = sampleMessage();
  // The flag selects the stored form, which includes local paths and download states; false gives
  // the server form. The same message object goes through both, so the texts differ by that flag
  // alone.
  EXPECT_EQ(Encoder::encodeToJson(*message, true), kStoredGolden);
  EXPECT_EQ(Encoder::encodeToJson(*message, false), kServerGolden);
}

TEST(XQMessageEncoderTest, GoldenTextsAreCompactJsonToPython) {
  // The golden texts are typed by hand, so they are held against a second JSON implementation as
  // well. An empty result means no mismatch was reported.
  EXPECT_EQ(xqtest::pythonCompactJsonMismatches(
                {kStoredGolden, kServerGolden, kReactionsGolden, kOverviewGolden}),
            "");
}

TEST(XQMessageEncoderTest, StoredTextReadsBackToTheSameText) {
  // The option has to be on here: with it off the decoder drops the replaced mark, and the text
  // written again would lack its "meta" member.
  const auto read = Encoder::decodeFromJson(kStoredGolden, config(/*replaced=*/true));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->from(), "alice");
  // The message text has no id member. For a server message the id comes from the envelope around
  // the payload.
  EXPECT_EQ(read->msgId(), "");
  EXPECT_EQ(read->chatType(), XQMessage::SINGLE) << "the stored text carries no chat type";
  // Writing the decoded message again checks bodies, attribute types, order and the replaced mark
  // in one comparison.
  EXPECT_EQ(Encoder::encodeToJson(*read, true), kStoredGolden);
}

TEST(XQMessageEncoderTest, ServerVariantCannotSetLocalPaths) {
  // The input is deliberately the stored text, which does carry local paths and states; passing
  // false must make the reader pass over them.
  const auto read = Encoder::decodeFromJson(kStoredGolden, config(true), /*local=*/false);
  ASSERT_NE(read, nullptr);
  // The cast is unchecked and depends on sampleMessage() adding the image as its second body.
  const auto image = std::static_pointer_cast<XQImageMessageBody>(read->bodies().at(1));
  EXPECT_EQ(image->localPath(), "");
  EXPECT_EQ(image->thumbnailLocalPath(), "");
  // The text says 1, which the stored form reads as SUCCEEDED, yet the state stays at its default
  // because this variant ignores the member.
  EXPECT_EQ(image->downloadStatus(), XQFileMessageBody::PENDING);
  EXPECT_EQ(Encoder::encodeToJson(*read, false), kServerGolden);
}

TEST(XQMessageEncoderTest, MessageWithoutBodiesOrAttributesWritesOnlyTheEnvelope) {
  XQMessage message("m", XQMessage::SINGLE);
  message.setFrom("a");
  // "from", "to" and "bodies" are written even when empty, while "ext" and "meta" are left out
  // when they have nothing to hold.
  EXPECT_EQ(Encoder::encodeToJson(message, true), R"({"from":"a","to":"","bodies":[]})");
  message.setContentReplaced(true);
  EXPECT_EQ(Encoder::encodeToJson(message, true),
            R"({"from":"a","to":"","bodies":[],"meta":{"callback_replace":1}})");
  // Without a body there is no content, and without attributes the result is an empty string, not
  // "{}".
  EXPECT_EQ(Encoder::content(message), "");
  EXPECT_EQ(Encoder::ext(message), "");
}

TEST(XQMessageEncoderTest, ContentAndExtComeFromTheFirstBodyAndTheAttributes) {
  const auto message = sampleMessage();
  EXPECT_EQ(Encoder::content(*message), "hi");
  // This form is one object with a member per attribute, unlike the array in the message text. The
  // JSON attribute "d" appears as a plain string without its marker, so its type cannot be told
  // from this text.
  EXPECT_EQ(Encoder::ext(*message),
            R"({"a":true,"b":7,"c":"x","d":"{\"k\":[1,2]}","e":2.5,"l":4294967296,"u":3000000000})");
}

TEST(XQMessageEncoderTest, BodiesKeepTheirOrderAndKindComesFromType) {
  // Six entries give four bodies. The number 7 and the object without "type" are skipped, the
  // unknown type "poll" is read as text, and "txt" becomes a combined message through its
  // "subType". A null configuration is accepted.
  const auto read = Encoder::decodeFromJson(
      R"({"bodies":[{"type":"file","url":"u"},7,{"msg":"no type"},{"type":"poll","msg":"p"},)"
      R"({"type":"txt","subType":"sub_combine","title":"T"},{"type":"loc","lat":1.5,"lng":2.5}]})",
      nullptr);
  ASSERT_NE(read, nullptr);
  const auto bodies = read->bodies();
  // Fatal on purpose, because the lines below index the list up to 3.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]->type(), XQMessageBody::FILE);
  EXPECT_EQ(bodies[1]->type(), XQMessageBody::TEXT);
  EXPECT_EQ(bodies[1]->getContent(), "p");
  EXPECT_EQ(bodies[2]->type(), XQMessageBody::COMBINE);
  EXPECT_EQ(std::static_pointer_cast<XQCombineMessageBody>(bodies[2])->title(), "T");
  EXPECT_EQ(bodies[3]->type(), XQMessageBody::LOCATION);
}

TEST(XQMessageEncoderTest, BodiesMustBePresentButMayBeOfAnotherType) {
  TestLogCapture log;
  // "bodies" is there but is an object, so the message is accepted with no bodies, its other
  // members are still read, and nothing is logged.
  const auto noArray = Encoder::decodeFromJson(R"({"bodies":{},"from":"a"})", nullptr);
  ASSERT_NE(noArray, nullptr);
  EXPECT_TRUE(noArray->bodies().empty());
  EXPECT_EQ(noArray->from(), "a");
  EXPECT_TRUE(log.take().empty());

  // In order: "bodies" missing, a top level that is not an object, text that is not JSON, and an
  // empty text. The empty text counts as a failure here and is logged, whereas the thread readers
  // pass over it silently.
  const char* rejected[] = {R"({"from":"a"})", "[]", "not json", ""};
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Encoder::decodeFromJson(text, nullptr), nullptr);
    // For the empty text the expected line ends directly after "json: ".
    EXPECT_TRUE(hasLineEndingWith(log.take(),
                                  std::string("XQMessageEncoder::decodeFromJson: parse failed json: ") + text));
  }
}

TEST(XQMessageEncoderTest, ChatTypeWordsSetTheChatType) {
  // The first member is raw JSON with its own quotes, so that the number 1 can be tried too. Words
  // match by exact case: "GroupChat" is not recognised and leaves the default SINGLE, as does a
  // value that is not a string.
  const std::pair<const char*, XQMessage::XQChatType> cases[] = {
      {R"("chat")", XQMessage::SINGLE},        {R"("groupchat")", XQMessage::GROUP},
      {R"("chatroom")", XQMessage::CHATROOM},  {R"("GroupChat")", XQMessage::SINGLE},
      {"1", XQMessage::SINGLE},
  };
  for (const auto& [type, expected] : cases) {
    SCOPED_TRACE(type);
    const auto read = Encoder::decodeFromJson(std::string(R"({"bodies":[],"type":)") + type + "}", nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->chatType(), expected);
  }
}

TEST(XQMessageEncoderTest, ReplacedContentNeedsTheOptionAndTheNumberOne) {
  struct Case {
    bool option;
    // Raw JSON, so that the number 1, the string "1" and true can be told apart.
    const char* value;
    bool replaced;
  };
  // One row alone gives a replaced message: option on and the integer 1. 1.0 fails although it is
  // numerically equal, because it is read as a floating-point number.
  const Case cases[] = {{true, "1", true},     {false, "1", false},   {true, R"("1")", false},
                        {true, "true", false}, {true, "1.0", false},  {true, "2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.option ? " option on" : " option off"));
    const auto read = Encoder::decodeFromJson(
        std::string(R"({"bodies":[],"meta":{"callback_replace":)") + c.value + "}}", config(c.option));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->isContentReplaced(), c.replaced);
  }
  // Without a configuration the option counts as off, even though the text holds the right number.
  const auto noConfig = Encoder::decodeFromJson(R"({"bodies":[],"meta":{"callback_replace":1}})", nullptr);
  ASSERT_NE(noConfig, nullptr);
  EXPECT_FALSE(noConfig->isContentReplaced());
}

// ---- Attributes --------------------------------------------------------------------------------

struct AttributeCase {
  const char* json;  // the value as it stands in the text
  int32_t type;      // the type code it comes back with; -1: not stored
  const char* text;  // its text form
};

// A value comes back by its JSON shape, whatever type it was written from.
const AttributeCase kAttributeCases[] = {
    {"2147483647", XQAttributeValue::INT, "2147483647"},
    {"-2147483648", XQAttributeValue::INT, "-2147483648"},
    {"2147483648", XQAttributeValue::UINT, "2147483648"},
    {"4294967296", XQAttributeValue::INT64, "4294967296"},
    {"-2147483649", XQAttributeValue::INT64, "-2147483649"},
    {"5.0", XQAttributeValue::DOUBLE, "5"},
    {"1e2", XQAttributeValue::DOUBLE, "100"},
    {"9223372036854775808", -1, ""},
    {"true", XQAttributeValue::BOOL, "1"},
    {R"("s")", XQAttributeValue::STRING, "s"},
    {"null", XQAttributeValue::JSON_STRING, "null"},
    {R"({ "a" : [1, 2.50] })", XQAttributeValue::JSON_STRING, R"({"a":[1,2.5]})"},
    {R"(["p","q"])", XQAttributeValue::JSON_STRING, R"(["p","q"])"},
};

TEST(XQMessageEncoderTest, AttributeValuesComeBackByTheirJsonShape) {
  // Integers take the narrowest fitting type in the order INT, UINT, INT64. So 2147483648, one
  // above the int32 limit, becomes UINT, while -2147483649 goes straight to INT64 because it is
  // negative. 9223372036854775808 is 2^63, one above the int64 limit, and is not stored. A
  // fraction or an exponent makes a DOUBLE even when the value is whole, as with 5.0 and 1e2.
  for (const AttributeCase& c : kAttributeCases) {
    // "ext" may be one object or an array of small objects, and an unmarked value must come back
    // the same from both.
    const std::string forms[] = {std::string(R"({"bodies":[],"ext":{"k":)") + c.json + "}}",
                                 std::string(R"({"bodies":[],"ext":[{"k":)") + c.json + "}]}"};
    for (const std::string& text : forms) {
      SCOPED_TRACE(text);
      const auto read = Encoder::decodeFromJson(text, nullptr);
      ASSERT_NE(read, nullptr);
      const auto ext = read->ext();
      // A value that cannot be stored costs just that attribute; the message around it is still
      // returned.
      if (c.type < 0) {
        EXPECT_TRUE(ext.empty());
        continue;
      }
      ASSERT_EQ(ext.count("k"), 1u);
      EXPECT_EQ(ext.at("k")->typeCode(), c.type);
      // For objects and arrays this is the value written again in compact form, not the input's
      // own characters: 2.50 becomes 2.5 and the spaces go.
      EXPECT_EQ(ext.at("k")->text(), c.text);
    }
  }
}

TEST(XQMessageEncoderTest, JsonTextMarkerCountsOnlyInTheStoredArrayForm) {
  // It is the presence of the marker that counts, not its value: "j" becomes JSON text although
  // the marker says false. "s" holds the same characters without a marker and stays a string. The
  // empty object and the number 5 add nothing, which leaves two attributes.
  const auto stored = Encoder::decodeFromJson(
      R"({"bodies":[],"ext":[{"j":"[1]","IsJsonString":false},{"s":"[1]"},{},5]})", nullptr);
  ASSERT_NE(stored, nullptr);
  auto ext = stored->ext();
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext.at("j")->typeCode(), XQAttributeValue::JSON_STRING);
  EXPECT_EQ(ext.at("s")->typeCode(), XQAttributeValue::STRING);

  // In the object form the marker is an ordinary key, so "j" stays a string and "IsJsonString"
  // becomes a second attribute of its own.
  const auto server = Encoder::decodeFromJson(
      R"({"bodies":[],"ext":{"j":"[1]","IsJsonString":true}})", nullptr);
  ASSERT_NE(server, nullptr);
  ext = server->ext();
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext.at("j")->typeCode(), XQAttributeValue::STRING);
  EXPECT_EQ(ext.at("IsJsonString")->typeCode(), XQAttributeValue::BOOL);
}

// ---- Malformed and nested input ----------------------------------------------------------------

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(XQMessageEncoderTest, AnAttributeChangedInPlaceWhileEncodingIsWrittenWhole) {
  // One thread changes an attribute in place, between a long plain text and a short JSON text,
  // while this one encodes: every text holds one of the two values whole, with its own marker.
  XQMessage message(std::string("m1"), XQMessage::SINGLE);
  // The two values differ in length, content and marker, so a cut text, or one value paired with
  // the other's marker, matches neither of the expected forms.
  const std::string longText(200, 'a');
  const XQJsonString json("{}");
  message.setAttribute("k", longText);
  // Taken before the writer starts, so that the end of the test can tell a value changed in place
  // from one replaced by a new object.
  const std::shared_ptr<XQAttributeValue> held = message.ext().at("k");
  const std::string plainForm = R"("ext":[{"k":")" + longText + R"("}])";
  const std::string jsonForm = R"("ext":[{"k":"{}","IsJsonString":true}])";
  // Has to stay even. The last round is then i = 3999, which is odd and writes the long text, and
  // the checks after the join expect exactly that value.
  constexpr int kChanges = 4000;
  // Atomic because the writer clears it while the encoding loop reads it.
  std::atomic<bool> changing{true};
  std::thread writer([&] {
    for (int i = 0; i < kChanges; ++i) {
      if (i % 2 == 0) {
        message.setAttribute("k", json);
      } else {
        message.setAttribute("k", longText);
      }
    }
    changing = false;
  });
  int encodes = 0;
  std::vector<std::string> broken;
  // Encodes as long as changes are being made, and at least 100 times even if the writer finishes
  // early.
  while (changing || encodes < 100) {
    const std::string text = Encoder::encodeToJson(message, true);
    ++encodes;
    // At most three bad texts are kept, so a failure prints a readable message and not thousands
    // of lines.
    if (text.find(plainForm) == std::string::npos && text.find(jsonForm) == std::string::npos &&
        broken.size() < 3) {
      broken.push_back(text);
    }
  }
  // The join must come before the last checks: it makes the writer's final change visible here,
  // and a std::thread destroyed while still joinable would end the program.
  writer.join();
  EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
  // The value object taken before the changes still is the message's own: it shows the last one.
  EXPECT_TRUE(held->is<std::string>());
  EXPECT_EQ(held->value<std::string>(), longText);
}

TEST(XQMessageEncoderTest, TextsNestedDeeperThanTheLimitDoNotParse) {
  TestLogCapture log;
  // The message object and "ext" are the first two levels.
  const std::string deepest = R"({"bodies":[],"ext":{"k":)" + nestedArrays(62) + "}}";
  // Two outer levels and 62 arrays make 64, the deepest nesting still accepted.
  const auto read = Encoder::decodeFromJson(deepest, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ext().at("k")->text(), nestedArrays(62));

  // One array more makes 65 levels, and the whole text is refused, not just the attribute that is
  // too deep.
  const std::string tooDeep = R"({"bodies":[],"ext":{"k":)" + nestedArrays(63) + "}}";
  EXPECT_EQ(Encoder::decodeFromJson(tooDeep, nullptr), nullptr);
  EXPECT_TRUE(hasLineEndingWith(log.take(), tooDeep));

  // A reader that recursed once per bracket without a limit could use up its stack here. The
  // readers below must refuse it with their usual failure result: null, or an empty list for
  // reactions.
  const std::string hostile = std::string(100'000, '[');
  EXPECT_EQ(Encoder::decodeFromJson(hostile, nullptr), nullptr);
  EXPECT_EQ(Encoder::decodeMessageFromJson(hostile, nullptr), nullptr);
  EXPECT_EQ(Encoder::decodeThreadOverview(hostile, nullptr), nullptr);
  EXPECT_TRUE(Encoder::decodeReactionListFromJson(hostile).empty());
}

TEST(XQMessageEncoderTest, MalformedTextsGiveNullWithoutCrashing) {
  // In order: a wrong closing bracket, text after the object, a trailing comma, a comment, an
  // unpaired surrogate together with 1e400 (beyond the range of a double), an enormous exponent,
  // and a text that breaks off inside a body.
  const char* inputs[] = {
      R"({"bodies":[}]})",
      R"({"bodies":[]} trailing)",
      R"({"bodies":[],})",
      R"({"bodies":[]/*c*/})",
      R"({"bodies":[{"type":"txt","msg":"\ud800"}],"ext":{"k":1e400}})",
      R"({"bodies":[],"ext":{"k":1e99999999999}})",
      R"({"bodies":[{"type":"img","size":{"width":1)",
  };
  TestLogCapture log;
  for (const char* text : inputs) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Encoder::decodeFromJson(text, nullptr), nullptr);
  }
  // The object takes 13 bytes, and the zero byte with "{}" adds three, hence 16. Without an
  // explicit length the string would end at the zero byte and the test would see a valid message.
  EXPECT_EQ(Encoder::decodeFromJson(std::string(R"({"bodies":[]})" "\0{}", 16), nullptr), nullptr);
  // Well-formed, however long its exponent: a number too small for a double reads as zero.
  EXPECT_NE(Encoder::decodeFromJson(R"({"bodies":[],"ext":{"k":1.0000000001e-2147483639}})", nullptr), nullptr);
  log.take();
}

// ---- Server messages ---------------------------------------------------------------------------

std::string serverMessage(const std::string& payload, const std::string& id = R"("m1")") {
  // The outer "to" differs from the one in the payloads, so a conversation id taken from the wrong
  // place would show up as "ignored". The id is passed as raw JSON, quotes included, which lets a
  // test give an empty one.
  return R"({"id":)" + id + R"(,"timestamp":1700000000123,"to":"ignored","payload":)" + payload + "}";
}

TEST(XQMessageEncoderTest, ServerMessageBecomesAReceivedMessageOfItsConversation) {
  const auto read = Encoder::decodeMessageFromJson(
      serverMessage(R"({"from":"alice","to":"bob","type":"chat","bodies":[{"type":"txt","msg":"hi"}]})"),
      config());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->msgId(), "m1");
  EXPECT_EQ(read->timestamp(), 1700000000123);
  // The local time is taken from the envelope's timestamp, not from this device's clock.
  EXPECT_EQ(read->localTime(), 1700000000123);
  EXPECT_EQ(read->conversationId(), "alice") << "sent to the current user: the sender's chat";
  EXPECT_EQ(read->msgDirection(), XQMessage::RECEIVE);
  EXPECT_EQ(read->status(), XQMessage::SUCCEEDED);
  // A message read this way starts out as already read, while the listened and acknowledgement
  // flags stay false.
  EXPECT_TRUE(read->isRead());
  EXPECT_FALSE(read->isListened());
  EXPECT_FALSE(read->isReadAcked());
  EXPECT_FALSE(read->isDeliverAcked());
  EXPECT_FALSE(read->isNeedGroupAck());

  // From the current user to a group: the conversation is the group and the direction is SEND.
  const auto own = Encoder::decodeMessageFromJson(
      serverMessage(R"({"from":"bob","to":"g1","type":"groupchat","bodies":[]})"), config());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->conversationId(), "g1");
  EXPECT_EQ(own->msgDirection(), XQMessage::SEND);
  EXPECT_EQ(own->chatType(), XQMessage::GROUP);
}

TEST(XQMessageEncoderTest, ThreadMessageSaidToBeOneToOneBecomesAGroupMessage) {
  TestLogCapture log;
  // The payload contradicts itself: "chat" means one-to-one, but "meta" names a thread. The thread
  // wins, so the message is kept, its type is raised to GROUP, and the contradiction is logged
  // with the full text.
  const std::string text = serverMessage(
      R"({"from":"alice","to":"g1","type":"chat","bodies":[],)"
      R"("meta":{"thread":{"muc_parent_id":"g1","msg_parent_id":"m0"}}})");
  const auto read = Encoder::decodeMessageFromJson(text, config());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->chatType(), XQMessage::GROUP);
  EXPECT_TRUE(read->isThread());
  EXPECT_EQ(read->mucParentId(), "g1");
  EXPECT_EQ(read->msgParentId(), "m0");
  EXPECT_TRUE(hasLineEndingWith(
      log.take(), "XQMessageEncoder::decodeMessageFromJson message should not be SINGLE, messageJson:" + text));
}

TEST(XQMessageEncoderTest, ServerMessageWithoutItsEnvelopeIsRejected) {
  // Complete in itself, so the rejections below that include it are due to the envelope.
  const std::string payload = R"({"from":"a","to":"b","bodies":[]})";
  // The envelope needs a string "id", an integer "timestamp", a "to" and a "payload". The second
  // text lacks only the outer "to" and is still refused, although the conversation is worked out
  // from the payload's own "to".
  const std::string rejected[] = {
      R"({"id":"m","timestamp":1,"to":"b"})",
      R"({"id":"m","timestamp":1,"payload":)" + payload + "}",
      R"({"timestamp":1,"to":"b","payload":)" + payload + "}",
      R"({"id":7,"timestamp":1,"to":"b","payload":)" + payload + "}",
      R"({"id":"m","timestamp":"1","to":"b","payload":)" + payload + "}",
      R"({"id":"m","timestamp":1.5,"to":"b","payload":)" + payload + "}",
      "[" + payload + "]",
      "{",
  };
  TestLogCapture log;
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Encoder::decodeMessageFromJson(text, config()), nullptr);
    EXPECT_TRUE(hasLineEndingWith(log.take(), "XQMessageEncoder::decodeMessageFromJson failed messageJson:" + text));
  }

  // The reverse case: the envelope is complete and the payload lacks "bodies".
  const std::string badPayload = serverMessage(R"({"from":"a"})");
  EXPECT_EQ(Encoder::decodeMessageFromJson(badPayload, config()), nullptr);
  // One failure is reported twice: by the payload reader with the payload alone, then by the outer
  // reader with the whole message. Both lines are looked up in the same batch.
  const auto lines = log.take();
  EXPECT_TRUE(hasLineEndingWith(lines, R"(XQMessageEncoder::decodeFromJson: parse failed json: {"from":"a"})"));
  EXPECT_TRUE(hasLineEndingWith(
      lines, "XQMessageEncoder::decodeMessageFromJson parse payload failed messageJson:" + badPayload));
}

// A text that cannot be read still holds what its users wrote: above the debug level the log
// names the failure, never the text.
TEST(XQMessageEncoderTest, UnreadableTextsReachOnlyDebugLines) {
  const std::string secret = "words only alice and bob may read";
  // Each reader with a text it cannot read (whole or in part) that holds what users wrote:
  // message bodies, thread names and the last messages of threads.
  using Reader = std::function<void(const std::string&)>;
  const Reader message = [](const std::string& text) {
    EXPECT_EQ(Encoder::decodeMessageFromJson(text, config()), nullptr);
  };
  const Reader overview = [](const std::string& text) {
    EXPECT_EQ(Encoder::decodeThreadOverview(text, config()), nullptr);
  };
  const Reader notification = [](const std::string& text) {
    EXPECT_EQ(Encoder::decodeThreadNotify(text, config()), nullptr);
  };
  // Differs from the other readers: the overview itself is readable and must be returned, and just
  // its last message is dropped. The ASSERT leaves this lambda, not the test.
  const Reader overviewWithLastMessage = [](const std::string& text) {
    const auto read = Encoder::decodeThreadOverview(text, config());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->lastMessage(), nullptr);
  };
  // The first text lacks the envelope's timestamp, the second a "bodies" member in its payload,
  // and the third never closes its object. The thread texts break off or are arrays, and the last
  // one has a last message without id and timestamp.
  const std::pair<Reader, std::string> unreadable[] = {
      {message, R"({"id":"m","to":"b","payload":{"from":"a","to":"b","bodies":[{"type":"txt","msg":")" + secret + R"("}]}})"},
      {message, serverMessage(R"({"from":"a","msg":")" + secret + R"("})")},
      {message, R"({"bodies":[{"type":"txt","msg":")" + secret + R"("}])"},
      {overview, R"({"id":"t1","name":")" + secret + R"(")"},
      {overview, R"(["t1",")" + secret + R"("])"},
      {notification, R"({"id":"t1","operation":"update","name":")" + secret + R"(")"},
      {notification, R"(["t1",")" + secret + R"("])"},
      {overviewWithLastMessage,
       R"({"id":"t1","last_message":{"payload":{"bodies":[{"type":"txt","msg":")" + secret + R"("}]}}})"},
  };
  XQLog* sdk = XQLog::getInstance(XQLog::kSdkLog);
  // This is the logger's shared instance, so the level outlasts the test unless it is put back
  // below. Nothing in between may leave the test early.
  sdk->setLogLevel(XQLog::XQLOG_LEVEL_NO_DEBUG);
  TestLogCapture log;
  for (const auto& [read, text] : unreadable) {
    SCOPED_TRACE(text);
    read(text);
    const auto lines = log.take();
    // Without this check the loop below would also pass if nothing had been logged, and the
    // failure itself has to be reported.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Other tests here look for log lines that contain the unreadable text, and those need the debug
  // level.
  sdk->setLogLevel(XQLog::XQLOG_LEVEL_ALL);
}

struct PlacementCase {
  const char* name;
  const char* body;        // one body object of the payload
  const char* from;        // the sender, who names the conversation
  const char* localPath;   // expected; "" for none
  const char* thumbPath;   // expected thumbnail path of an image or video; "" for none
};

// A file is named by the last part of its url plus the display name's extension from the last dot:
// ".../abc" with "a.b.pdf" gives "abc.pdf". The result is judged as a whole: an empty url part
// with "a.pdf" gives ".pdf" and is kept, but with "a." it gives ".", the folder itself, and no
// path is set. For "a.pdf/../../x" the extension is "./x", whose slash rules it out. A zero byte
// in either part does so too.
const PlacementCase kPlacements[] = {
    {"two dots keep the last extension",
     R"({"type":"file","url":"https://h/f/abc","filename":"a.b.pdf"})", "alice",
     "/att/bob/alice/abc.pdf", ""},
    {"no dot, no extension", R"({"type":"audio","url":"https://h/f/abc","filename":"noext"})",
     "alice", "/att/bob/alice/abc", ""},
    {"a trailing dot is a harmless extension",
     R"({"type":"file","url":"https://h/f/abc","filename":"name."})", "alice",
     "/att/bob/alice/abc.", ""},
    {"image thumbnail of the same name is prefixed",
     R"({"type":"img","url":"https://h/i/abc","filename":"p.jpg"})", "alice",
     "/att/bob/alice/abc.jpg", "/att/bob/alice/thumb_abc"},
    {"video thumbnail keeps its own name",
     R"({"type":"video","url":"https://h/v/abc","filename":"m.mp4","thumb":"https://h/v/t1"})",
     "alice", "/att/bob/alice/abc.mp4", "/att/bob/alice/t1"},
    {"combined messages are not placed",
     R"({"type":"combine","url":"https://h/c/abc","filename":"c.zip"})", "alice", "", ""},
    {"url naming the parent folder", R"({"type":"file","url":"https://h/f/..","filename":"a.pdf"})",
     "alice", "", ""},
    {"url naming the folder itself", R"({"type":"file","url":"https://h/f/.","filename":"a"})",
     "alice", "", ""},
    {"url ending in a slash names no file", R"({"type":"file","url":"https://h/f/","filename":"a.pdf"})",
     "alice", "/att/bob/alice/.pdf", ""},
    {"url ending in a slash, no extension", R"({"type":"file","url":"https://h/f/","filename":"a"})",
     "alice", "/att/bob/alice/", ""},
    {"url ending in a slash, display name ending in a dot",
     R"({"type":"file","url":"https://h/f/","filename":"a."})", "alice", "", ""},
    {"extension leading out of the folder",
     R"({"type":"file","url":"https://h/f/abc","filename":"a.pdf/../../x"})", "alice", "", ""},
    {"zero byte in the extension",
     R"({"type":"file","url":"https://h/f/abc","filename":"a.p\u0000df"})", "alice", "", ""},
    {"zero byte in the url", R"({"type":"file","url":"https://h/f/a\u0000b","filename":"a"})",
     "alice", "", ""},
    {"image with an empty thumbnail url",
     R"({"type":"img","url":"https://h/i/abc","filename":"p","thumb":""})", "alice",
     "/att/bob/alice/abc", "/att/bob/alice/"},
    {"video with an empty thumbnail url",
     R"({"type":"video","url":"https://h/v/abc","filename":"m.mp4","thumb":""})", "alice",
     "/att/bob/alice/abc.mp4", ""},
    {"image whose url and thumbnail url end in a slash",
     R"({"type":"img","url":"https://h/i/","filename":"p.png","thumb":"https://h/t/"})", "alice",
     "/att/bob/alice/.png", "/att/bob/alice/thumb_"},
    {"image thumbnail naming the parent folder",
     R"({"type":"img","url":"https://h/i/abc","filename":"p","thumb":"https://h/i/.."})", "alice",
     "/att/bob/alice/abc", ""},
    {"sender leading out of the attachments folder",
     R"({"type":"file","url":"https://h/f/abc","filename":"a.pdf"})", "../../etc", "", ""},
};

TEST(XQMessageEncoderTest, ReceivedAttachmentsArePlacedOnlyInsideTheirConversationFolder) {
  for (const PlacementCase& c : kPlacements) {
    SCOPED_TRACE(c.name);
    // The payload is addressed to "bob", so the sender names the folder. With "../../etc" that
    // would be "/att/bob/../../etc", which resolves to "/etc"; the message is still returned, but
    // without a local path.
    const auto read = Encoder::decodeMessageFromJson(
        serverMessage(std::string(R"({"from":")") + c.from + R"(","to":"bob","bodies":[)" + c.body +
                      R"(]})"),
        config());
    ASSERT_NE(read, nullptr);
    // Unchecked, so a new row must use a body type derived from XQFileMessageBody.
    const auto file = std::static_pointer_cast<XQFileMessageBody>(read->bodies().at(0));
    EXPECT_EQ(file->localPath(), c.localPath);
    if (file->type() == XQMessageBody::IMAGE) {
      // A thumbnail whose name equals the image's gets the prefix "thumb_", since both lie in one
      // folder and would otherwise share a file. An image without a thumbnail url falls under this
      // rule, giving "thumb_abc". With url and thumbnail url both ending in a slash the two names
      // are empty, hence equal, and the result is "thumb_".
      EXPECT_EQ(std::static_pointer_cast<XQImageMessageBody>(file)->thumbnailLocalPath(), c.thumbPath);
    } else if (file->type() == XQMessageBody::VIDEO) {
      // Unlike an image, a video with an empty thumbnail url gets no thumbnail path at all.
      EXPECT_EQ(std::static_pointer_cast<XQVideoMessageBody>(file)->thumbnailLocalPath(), c.thumbPath);
    }
  }
}

TEST(XQMessageEncoderTest, ServerPayloadCannotChooseLocalPathsOrDownloadStates) {
  // The payload sets each of the four local members. With a null configuration nothing is placed
  // afterwards either, so a value that slipped through would stay visible.
  const auto read = Encoder::decodeMessageFromJson(
      serverMessage(R"({"from":"alice","to":"bob","bodies":[{"type":"img","url":"https://h/i/abc",)"
                    R"("filename":"p","localPath":"/etc/passwd","attachmentDownloadStatus":1,)"
                    R"("thumbLocalPath":"/etc/shadow","thumbnailDownloadStatus":1}]})"),
      nullptr);
  ASSERT_NE(read, nullptr);
  const auto image = std::static_pointer_cast<XQImageMessageBody>(read->bodies().at(0));
  EXPECT_EQ(image->localPath(), "") << "without a configuration there is no folder to place it in";
  EXPECT_EQ(image->thumbnailLocalPath(), "");
  EXPECT_EQ(image->downloadStatus(), XQFileMessageBody::PENDING);
  EXPECT_EQ(image->thumbnailDownloadStatus(), XQFileMessageBody::PENDING);
  // An empty user name does not match "to", so the message is not seen as sent to the current user
  // and the conversation falls to the recipient. It does not match "from" either, hence RECEIVE
  // below.
  EXPECT_EQ(read->conversationId(), "bob") << "without a configuration the user name is empty";
  EXPECT_EQ(read->msgDirection(), XQMessage::RECEIVE);
}

// ---- Reactions ---------------------------------------------------------------------------------

TEST(XQMessageEncoderTest, ReactionsWriteTheirGoldenListAndReadBack) {
  XQMessage message("m", XQMessage::SINGLE);
  // No reactions still gives a valid empty array, unlike a missing thread overview, which gives an
  // empty string.
  EXPECT_EQ(Encoder::encodeReactionToJson(message), "[]");
  message.setReactionList(
      {std::make_shared<XQMessageReaction>("+1", 2, std::vector<std::string>{"bob", "carol"}, true),
       std::make_shared<XQMessageReaction>("❤", 0, std::vector<std::string>{}, false)});
  EXPECT_EQ(Encoder::encodeReactionToJson(message), kReactionsGolden);
  const auto read = Encoder::decodeReactionListFromJson(kReactionsGolden);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->reaction(), "+1");
  EXPECT_EQ(read[0]->count(), 2);
  EXPECT_TRUE(read[0]->state());
  EXPECT_EQ(read[0]->userList(), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(read[1]->reaction(), "❤");
  // Putting the decoded list back and encoding again also covers the members of the second
  // reaction that are not checked one by one.
  message.setReactionList(read);
  EXPECT_EQ(Encoder::encodeReactionToJson(message), kReactionsGolden);
}

TEST(XQMessageEncoderTest, ReactionObjectsLackingWhatMakesAReactionAreSkipped) {
  // A reaction needs a string "reaction", an integer "count" and a "userList". "a" has its count
  // as a string, "b" has no user list, 7 is no object, the count of "d" is 2^32 and does not fit
  // 32 bits, and the last one has no name. That leaves "c".
  const auto read = Encoder::decodeReactionListFromJson(
      R"([{"reaction":"a","count":"1","userList":[]},{"reaction":"b","count":1},)"
      R"({"reaction":"c","count":65541,"state":1,"userList":["x",5,"y"]},7,)"
      R"({"reaction":"d","count":4294967296,"userList":[]},{"count":1,"userList":[]}])");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->reaction(), "c");
  // 65541 is 65536 + 5, so 5 remains.
  EXPECT_EQ(read[0]->count(), 5) << "only the low 16 bits of the count";
  // The text has the number 1, which is not a JSON true, so the state stays false without costing
  // the reaction.
  EXPECT_FALSE(read[0]->state());
  // The 5 in the list is no string and is dropped; the names around it keep their order.
  EXPECT_EQ(read[0]->userList(), (std::vector<std::string>{"x", "y"}));

  // This reader has no null result: unreadable text and a lone object both look the same as a
  // message without reactions.
  EXPECT_TRUE(Encoder::decodeReactionListFromJson("not json").empty());
  EXPECT_TRUE(Encoder::decodeReactionListFromJson(R"({"reaction":"a"})").empty());
}

TEST(XQMessageEncoderTest, MessageTextReactionsReplaceTheMessagesReactions) {
  const auto read = Encoder::decodeFromJson(
      std::string(R"({"bodies":[],"reaction":)") + kReactionsGolden + "}", nullptr);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->reactionList().size(), 2u);
  EXPECT_NE(read->getReaction("+1"), nullptr);
}

// ---- Chat threads ------------------------------------------------------------------------------

std::shared_ptr<XQThreadEvent> sampleOverview() {
  auto overview = std::make_shared<XQThreadEvent>();
  overview->setThreadId("t1");
  overview->setParentId("g1");
  overview->setThreadName("plans");
  overview->setCreateTimestamp(1700000000000);
  overview->setUpdateTimestamp(1700000000500);
  overview->setMessageCount(3);
  overview->setThreadFrom("alice");
  // The overview text keeps just this message's id, so the GROUP type is lost and the message
  // reads back as SINGLE.
  overview->setLastMessage(std::make_shared<XQMessage>("m9", XQMessage::GROUP));
  return overview;
}

TEST(XQMessageEncoderTest, ThreadOverviewWritesItsGoldenTextAndReadsBack) {
  XQMessage message("m", XQMessage::GROUP);
  // A message without an overview gives an empty string, not an empty object.
  EXPECT_EQ(Encoder::encodeMessageThreadToJson(message), "");
  message.setThreadOverview(std::make_shared<XQThreadEvent>());
  // Unset names and numbers are written as "" and 0, but "from" and "last_message" are left out
  // when there is nothing to put in them.
  EXPECT_EQ(Encoder::encodeMessageThreadToJson(message),
            R"({"id":"","muc_parent_id":"","name":"","create_timestamp":0,"update_timestamp":0,)"
            R"("message_count":0})");
  message.setThreadOverview(sampleOverview());
  EXPECT_EQ(Encoder::encodeMessageThreadToJson(message), kOverviewGolden);

  // A null configuration suffices here, because the last message is a bare id and no server
  // message has to be read.
  const auto read = Encoder::decodeThreadOverview(kOverviewGolden, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->threadId(), "t1");
  EXPECT_EQ(read->parentId(), "g1");
  EXPECT_EQ(read->threadName(), "plans");
  EXPECT_EQ(read->createTimestamp(), 1700000000000);
  EXPECT_EQ(read->updateTimestamp(), 1700000000500);
  EXPECT_EQ(read->messageCount(), 3);
  EXPECT_EQ(read->fromId(), "alice");
  ASSERT_NE(read->lastMessage(), nullptr);
  EXPECT_EQ(read->lastMessage()->msgId(), "m9");
  EXPECT_EQ(read->lastMessage()->chatType(), XQMessage::SINGLE);
}

TEST(XQMessageEncoderTest, OverviewLastMessageObjectIsReadAsAServerMessage) {
  const std::string payload = R"({"from":"alice","to":"g1","type":"groupchat","bodies":[{"type":"txt","msg":"x"}]})";
  // "last_message" has two forms: a string is taken as an id, while an object goes through the
  // server message reader and keeps its bodies.
  const auto read = Encoder::decodeThreadOverview(
      R"({"id":"t1","last_message":)" + serverMessage(payload, R"("m5")") + "}", config());
  ASSERT_NE(read, nullptr);
  ASSERT_NE(read->lastMessage(), nullptr);
  EXPECT_EQ(read->lastMessage()->msgId(), "m5");
  EXPECT_EQ(read->lastMessage()->bodies().size(), 1u);

  TestLogCapture log;
  // The last message is well formed except for its empty id, which is enough to drop it. The
  // overview itself is still returned.
  const auto withoutId = Encoder::decodeThreadOverview(
      R"({"id":"t1","last_message":)" + serverMessage(payload, R"("")") + "}", config());
  ASSERT_NE(withoutId, nullptr);
  EXPECT_EQ(withoutId->lastMessage(), nullptr);
  // Here the envelope has no timestamp, "to" or payload, so the server message reader refuses it
  // and logs that object alone, not the whole overview.
  const auto rejected = Encoder::decodeThreadOverview(R"({"id":"t1","last_message":{"id":"m"}})", config());
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->lastMessage(), nullptr);
  EXPECT_TRUE(hasLineEndingWith(log.take(), R"(XQMessageEncoder::decodeMessageFromJson failed messageJson:{"id":"m"})"));
}

TEST(XQMessageEncoderTest, MessageTextCarriesItsThreadOverview) {
  // The overview sits under "meta" in the message text and is expected to survive a read and a
  // write unchanged.
  const auto read = Encoder::decodeFromJson(
      std::string(R"({"bodies":[],"meta":{"thread_overview":)") + kOverviewGolden + "}}", config());
  ASSERT_NE(read, nullptr);
  ASSERT_NE(read->threadOverview(), nullptr);
  EXPECT_EQ(Encoder::encodeMessageThreadToJson(*read), kOverviewGolden);
}

// A server message whose thread overview's last message is the next server message, |levels|
// messages deep in all.
std::string nestedLastMessages(int levels) {
  // Built from the inside out: the innermost message gets the highest number and the loop wraps it
  // until "m1" is outermost. With one level the loop does not run.
  std::string text = serverMessage(R"({"from":"a","to":"g","type":"groupchat","bodies":[]})",
                                   "\"m" + std::to_string(levels) + "\"");
  for (int level = levels - 1; level >= 1; --level) {
    text = serverMessage(R"({"from":"a","to":"g","type":"groupchat","bodies":[],)"
                         R"("meta":{"thread_overview":{"id":"t","last_message":)" +
                             text + "}}}",
                         "\"m" + std::to_string(level) + "\"");
  }
  return text;
}

TEST(XQMessageEncoderTest, LastMessagesNestedBeyondTheCapAreDropped) {
  // Each wrapping adds four JSON levels (message, payload, meta, overview), so eight messages
  // reach 7 * 4 + 3 = 31. That is well under the 64 levels of the parser, so a cut found here
  // comes from the cap on last messages.
  const auto top = Encoder::decodeMessageFromJson(nestedLastMessages(8), config());
  ASSERT_NE(top, nullptr);
  int depth = 0;
  // Walks inward until an overview or its last message is missing, so it does not matter at which
  // of the two the chain is cut.
  for (auto message = top; message->threadOverview() != nullptr;) {
    message = message->threadOverview()->lastMessage();
    if (message == nullptr) break;
    ++depth;
    // The outermost message is "m1", so the first last message, at depth 1, is "m2".
    EXPECT_EQ(message->msgId(), "m" + std::to_string(depth + 1));
  }
  // Eight messages contain seven last messages, so the cap must stay below seven for this test to
  // see one dropped. Raising it means building a deeper text.
  EXPECT_EQ(depth, XQMessageEncoder::kMaxNestedLastMessages);
}

TEST(XQMessageEncoderTest, CommonThreadMembersAreReadByType) {
  // A member of the wrong type is treated as absent and leaves its default: 1.5 is no integer and
  // "3" is a string, so both end as 0. The negative -4 is accepted as it stands, and the unknown
  // "extra" is ignored.
  const auto record = getThreadCommonParams(
      R"({"id":"t","operation":"update","name":"n","from":"f","muc_parent_id":"g",)"
      R"("msg_parent_id":"m","create_timestamp":1.5,"timestamp":9,"update_timestamp":-4,)"
      R"("message_count":"3","extra":[]})");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->threadId(), "t");
  EXPECT_EQ(record->threadOperation(), "update");
  EXPECT_EQ(record->threadName(), "n");
  EXPECT_EQ(record->fromId(), "f");
  EXPECT_EQ(record->parentId(), "g");
  EXPECT_EQ(record->threadMessageId(), "m");
  EXPECT_EQ(record->createTimestamp(), 0);
  EXPECT_EQ(record->timestamp(), 9);
  EXPECT_EQ(record->updateTimestamp(), -4);
  EXPECT_EQ(record->messageCount(), 0);
}

TEST(XQMessageEncoderTest, NotificationOfACreatedThreadTakesTheEventTimeAsCreationTime) {
  // With "create" the event's timestamp 5 replaces the 3 given as "create_timestamp".
  const auto created = Encoder::decodeThreadNotify(
      R"({"operation":"create","timestamp":5,"create_timestamp":3})", config());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->createTimestamp(), 5);

  // With another operation the text's own creation time is kept. The last message is given as a
  // bare id, which an overview would accept but a notification does not.
  const auto updated = Encoder::decodeThreadNotify(
      R"({"operation":"update","timestamp":5,"create_timestamp":3,"last_message":"m"})", config());
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->createTimestamp(), 3);
  EXPECT_EQ(updated->lastMessage(), nullptr) << "a notification's last message is an object";
}

TEST(XQMessageEncoderTest, ChangedLastMessageWithoutIdGivesAnEmptyMessage) {
  // The object has neither an id nor a usable payload. For "update_msg" the result is an empty
  // message and not null, so a caller must look at the id to tell it from a real one.
  const auto changed = Encoder::decodeThreadNotify(
      R"({"operation":"update_msg","last_message":{"payload":{}}})", config());
  ASSERT_NE(changed, nullptr);
  ASSERT_NE(changed->lastMessage(), nullptr);
  EXPECT_EQ(changed->lastMessage()->msgId(), "");

  // The same operation with a complete server message yields that message, so the empty one is
  // just the fallback.
  const auto full = Encoder::decodeThreadNotify(
      R"({"operation":"update_msg","last_message":)" +
          serverMessage(R"({"from":"a","to":"g","type":"groupchat","bodies":[]})", R"("m7")") + "}",
      config());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(full->lastMessage(), nullptr);
  EXPECT_EQ(full->lastMessage()->msgId(), "m7");
}

TEST(XQMessageEncoderTest, ThreadReadersRejectTextsThatAreNotObjects) {
  TestLogCapture log;
  EXPECT_EQ(Encoder::decodeThreadOverview("", config()), nullptr);
  EXPECT_EQ(Encoder::decodeThreadNotify("", config()), nullptr);
  EXPECT_TRUE(log.take().empty()) << "an empty text is no error";
  // An array, an object that breaks off and a bare number: the first and last are valid JSON but
  // not objects, and they are refused in the same way as broken text.
  for (const std::string text : {"[]", "{", "5"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Encoder::decodeThreadOverview(text, config()), nullptr);
    EXPECT_EQ(Encoder::decodeThreadNotify(text, config()), nullptr);
    EXPECT_EQ(getThreadCommonParams(text), nullptr);
    const auto lines = log.take();
    // Both thread readers name themselves and repeat the text, so one batch of lines must hold an
    // entry from each.
    EXPECT_TRUE(hasLineEndingWith(lines, "XQMessageEncoder::decodeThreadOverview failed jsonStr: " + text));
    EXPECT_TRUE(hasLineEndingWith(lines, "XQMessageEncoder::decodeThreadNotify failed jsonStr: " + text));
  }
}

}  // namespace
}  // namespace tenvik
