// Chat message metas, bodies, contents and options.
#include "protocol/MessageBody.h"

#include <gtest/gtest.h>

#include <cmath>

#include "protocol/Message.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

// Builds through the wrappers the same body the golden bytes describe, except for the acknowledged
// and edited message ids. Content and extension are moved into the body, which owns them
// afterwards.
std::unique_ptr<MessageBody> goldenBody() {
  auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::IMAGE);
  content->setDisplayName("p.png");
  content->setRemotePath("https://f/1");
  content->setSecretKey("sk");
  content->setFileLength(10);
  content->setSize({4, 3});
  content->setThumbnailSecretKey("tsk");
  // An empty thumbnail path is not written, so this call must leave no trace in the bytes.
  content->setThumbnailRemotePath("");
  auto body = std::make_unique<MessageBody>(MessageBody::CHAT, JID("a"), JID("b"),
                                            std::move(content));
  body->addExt(std::make_unique<KeyValue>("e", true));
  body->setIsNeedGroupAck(true);
  body->setAckContent("c");
  body->setMeta("{}");
  return body;
}

TEST(MessageBody, WrapperBuildsGoldenBytes) {
  pb::MessageBody expected;
  ASSERT_TRUE(expected.ParseFromString(goldenBytes("MessageBody")));
  // The two ids are set through the id constructor elsewhere; clear them to compare the rest.
  expected.clear_ack_message_id();
  expected.clear_edit_message_id();
  // The expected side is parsed, trimmed and serialized again, so both sides are written by the
  // same protobuf serializer.
  EXPECT_EQ(goldenBody()->serialize2String(), expected.SerializeAsString());
}

TEST(MessageBody, DebugTextMasksAttachmentSecrets) {
  MessageBody body;
  ASSERT_TRUE(body.parseFromString(goldenBytes("MessageBody")));
  const std::string text = body.toString();
  EXPECT_EQ(text,
            "{ chattype : CHAT, edit_message_id : 11, from : a, to : b, contents : [ { "
            "contenttype : IMAGE, displayname : p.png, remotepath : https://f/1, secretkey : ***, "
            "filelength : 10, size : { width : 4, height : 3 }, thumbnailsecretkey : *** } ], "
            "exts : [ { key : e, type : 1, value : 1 } ], ack_message_id : 9, ack_content : c, "
            "msg_config : { allow_group_ack : true }, meta : {} }");
  // In this text another field follows secretkey, so a leaked value would show up as "sk,".
  EXPECT_EQ(text.find("sk,"), std::string::npos);
  EXPECT_EQ(text.find("tsk"), std::string::npos);
}

// The type decides where the one id argument goes: READ_ACK stores 7 as the acknowledged id, EDIT
// stores it as the edited id and leaves messageId() at 0.
TEST(MessageBody, IdConstructorPicksAckOrEditId) {
  MessageBody ack(MessageBody::READ_ACK, JID("a"), JID("b"), 7);
  EXPECT_EQ(ack.messageId(), 7u);
  EXPECT_FALSE(ack.pb().has_edit_message_id());
  MessageBody edit(MessageBody::EDIT, JID("a"), JID("b"), 7);
  EXPECT_EQ(edit.messageId(), 0u);
  EXPECT_EQ(edit.editMessageId(), "7");
  // An id of 0 counts as not given: the field stays absent, although the getter still reads as
  // "0".
  MessageBody none(MessageBody::EDIT, JID("a"), JID("b"), 0);
  EXPECT_FALSE(none.pb().has_edit_message_id());
  EXPECT_EQ(none.editMessageId(), "0");
}

TEST(MessageBody, EmptyJidsAreWrittenPresent) {
  MessageBody body(MessageBody::CHAT, JID(""), JID(""), nullptr);
  // 0801 is type 1, and 1200 and 1a00 are fields 2 and 3 with length 0. The null content adds
  // nothing.
  EXPECT_EQ(body.serialize2String(), bytesFromHex("080112001a00"));
}

