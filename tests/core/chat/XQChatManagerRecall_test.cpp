// Recall and modification through the chat manager against the loopback chat server: the
// checks, the recall that removes the message once the server accepts, the refusal codes, and
// the modification that rewrites the text of the stored message.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "src/message/XQCmdMessageBody.h"
#include "src/store/XQConversationManager.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/core/report/ReportFakes.h"
#include "tests/support/ChatRestService.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// Adds to the chat manager fixture a helper that yields a message the server has accepted, the
// starting point for recalls and edits.
class RecallTest : public ChatManagerTest {
 protected:
  // A message alice sent to bob, acknowledged by the server.
  std::shared_ptr<XQMessage> sent(const std::string& text = "hello") {
    auto message = outgoing("bob", text);
    chatManager->sendMessage(message);
    // The success status and the stored row under the message's id are awaited separately, so a
    // caller can use the id with the store at once. EXPECT is used because gtest's ASSERT macros
    // cannot return from a function that has a return value.
    EXPECT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
    EXPECT_TRUE(eventually([&] { return store->isMessageAlreadyExist(message->msgId(), false); }));
    return message;
  }
};

TEST_F(RecallTest, AcceptedRecallRemovesTheMessageAndCarriesTheExtension) {
  login();
  auto message = sent();
  XQError error;
  // The call returns only when the recall is settled, so |error| and the store can be checked
  // without waiting.
  chatManager->recallMessage(message, "why", error);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_FALSE(store->isMessageAlreadyExist(message->msgId(), false));
  const auto recalls = uploadsOfType(protocol::MessageBody::RECALL);
  ASSERT_EQ(recalls.size(), 1u);
  // The recall names its target by the id the message has after the send, carried as a number in
  // the body and compared here as text.
  EXPECT_EQ(std::to_string(recalls.front()->messageBody()->messageId()), message->msgId());
  bool carried = false;
  for (const auto& ext : recalls.front()->exts()) {
    // The extension text travels as a keyed entry of the uploaded message, not in the recall body.
    if (ext->key() == "recallMessageExtensionInfo" && ext->value<std::string>() == "why") carried = true;
  }
  EXPECT_TRUE(carried);
}

TEST_F(RecallTest, RecallChecksAndRefusals) {
  XQError error;
  // A null message is refused with 500 before any login is needed.
  chatManager->recallMessage(nullptr, "", error);
  EXPECT_EQ(error.mErrorCode, 500);

  auto notSent = outgoing("bob");
  // The status is set by hand so that the message looks sent. What is left to refuse it is the
  // missing login, which gives 201.
  notSent->setStatus(XQMessage::SUCCEEDED);
  // |error| is reused, so it is reset before each call; a code left from the previous step could
  // otherwise pass for the new result.
  error = XQError();
  chatManager->recallMessage(notSent, "", error);
  EXPECT_EQ(error.mErrorCode, 201);

  login();
  // A message bob sent to alice cannot be recalled by alice, even when she is logged in: 500.
  auto received = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQTextMessageBody>("x"),
                                                  XQMessage::SINGLE, "77");
  error = XQError();
  chatManager->recallMessage(received, "", error);
  EXPECT_EQ(error.mErrorCode, 500);

  auto message = sent();
  // A refused recall keeps the message; "blocked" takes the recalled message's kind, as the
  // recall's own meta id names no message.
  const std::map<std::string, int> refusals = {{"exceed recall time limit", 504}, {"blocked", 210}};
  for (const auto& [refusalReason, expected] : refusals) {
    // A structured binding cannot be captured by a lambda in C++17, so the reason is copied to a
    // plain string. The script then owns its copy.
    const std::string reason = refusalReason;
    chat.setUploadScript([reason](const std::string&, const pb::Meta&) {
      pb::Status status;
      status.set_error_code(pb::Status::FAIL);
      status.set_reason(reason);
      return std::optional<pb::Status>(status);
    });
    error = XQError();
    chatManager->recallMessage(message, "", error);
    EXPECT_EQ(error.mErrorCode, expected) << reason;
    // The same message serves both rounds, which works only because a refused recall leaves it in
    // the store.
    EXPECT_TRUE(store->isMessageAlreadyExist(message->msgId(), false)) << reason;
  }
}

