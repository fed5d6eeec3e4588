// The public push manager against the loopback chat service: display settings and the options
// read back, silent modes of the account and of a conversation, the notification language and
// the push template, each set and read again through the server.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/user/QuaroChatPushManager.h"
#include "tests/api/client/QuaroChatClientPeer.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/utils/LoneSurrogateAnswers.h"
#include "tests/api/utils/LoopbackClientOptions.h"

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

class QuaroChatPushManagerTest : public ::testing::Test {
 protected:
  using SilentResult = QuaroChatResult<QuaroChatSilentModeResult>;
  using Done = std::optional<QuaroChatError>;
  using Text = QuaroChatResult<std::string>;

  void SetUp() override {
    service.addUser("alice", "alice-password");
    ASSERT_TRUE(service.start());
    client = std::make_unique<QuaroChatClient>();
    ASSERT_FALSE(client->initializeSDKWithOptions(quarochat::test::loopbackClientOptions(work.path().string(), service.chatPort(), service.restUrl())));
    push = client->pushManager().value();
  }

  void logIn() { ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue()); }

  tenvik::test::LoopbackChatService service;
  xqtest::TempDir work;
  std::unique_ptr<QuaroChatClient> client;
  std::shared_ptr<IQuaroChatPushManager> push;
};

TEST_F(QuaroChatPushManagerTest, DisplaySettingsReachTheServerAndComeBackAsOptions) {
  const auto refused = push->updatePushDisplayStyle(QuaroChatPushDisplayStyle::MessageSummary);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), QuaroChatErrorCode::UserNotLogin);
  logIn();

  ASSERT_FALSE(push->updatePushDisplayStyle(QuaroChatPushDisplayStyle::MessageSummary));
  const Text named = awaitCompletion<Text>([&](auto done) { push->updatePushDisplayName("Alice A", done); });
  ASSERT_TRUE(named.hasValue()) << named.error().errorDescription();
  EXPECT_EQ(named.value(), "Alice A");
  EXPECT_EQ(service.account().pushConfig("alice", "nickname"), "\"Alice A\"");
  EXPECT_EQ(push->pushOptions().displayName, "Alice A");
  EXPECT_EQ(push->pushOptions().displayStyle, QuaroChatPushDisplayStyle::MessageSummary);

  const auto options = push->getPushOptionsFromServerWithError();
  ASSERT_TRUE(options.hasValue()) << options.error().errorDescription();
  EXPECT_EQ(options.value().displayName, "Alice A");
  EXPECT_EQ(options.value().displayStyle, QuaroChatPushDisplayStyle::MessageSummary);
}

// The display settings and the options fetch ask the public client whether it is logged in (the
// client says so from the start of an automatic login, before the core has logged in): with the
// core logged in they still refuse while the client says no, and go through while it says yes.
TEST_F(QuaroChatPushManagerTest, DisplaySettingsAskThePublicClientsLoginState) {
  logIn();
  struct Row {
    const char* what;
    std::function<std::optional<QuaroChatError>(IQuaroChatPushManager&)> call;
  };
  const Row rows[] = {
      {"display style", [](auto& m) { return m.updatePushDisplayStyle(QuaroChatPushDisplayStyle::MessageSummary); }},
      {"display name", [](auto& m) { return m.updatePushDisplayName("Alice B"); }},
      {"options fetch",
       [](auto& m) -> std::optional<QuaroChatError> {
         auto options = m.getPushOptionsFromServerWithError();
         if (options.hasValue()) return std::nullopt;
         return options.error();
       }},
  };
  for (const bool clientLoggedIn : {false, true}) {
    auto manager = std::make_shared<quaro::QuaroChatPushManager>(
        QuaroChatClientPeer::coreReach(*client), [] { return std::string("alice"); },
        [clientLoggedIn] { return clientLoggedIn; });
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (clientLoggedIn ? ", client logged in" : ", client logged out"));
      const auto error = row.call(*manager);
      if (clientLoggedIn) {
        EXPECT_FALSE(error) << error->errorDescription();
      } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), QuaroChatErrorCode::UserNotLogin);
        EXPECT_EQ(error->errorDescription(), "Not login");
      }
    }
    manager->close();
  }
  EXPECT_EQ(service.account().pushConfig("alice", "nickname"), "\"Alice B\"");
}