// An absent option reads as false, but setting false still writes the field, so the two cases
// differ on the wire.
TEST(MessageBody, GroupAckOptionIsWrittenEvenWhenFalse) {
  MessageBody body(MessageBody::GROUPCHAT);
  EXPECT_FALSE(body.isNeedGroupAck());
  body.setIsNeedGroupAck(false);
  EXPECT_TRUE(body.pb().msg_config().has_allow_group_ack());
  MessageBody parsed;
  ASSERT_TRUE(parsed.parseFromString(bytesFromHex("3a00")));  // msg_config without the flag
  EXPECT_FALSE(parsed.isNeedGroupAck());
}

TEST(MessageBody, ParsingKeepsWireOrderAndNullAddsChangeNothing) {
  pb::MessageBody message;
  for (const char* text : {"one", "two"}) {
    message.add_contents()->set_text(text);
  }
  for (int i = 0; i < 3; ++i) message.add_ext()->set_key(std::to_string(i));
  MessageBody body;
  ASSERT_TRUE(body.parseFromString(message.SerializeAsString()));
  ASSERT_EQ(body.contents().size(), 2u);
  EXPECT_EQ(body.contents()[1]->text(), "two");
  ASSERT_EQ(body.exts().size(), 3u);
  EXPECT_EQ(body.exts()[2]->key(), "2");
  // A null pointer is ignored; the schema list must not gain an empty entry for it.
  body.addContent(nullptr);
  body.addExt(nullptr);
  EXPECT_EQ(body.pb().contents_size(), 2);
  body.clearContents();
  body.clearExts();
  EXPECT_EQ(body.serialize2String(), "");
  // With the type absent, type() gives -1 instead of the schema's default value.
  EXPECT_EQ(body.type(), -1);
}

// A size is stored when width and height are both above zero. NAN is refused as well, because a
// comparison NAN > 0 is false.
TEST(MessageBodyContent, SizeNeedsBothSidesAboveZero) {
  MessageBodyContent content(MessageBodyContent::VIDEO);
  content.setSize({100, 50});
  EXPECT_EQ(content.size().height, 50);
  for (const auto& size : {MessageBodyContent::Size{100, 0}, MessageBodyContent::Size{-1, 5},
                           MessageBodyContent::Size{NAN, 5}}) {
    // On the first pass the stored 100 x 50 is still there, so a refused size removes the old one
    // and does not leave it in place.
    content.setSize(size);
    EXPECT_FALSE(content.pb().has_size());
    EXPECT_EQ(content.size().width, 0);
  }
}

TEST(MessageBodyContent, EmptyThumbnailTextsAreNeverWritten) {
  MessageBodyContent content(MessageBodyContent::IMAGE);
  content.setThumbnailRemotePath("x");
  // The empty text removes the earlier "x". For the main remote path, by contrast, an empty text
  // is written as a present field.
  content.setThumbnailRemotePath("");
  EXPECT_FALSE(content.pb().has_thumbnail_remote_path());
  content.setRemotePath("");
  EXPECT_TRUE(content.pb().has_remote_path());
}

TEST(MessageBodyContent, SubTypeAndCombineLevel) {
  MessageBodyContent content(MessageBodyContent::TEXT);
  EXPECT_EQ(content.subType(), -1);
  content.setSubType(MessageBodyContent::SUB_COMBINE);
  // SUB_COMBINE has the value 0, which is why an absent subtype has to read as -1.
  EXPECT_EQ(content.subType(), 0);
  content.setCombineLevel(65535);
  EXPECT_EQ(content.combineLevel(), 65535);
  content.addCommandParam(std::make_unique<KeyValue>("p", 1));
  content.addCustomExt(nullptr);
  EXPECT_EQ(content.pb().params_size(), 1);
  // A content built from bytes keeps the parameters in its message but makes no wrappers for them,
  // so commandParams() is empty while the schema list still holds one.
  MessageBodyContent fromBytes(content.pb().SerializeAsString());
  EXPECT_TRUE(fromBytes.commandParams().empty());
  EXPECT_EQ(fromBytes.pb().params_size(), 1);
}