// The server takes recalls and edits in but never answers them.
void silenceRecallsAndEdits(ChatTestServer& chat) {
  // Returning false withholds the answer. An item without a body gets type -1, which matches
  // neither kind, so it is answered as usual and ordinary sends still succeed.
  chat.setAnswerScript([](const std::string&, const pb::Meta& meta, pb::CommSyncDL&) {
    const protocol::Message item(meta);
    const int type = item.messageBody() ? item.messageBody()->type() : -1;
    return type != protocol::MessageBody::RECALL && type != protocol::MessageBody::EDIT;
  });
}

// Gives an empty string for a missing message, one without bodies or one whose first body is not
// text, so a comparison fails with a readable difference instead of a null access.
std::string storedText(XQDatabase& store, const std::string& id) {
  auto stored = store.loadMessage(id, false);
  if (!stored || stored->bodies().empty()) return {};
  auto body = std::dynamic_pointer_cast<XQTextMessageBody>(stored->bodies().front());
  return body ? body->text() : std::string();
}

TEST_F(RecallTest, ALogoutWhileAModificationWaitsEndsItWith301) {
  login();
  auto message = sent("first");
  silenceRecallsAndEdits(chat);
  XQError error;
  // modifyMessage blocks until the server answers, so it runs on a thread of its own. |error|
  // belongs to that thread until the future is ready.
  auto modification = std::async(std::launch::async, [&] {
    return chatManager->modifyMessage(message->msgId(), std::make_shared<XQTextMessageBody>("second"), error);
  });
  // Waiting for the upload makes sure the logout comes while the modification waits for its
  // answer, not before it has begun.
  ASSERT_TRUE(uploadedOfType(protocol::MessageBody::EDIT, 1));
  // As the client's logout does: the session ends, then the chat manager lets go of its waits.
  session->logout();
  chatManager->onDestroy();
  ASSERT_EQ(modification.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(modification.get(), nullptr);
  EXPECT_EQ(error.mErrorCode, 301);
  // The logout must not make the edit go out a second time, and without an answer the stored text
  // stays as it was.
  EXPECT_EQ(uploadsOfType(protocol::MessageBody::EDIT).size(), 1u);
  EXPECT_EQ(storedText(*store, message->msgId()), "first");
}

TEST_F(RecallTest, ModificationReplacesTheTextOfTheStoredMessage) {
  login();
  auto message = sent("first");
  const std::string id = message->msgId();
  XQError error;
  auto edited = chatManager->modifyMessage(id, std::make_shared<XQTextMessageBody>("second"), error);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_NE(edited, nullptr);
  auto body = std::dynamic_pointer_cast<XQTextMessageBody>(edited->bodies().front());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), "second");
  const auto edits = uploadsOfType(protocol::MessageBody::EDIT);
  ASSERT_EQ(edits.size(), 1u);
  // The edit is a message of its own on the wire and points to the message it changes through this
  // id.
  EXPECT_EQ(edits.front()->messageBody()->editMessageId(), id);
  // Loaded afresh from the store, so the check covers the saved row as well as the object that was
  // returned.
  auto stored = store->loadMessage(edited->msgId(), false);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<XQTextMessageBody>(stored->bodies().front())->text(), "second");
}

TEST_F(RecallTest, ModificationChecks) {
  XQError error;
  // "404" is a message id that is not in the store, not an error code.
  EXPECT_EQ(chatManager->modifyMessage("404", std::make_shared<XQTextMessageBody>("x"), error), nullptr);
  EXPECT_EQ(error.mErrorCode, 500);
  login();
  auto foreign = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQTextMessageBody>("x"),
                                                 XQMessage::SINGLE, "88");
  // The message goes into the store directly, without the receiving path, so its conversation is
  // set by hand.
  foreign->setConversationId("bob");
  ASSERT_TRUE(store->insertMessage(foreign, false));
  error = XQError();
  EXPECT_EQ(chatManager->modifyMessage("88", std::make_shared<XQTextMessageBody>("y"), error), nullptr);
  // The message is bob's, so alice may not edit it.
  EXPECT_EQ(error.mErrorCode, 210);

  // This one is alice's own message, so it gets past the sender check that stopped "88". Its
  // command body is what cannot be modified, hence 111. The text body that outgoing() gave it is
  // removed first.
  auto command = outgoing("bob");
  command->setMsgId("89");
  command->clearBodies();
  command->addBody(std::make_shared<XQCmdMessageBody>("ping"));
  ASSERT_TRUE(store->insertMessage(command, false));
  error = XQError();
  EXPECT_EQ(chatManager->modifyMessage("89", std::make_shared<XQTextMessageBody>("y"), error), nullptr);
  EXPECT_EQ(error.mErrorCode, 111);
}