TEST_F(QuaroChatPushManagerTest, SilentModesRoundTripForTheAccountAndAConversation) {
  logIn();
  QuaroChatSilentModeParam mentions;
  mentions.remindType = QuaroChatPushRemindType::MentionOnly;
  const SilentResult set = awaitCompletion<SilentResult>([&](auto done) { push->setSilentModeForAll(mentions, done); });
  ASSERT_TRUE(set.hasValue()) << set.error().errorDescription();
  EXPECT_EQ(set.value().remindType, QuaroChatPushRemindType::MentionOnly);
  const SilentResult all = awaitCompletion<SilentResult>([&](auto done) { push->getSilentModeForAllWithCompletion(done); });
  ASSERT_TRUE(all.hasValue()) << all.error().errorDescription();
  EXPECT_EQ(all.value().remindType, QuaroChatPushRemindType::MentionOnly);

  QuaroChatSilentModeParam night;
  night.paramType = QuaroChatSilentModeParamType::Interval;
  night.silentModeStartTime = QuaroChatSilentModeTime{22, 0};
  night.silentModeEndTime = QuaroChatSilentModeTime{7, 30};
  const SilentResult conversation = awaitCompletion<SilentResult>(
      [&](auto done) { push->setSilentModeForConversation("bob", QuaroChatConversationType::Chat, night, done); });
  ASSERT_TRUE(conversation.hasValue()) << conversation.error().errorDescription();
  const SilentResult read = awaitCompletion<SilentResult>(
      [&](auto done) { push->getSilentModeForConversation("bob", QuaroChatConversationType::Chat, done); });
  ASSERT_TRUE(read.hasValue()) << read.error().errorDescription();
  EXPECT_EQ(read.value().silentModeStartTime, (QuaroChatSilentModeTime{22, 0}));
  EXPECT_EQ(read.value().silentModeEndTime, (QuaroChatSilentModeTime{7, 30}));

  // An interval without its end is the core's to refuse.
  QuaroChatSilentModeParam halfInterval;
  halfInterval.paramType = QuaroChatSilentModeParamType::Interval;
  halfInterval.silentModeStartTime = QuaroChatSilentModeTime{22, 0};
  const SilentResult refused = awaitCompletion<SilentResult>(
      [&](auto done) { push->setSilentModeForConversation("bob", QuaroChatConversationType::Chat, halfInterval, done); });
  ASSERT_FALSE(refused.hasValue());
  EXPECT_EQ(refused.error().code(), QuaroChatErrorCode::UserIllegalArgument);

  // The query takes a list: a conversation listed twice counts twice towards the 20. A list of
  // 20 proceeds; none, or 21 entries (the same conversation 21 times), are refused before any
  // request, at once on the caller's thread.
  using Many = QuaroChatResult<std::map<std::string, QuaroChatSilentModeResult>>;
  using Conversations = std::vector<std::shared_ptr<QuaroChatConversation>>;
  auto chats = client->chatManager().value();
  const auto bob = chats->getConversation("bob", QuaroChatConversationType::Chat, true);
  const auto carol = chats->getConversation("carol", QuaroChatConversationType::Chat, true);
  ASSERT_TRUE(bob && carol);
  Conversations twenty(19, bob);
  twenty.push_back(carol);
  const Many answered = awaitCompletion<Many>([&](auto done) { push->getSilentModeForConversations(twenty, done); });
  ASSERT_TRUE(answered.hasValue()) << answered.error().errorDescription();
  ASSERT_EQ(answered.value().count("bob"), 1u);
  EXPECT_EQ(answered.value().at("bob").silentModeStartTime, (QuaroChatSilentModeTime{22, 0}));

  for (const Conversations& list : {Conversations{}, Conversations(21, bob)}) {
    std::optional<Many> many;
    std::thread::id ranOn;
    push->getSilentModeForConversations(list, [&](Many result) {
      many.emplace(std::move(result));
      ranOn = std::this_thread::get_id();
    });
    ASSERT_TRUE(many.has_value()) << "not completed within the call: " << list.size();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    ASSERT_FALSE(many->hasValue());
    EXPECT_EQ(many->error(), QuaroChatError(QuaroChatErrorCode::UserIllegalArgument, "Illegal argument"));
  }
}