// Contents live once, in the body's schema list: a parsed body's wrappers and an added content
// read and write it there, and parsing again replaces the wrappers instead of adding to them.
TEST(MessageBody, ContentsAreHeldOnceInTheSchemaList) {
  auto body = goldenBody();
  // The pointer is borrowed from the body, which keeps ownership. The rename through it must show
  // in the body's own message.
  MessageBodyContent* added = body->contents()[0].get();
  added->setDisplayName("q.png");
  EXPECT_EQ(body->pb().contents(0).display_name(), "q.png");

  const std::string bytes = body->serialize2String();
  MessageBody parsed;
  ASSERT_TRUE(parsed.parseFromString(bytes));
  // The second parse is deliberate: if wrappers were added and not replaced, contents() would have
  // 2 entries here.
  ASSERT_TRUE(parsed.parseFromString(bytes));
  ASSERT_EQ(parsed.contents().size(), 1u);
  // Comparing addresses proves that the wrapper refers to the body's list entry and not to an
  // equal copy.
  EXPECT_EQ(&parsed.contents()[0]->pb(), &parsed.pb().contents(0));
  EXPECT_EQ(parsed.contents()[0]->displayName(), "q.png");
  EXPECT_EQ(parsed.exts().size(), 1u);
  EXPECT_EQ(parsed.serialize2String(), bytes);
  parsed.clearContents();
  EXPECT_EQ(parsed.pb().contents_size(), 0);
}

// A received chat meta keeps its body, not its payload bytes a second time; its wire size and
// the body's bytes still match what arrived.
TEST(Message, ReceivedMetaKeepsTheBodyAndItsWireSize) {
  Message sent(JID("b"), goldenBody(), 42);
  const pb::Meta wire = sent.pb();
  Message received(wire);
  ASSERT_NE(received.messageBody(), nullptr);
  // The payload is dropped once the body is decoded, so code that needs the received bytes must
  // serialize the body.
  EXPECT_FALSE(received.pb().has_payload());
  EXPECT_TRUE(received.payload().empty());
  // wireSize() still counts the dropped payload, so it equals the size of the complete meta.
  EXPECT_EQ(received.wireSize(), wire.ByteSizeLong());
  EXPECT_EQ(received.messageBody()->serialize2String(), wire.payload());
  EXPECT_EQ(received.messageId(), 42u);
}

// Three outcomes: a MUC meta has no body, a CHAT meta with no payload gets an empty body with type
// -1, and a CHAT payload that does not parse gives a null body.
TEST(Message, OnlyChatMetasCarryABody) {
  Meta muc(Meta::MUC);
  EXPECT_EQ(Message(muc.pb()).messageBody(), nullptr);
  Meta chat(Meta::CHAT);
  Message empty(chat.pb());
  ASSERT_NE(empty.messageBody(), nullptr);
  EXPECT_EQ(empty.messageBody()->type(), -1);
  pb::Meta broken = chat.pb();
  // 0a opens field 1 with a length, 05 promises five bytes and none follow, so the parse fails.
  broken.set_payload(std::string("\x0a\x05", 2));
  Message bad(broken);
  EXPECT_EQ(bad.messageBody(), nullptr);
  EXPECT_EQ(bad.payloadToString(), "");
}

TEST(Message, IdAndBodyGoIntoTheMeta) {
  // Id 0 asks for a generated one, while 42 below is taken as given.
  Message generated(JID("b"), goldenBody(), 0);
  EXPECT_NE(generated.messageId(), 0u);
  Message message(JID("b"), goldenBody(), 42);
  EXPECT_EQ(message.messageId(), 42u);
  EXPECT_EQ(message.to().userName(), "b");
  EXPECT_EQ(message.payload(), message.messageBody()->serialize2String());

  // This edits the body but not the payload already serialized from it. The two differ until
  // refreshPayload() writes the body out again.
  message.setMessageBodyMeta("{\"x\":1}");
  EXPECT_NE(message.payload(), message.messageBody()->serialize2String());
  message.refreshPayload();
  EXPECT_EQ(message.payload(), message.messageBody()->serialize2String());

  Message copy(message.serialize2String());
  ASSERT_NE(copy.messageBody(), nullptr);
  EXPECT_EQ(copy.messageBody()->meta(), "{\"x\":1}");
  EXPECT_EQ(copy.messageId(), 42u);

  // Taking the body away also removes the payload field from the meta.
  message.setMessageBody(nullptr);
  EXPECT_FALSE(message.pb().has_payload());
}

}  // namespace
}  // namespace tenvik::protocol::test