TEST_F(RecallTest, AnEditWithTargetLanguagesTravelsTranslatedAndAFailedTranslationLeavesNone) {
  using Translations = std::map<std::string, std::string>;
  RecordingReporter reporter;
  ChatRestService service(&chat);
  service.setTranslation("de", "hallo");
  service.setTranslation("fr", "bonjour");
  // Atomic because the test thread sets it while the REST handler may read it on another thread.
  std::atomic<bool> translatorDown{false};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    // Only translation requests fail. All other REST traffic still reaches the service, so sending
    // and editing keep working.
    if (translatorDown && request.uri.find("/translate") != std::string::npos) return reply(503, "{}");
    return service.answer(request);
  });
  login();
  auto first = std::make_shared<XQTextMessageBody>("hello");
  first->setTargetLanguages({"de"});
  auto message = XQMessage::createSendMessage("alice", "bob", first, XQMessage::SINGLE);
  chatManager->sendMessage(message);
  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  // The message starts with a German translation, so the edits below have something old to
  // replace.
  ASSERT_EQ(first->getTranslations(), (Translations{{"de", "hallo"}}));
  const std::string id = message->msgId();

  struct EditCase {
    const char* name;
    std::vector<std::string> languages;
    bool down;
    Translations kept;      // what the edited message holds afterwards
    const char* travelled;  // a translation the edit's meta carries; null: none
  };
  // The cases run in this order on one message. The second begins with the "bonjour" the first
  // left behind, so its empty result shows that old translations are removed and not merely that
  // none were added.
  const EditCase cases[] = {
      {"translated", {"fr"}, false, {{"fr", "bonjour"}}, "bonjour"},
      // The translations of the text before the edit do not stay with the new text.
      {"translator down", {"de"}, true, {}, nullptr},
      {"no target language", {}, false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    translatorDown = c.down;
    auto body = std::make_shared<XQTextMessageBody>(std::string("edit: ") + c.name);
    body->setTargetLanguages(c.languages);
    XQError error;
    auto edited = chatManager->modifyMessage(id, body, error);
    // A failed translation does not fail the edit: the new text is accepted with code 0 and just
    // carries no translations.
    ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
    ASSERT_NE(edited, nullptr);
    auto text = std::dynamic_pointer_cast<XQTextMessageBody>(edited->bodies().front());
    EXPECT_EQ(text->text(), body->text());
    EXPECT_EQ(text->getTranslations(), c.kept);
    auto stored = std::dynamic_pointer_cast<XQTextMessageBody>(store->loadMessage(id, false)->bodies().front());
    EXPECT_EQ(stored->getTranslations(), c.kept);
    // Uploads pile up over the cases, so the last one is the edit of this round.
    const auto edits = uploadsOfType(protocol::MessageBody::EDIT);
    ASSERT_FALSE(edits.empty());
    const std::string meta = edits.back()->messageBody()->meta();
    if (c.travelled != nullptr) {
      EXPECT_NE(meta.find(c.travelled), std::string::npos) << meta;
    } else {
      // Looks for the field name itself, so even an empty translations entry in the meta would
      // fail the check.
      EXPECT_EQ(meta.find("translations"), std::string::npos) << meta;
    }
  }
  // The send's translation, then the two edits' requests, each a step of its operation's report.
  EXPECT_EQ(reporter.steps("Rest_TranslateText"), (std::vector<std::string>{"1:200", "1:200", "1:503"}));
}

}  // namespace
}  // namespace tenvik::test