TEST_F(QuaroChatPushManagerTest, LanguageAndTemplateRoundTrip) {
  logIn();
  const Done language = awaitCompletion<Done>([&](auto done) { push->setPreferredNotificationLanguage("de", done); });
  ASSERT_FALSE(language) << language->errorDescription();
  const Text readLanguage = awaitCompletion<Text>([&](auto done) { push->getPreferredNotificationLanguageCompletion(done); });
  ASSERT_TRUE(readLanguage.hasValue()) << readLanguage.error().errorDescription();
  EXPECT_EQ(readLanguage.value(), "de");

  const Done pushTemplate = awaitCompletion<Done>([&](auto done) { push->setPushTemplate("short", done); });
  ASSERT_FALSE(pushTemplate) << pushTemplate->errorDescription();
  const Text readTemplate = awaitCompletion<Text>([&](auto done) { push->getPushTemplate(done); });
  ASSERT_TRUE(readTemplate.hasValue()) << readTemplate.error().errorDescription();
  EXPECT_EQ(readTemplate.value(), "short");
}

TEST_F(QuaroChatPushManagerTest, IgnoredGroupsAndUsersReadFromTheServerAreKeptInTheUserDefaults) {
  logIn();
  service.account().setPushConfig("alice", "notification_ignore_g1", "true");
  service.account().setPushConfig("alice", "notification_ignore_g2", "true");
  service.account().setPushConfig("alice", "notification_ignored_users", R"(["bob","carol"])");
  const auto options = push->getPushOptionsFromServerWithError();
  ASSERT_TRUE(options.hasValue()) << options.error().errorDescription();
  EXPECT_EQ(options.value().ignoredGroupIds, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(options.value().ignoreUIds, (std::vector<std::string>{"bob", "carol"}));
  std::ifstream file(work.file("xq_user_defaults.json"));
  const std::string defaults((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(defaults.find(R"("alice_IgnoredGroupIds":"g1,g2")"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find(R"("alice_IgnoredUIds":"bob,carol")"), std::string::npos) << defaults;
}

// The notification language and the push template as the server holds them: a text that is not
// UTF-8 reaches the host as the empty text, as every text the public API hands out does.
TEST_F(QuaroChatPushManagerTest, LanguageAndTemplateThatAreNotUtf8ReadEmpty) {
  logIn();
  answerMarksAsLoneSurrogates(service);
  struct Row {
    const char* what;
    const char* key;
    const char* resource;
    std::function<void(IQuaroChatPushManager::TextCompletion)> read;
  };
  const Row rows[] = {
      {"language", "translationLanguage", "notification/language",
       [this](auto done) { push->getPreferredNotificationLanguageCompletion(done); }},
      {"template", "templateName", "notification/template", [this](auto done) { push->getPushTemplate(done); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    service.account().setPushConfig("alice", row.key, "\"t" + std::string(kLoneSurrogateMark) + "\"", row.resource);
    const Text read = awaitCompletion<Text>(row.read);
    ASSERT_TRUE(read.hasValue()) << read.error().errorDescription();
    EXPECT_EQ(read.value(), "");
  }
}

// The silent modes of several conversations come keyed by the ids the server wrote: an id that
// is not UTF-8 is left out.
TEST_F(QuaroChatPushManagerTest, SilentModesOfConversationsLeaveOutIdsThatAreNotUtf8) {
  logIn();
  // The service answers the id "zbroken" as "z" and the escape of a lone surrogate.
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    auto answer = service.dispatch(request);
    const std::string id = "\"zbroken\"";
    if (const size_t at = answer.body.find(id); at != std::string::npos) {
      answer.body.replace(at, id.size(), "\"z\\udc00\"");
    }
    return answer;
  });
  using Many = QuaroChatResult<std::map<std::string, QuaroChatSilentModeResult>>;
  auto chats = client->chatManager().value();
  const auto bob = chats->getConversation("bob", QuaroChatConversationType::Chat, true);
  const auto broken = chats->getConversation("zbroken", QuaroChatConversationType::Chat, true);
  ASSERT_TRUE(bob && broken);
  const Many answered =
      awaitCompletion<Many>([&](auto done) { push->getSilentModeForConversations({bob, broken}, done); });
  ASSERT_TRUE(answered.hasValue()) << answered.error().errorDescription();
  ASSERT_EQ(answered.value().size(), 1u);
  EXPECT_EQ(answered.value().begin()->first, "bob");
}

TEST_F(QuaroChatPushManagerTest, NotificationReportsReachTheServiceInOrderAndABadActionSendsNothing) {
  logIn();
  struct Row {
    std::string payload;
    QuaroChatPushReportAction action;
    std::string reported;  // empty: nothing is sent
  };
  const Row rows[] = {
      {R"({"TPush":{"msg_id":"m1","provider":"APNS"}})", QuaroChatPushReportAction::Click,
       R"({"msg_id":"m1","provider":"APNS","action":"click"})"},
      {R"({"task":"t1"})", static_cast<QuaroChatPushReportAction>(2), ""},
      {R"({"task":"t1"})", QuaroChatPushReportAction::Arrive, R"({"report":{"task":"t1"},"action":"arrive"})"},
      // A "TPush" entry that holds no fields counts as no entry: the whole notification is reported.
      {R"({"TPush":"m2"})", QuaroChatPushReportAction::Arrive, R"({"report":{"TPush":"m2"},"action":"arrive"})"},
      {"", QuaroChatPushReportAction::Arrive, R"({"action":"arrive"})"},
      // The report's action replaces the one the payload carries: a reader takes the first of two.
      {R"({"TPush":{"id":"1","action":"arrive"}})", QuaroChatPushReportAction::Click, R"({"id":"1","action":"click"})"},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    push->reportNotification(row.payload, row.action);
    if (!row.reported.empty()) expected.push_back(row.reported);
  }
  // Reports go out one after another: once the last is there, every earlier one is too.
  EXPECT_EQ(service.account().waitForPushReports(expected.size(), 15s), expected);
}

// A payload that is no JSON of UTF-8 text (an escape in it may decode to a lone surrogate) is
// reported as the text it is, whole, and what reaches the service is always UTF-8: a text that
// is not UTF-8 cannot be written as JSON, and its report goes empty.
TEST_F(QuaroChatPushManagerTest, APlainTextReportReachesTheServiceWholeAndAsUtf8) {
  logIn();
  using namespace std::string_literals;
  struct Row {
    std::string payload;
    QuaroChatPushReportAction action;
    std::string reported;
  };
  const Row rows[] = {
      {"plain\0tail"s, QuaroChatPushReportAction::Click, R"({"report":"plain\u0000tail","action":"click"})"},
      {R"({"task":"t\udc00"})", QuaroChatPushReportAction::Arrive,
       R"({"report":"{\"task\":\"t\\udc00\"}","action":"arrive"})"},
      {R"({"TPush":{"id":"t\udc00"}})", QuaroChatPushReportAction::Click,
       R"({"report":"{\"TPush\":{\"id\":\"t\\udc00\"}}","action":"click"})"},
      {"t\xff", QuaroChatPushReportAction::Arrive, ""},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    push->reportNotification(row.payload, row.action);
    expected.push_back(row.reported);
  }
  EXPECT_EQ(service.account().waitForPushReports(expected.size(), 15s), expected);
}

// ---- Operations end to end --------------------------------------------------------------------------
// One row per public operation, alice logged in: the row's preparation and call run, and the
// call's result and what the service or alice's store then holds are checked.

struct PushOperation {
  const char* name;
  std::function<void(tenvik::test::LoopbackChatService&, QuaroChatClient&)> prepare;  // may be null
  std::function<std::string(QuaroChatClient&)> call;                                    // the result as text
  std::string result;
  std::function<std::string(tenvik::test::LoopbackChatService&, QuaroChatClient&)> held;
  std::string expectHeld;
};

const std::vector<PushOperation>& pushOperations() {
  static const std::vector<PushOperation> operations = {
      {"getPushNotificationOptionsFromServerWithCompletion",
       [](tenvik::test::LoopbackChatService& service, QuaroChatClient&) {
         service.account().setPushConfig("alice", "nickname", "\"Console\"");
       },
       [](QuaroChatClient& client) {
         using R = QuaroChatResult<QuaroChatPushOptions>;
         const R read = awaitCompletion<R>(
             [&](auto done) { client.pushManager().value()->getPushNotificationOptionsFromServerWithCompletion(done); });
         return resultText(read, [&](const QuaroChatPushOptions& options) {
           return options.displayName + ", kept " + client.pushManager().value()->pushOptions().displayName;
         });
       },
       "Console, kept Console",
       [](tenvik::test::LoopbackChatService& service, QuaroChatClient&) {
         return service.account().pushConfig("alice", "nickname");
       },
       "\"Console\""},
      {"clearRemindTypeForConversation",
       [](tenvik::test::LoopbackChatService&, QuaroChatClient& client) {
         QuaroChatSilentModeParam none;
         none.remindType = QuaroChatPushRemindType::None;
         using R = QuaroChatResult<QuaroChatSilentModeResult>;
         const R set = awaitCompletion<R>([&](auto done) {
           client.pushManager().value()->setSilentModeForConversation("bob", QuaroChatConversationType::Chat, none, done);
         });
         ASSERT_TRUE(set.hasValue()) << set.error().errorDescription();
       },
       [](QuaroChatClient& client) {
         using R = QuaroChatResult<QuaroChatSilentModeResult>;
         const R cleared = awaitCompletion<R>([&](auto done) {
           client.pushManager().value()->clearRemindTypeForConversation("bob", QuaroChatConversationType::Chat, done);
         });
         return resultText(cleared, [](const QuaroChatSilentModeResult&) { return "ok"; });
       },
       "ok",
       [](tenvik::test::LoopbackChatService& service, QuaroChatClient&) {
         return service.account().pushConfig("alice", "type", "notification/user/bob");
       },
       "\"DEFAULT\""},
      {"syncSilentModeConversationsFromServerCompletion",
       [](tenvik::test::LoopbackChatService& service, QuaroChatClient& client) {
         // Set on another device: only the download tells this one.
         service.account().setPushConfig("alice", "type", "\"NONE\"", "notification/user/bob");
         service.account().setPushConfig("alice", "type", "\"AT\"", "notification/chatgroup/g1");
         auto chat = client.chatManager().value();
         ASSERT_NE(chat->getConversation("bob", QuaroChatConversationType::Chat, true), nullptr);
         ASSERT_NE(chat->getConversation("g1", QuaroChatConversationType::GroupChat, true), nullptr);
       },
       [](QuaroChatClient& client) {
         return errorText(awaitCompletion<std::optional<QuaroChatError>>(
             [&](auto done) { client.pushManager().value()->syncSilentModeConversationsFromServerCompletion(done); }));
       },
       "ok",
       [](tenvik::test::LoopbackChatService&, QuaroChatClient& client) {
         auto chat = client.chatManager().value();
         return "bob " + std::to_string(chat->getConversationWithConvId("bob")->disturbType()) + ", g1 " +
                std::to_string(chat->getConversationWithConvId("g1")->disturbType());
       },
       "bob 2, g1 1"},
  };
  return operations;
}

class QuaroChatPushOperationTest : public QuaroChatPushManagerTest,
                                   public ::testing::WithParamInterface<PushOperation> {};

TEST_P(QuaroChatPushOperationTest, DrivesTheOperationEndToEnd) {
  const PushOperation& operation = GetParam();
  logIn();
  if (HasFatalFailure()) return;
  if (operation.prepare) operation.prepare(service, *client);
  if (HasFatalFailure()) return;
  EXPECT_EQ(operation.call(*client), operation.result);
  EXPECT_EQ(operation.held(service, *client), operation.expectHeld);
}

INSTANTIATE_TEST_SUITE_P(Operations, QuaroChatPushOperationTest, ::testing::ValuesIn(pushOperations()),
                         RowName{});

}  // namespace
}  // namespace quarochat::test
