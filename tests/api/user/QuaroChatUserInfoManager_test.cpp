// The public user-info manager against the loopback chat service: the current user's attributes
// stored (the whole record or one attribute), anyone's fetched, the manager's own refusals and the
// core's passed on; and the reading of attribute texts.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/user/QuaroChatUserInfoManager.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/utils/LoneSurrogateAnswers.h"
#include "tests/api/utils/LoopbackClientOptions.h"

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;
using UserInfosResult = QuaroChatResult<std::map<std::string, QuaroChatUserInfo>>;
using UserInfoResult = QuaroChatResult<std::optional<QuaroChatUserInfo>>;

// Fixture with a running loopback service that knows alice and bob, and a client logged in as
// alice. Tests call the manager through the client side and check or prepare the stored attributes
// directly on the service's account, so a wrong conversion on one side can't hide one on the
// other.
class QuaroChatUserInfoManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.addUser("alice", "alice-password");
    service.addUser("bob", "bob-password");
    // The service has to run before the options are built, since they take its chat port and REST
    // address.
    ASSERT_TRUE(service.start());
    client = std::make_unique<QuaroChatClient>();
    // Initialization returns an error if it fails, so a false result means success.
    ASSERT_FALSE(client->initializeSDKWithOptions(quarochat::test::loopbackClientOptions(work.path().string(), service.chatPort(), service.restUrl())));
    users = client->userInfoManager().value();
    ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  }

  // Turns the callback form into a returned result, so a test can fetch and check in sequence.
  UserInfosResult fetch(const std::vector<std::string>& ids) {
    return awaitCompletion<UserInfosResult>([&](auto done) { users->fetchUserInfoById(ids, done); });
  }
  // The form that asks for named attributes only.
  UserInfosResult fetch(const std::vector<std::string>& ids, const std::vector<QuaroChatUserInfoType>& types) {
    return awaitCompletion<UserInfosResult>([&](auto done) { users->fetchUserInfoById(ids, types, done); });
  }

  // Members are destroyed in reverse order: the manager reference and the client go before the
  // work directory and the service they use.
  tenvik::test::LoopbackChatService service;
  xqtest::TempDir work;
  std::unique_ptr<QuaroChatClient> client;
  std::shared_ptr<IQuaroChatUserInfoManager> users;
};

TEST_F(QuaroChatUserInfoManagerTest, AnUpdateStoresTheSetAttributesAndAlwaysTheGenderAndAnswersWithThem) {
  QuaroChatUserInfo mine;
  // The record's own id has no effect: the answer carries the logged-in user's id, and the stored
  // map below has no entry for this text.
  mine.userId = "not sent";
  mine.nickname = "Ann Lee";  // a blank and a non-ASCII letter reach the server as they are
  mine.sign = "100% ok & \xC3\xA9";
  mine.gender = 2;
  const UserInfoResult updated = awaitCompletion<UserInfoResult>([&](auto done) { users->updateOwnUserInfo(mine, done); });
  ASSERT_TRUE(updated.hasValue()) << updated.error().errorDescription();
  ASSERT_TRUE(updated.value().has_value());
  EXPECT_EQ(updated.value()->userId, "alice");
  EXPECT_EQ(updated.value()->nickname, "Ann Lee");
  EXPECT_EQ(updated.value()->gender, 2);
  // Compares the whole map, so it also proves that attributes left unset, such as the avatar, are
  // not sent as empty texts.
  EXPECT_EQ(service.account().userAttributes("alice"),
            (std::map<std::string, std::string>{{"nickname", "Ann Lee"}, {"sign", "100% ok & \xC3\xA9"}, {"gender", "2"}}));

  // A record with nothing set still sends its gender.
  const UserInfoResult bare = awaitCompletion<UserInfoResult>([&](auto done) { users->updateOwnUserInfo(QuaroChatUserInfo(), done); });
  ASSERT_TRUE(bare.hasValue()) << bare.error().errorDescription();
  // The first update stored "2", so a record whose gender was never set overwrites the stored
  // gender with 0. To keep it, a caller has to fill it in or update a single attribute instead.
  EXPECT_EQ(service.account().userAttributes("alice").at("gender"), "0");
}

TEST_F(QuaroChatUserInfoManagerTest, AnUpdateOfOneAttribute) {
  // One single-attribute update: the text given, and the key and text the server must then hold.
  struct Row {
    std::string value;
    QuaroChatUserInfoType type;
    std::string key;     // empty: refused before any request
    std::string stored;
  };
  // Gender texts are read as a leading number: " 12x" skips the blank, stops at the x and stores
  // "12", while "x" has no digits and stores "0". Other attributes are stored as given, quotes
  // included. The types 7 and -1 have no attribute key and are refused.
  const Row rows[] = {
      {"1", QuaroChatUserInfoType::Gender, "gender", "1"},
      {" 12x", QuaroChatUserInfoType::Gender, "gender", "12"},
      {"x", QuaroChatUserInfoType::Gender, "gender", "0"},
      {"a \"b\"", QuaroChatUserInfoType::Sign, "sign", "a \"b\""},
      {"https://x/a.png", QuaroChatUserInfoType::AvatarURL, "avatarurl", "https://x/a.png"},
      {"v", static_cast<QuaroChatUserInfoType>(7), "", ""},
      {"v", static_cast<QuaroChatUserInfoType>(-1), "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value + "/" + std::to_string(static_cast<int>(row.type)));
    const UserInfoResult result = awaitCompletion<UserInfoResult>([&](auto done) { users->updateOwnUserInfo(row.value, row.type, done); });
    if (row.key.empty()) {
      ASSERT_FALSE(result.hasValue());
      EXPECT_EQ(result.error().code(), QuaroChatErrorCode::UserIllegalArgument);
      // The same text is used for an unknown type, although the value "v" is not empty.
      EXPECT_EQ(result.error().errorDescription(), "param is empty");
      // A refused row has no key to look up, so the checks on the stored text are skipped.
      continue;
    }
    ASSERT_TRUE(result.hasValue()) << result.error().errorDescription();
    ASSERT_TRUE(result.value().has_value());
    EXPECT_EQ(result.value()->userId, "alice");
    // The rows share one account and their attributes pile up, so only this row's key is compared.
    EXPECT_EQ(service.account().userAttributes("alice").at(row.key), row.stored);
  }
}

TEST_F(QuaroChatUserInfoManagerTest, AFetchReadsAnyUsersAttributes) {
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"nickname", "Bob"}, {"avatarurl", "http://x/b.png"}, {"gender", "2"}, {"sign", ""}, {"birth", "2000-01-01"},
           {"ext", R"({"k":1})"}}) {
    service.account().setUserAttribute("bob", key, value);
  }
  // Carol was never added as a user of the service; she exists here only through this attribute.
  service.account().setUserAttribute("carol", "gender", "7abc");
  // The blank id is dropped and the rest are still fetched, which leaves two records.
  const UserInfosResult all = fetch({"bob", "", "carol"});
  ASSERT_TRUE(all.hasValue()) << all.error().errorDescription();
  ASSERT_EQ(all.value().size(), 2u);
  const QuaroChatUserInfo& bob = all.value().at("bob");
  EXPECT_EQ(bob.userId, "bob");
  EXPECT_EQ(bob.nickName(), "Bob");
  EXPECT_EQ(bob.avatarUrl, "http://x/b.png");
  EXPECT_EQ(bob.gender, 2);
  EXPECT_EQ(bob.sign, "");  // an empty text stays unset
  EXPECT_EQ(bob.birth, "2000-01-01");
  EXPECT_EQ(bob.ext, R"({"k":1})");
  // Read like the texts of an update: digits up to the first other character, so "7abc" gives 7.
  EXPECT_EQ(all.value().at("carol").gender, 7);

  // Types outside the table are dropped: only the named attributes come back.
  const UserInfosResult some = fetch({"bob"}, {static_cast<QuaroChatUserInfoType>(7), QuaroChatUserInfoType::NickName,
                                     static_cast<QuaroChatUserInfoType>(99), QuaroChatUserInfoType::Gender});
  ASSERT_TRUE(some.hasValue()) << some.error().errorDescription();
  EXPECT_EQ(some.value().at("bob").nickname, "Bob");
  // Bob has an avatar on the server, so the empty text shows that it was left out because its type
  // was not named.
  EXPECT_EQ(some.value().at("bob").avatarUrl, "");
  // With no type left the core refuses.
  const UserInfosResult none = fetch({"bob"}, {static_cast<QuaroChatUserInfoType>(7)});
  ASSERT_FALSE(none.hasValue());
  EXPECT_EQ(none.error().code(), QuaroChatErrorCode::UserIllegalArgument);
}

TEST_F(QuaroChatUserInfoManagerTest, FetchRefusalsOfItsOwnAndAfterShutdown) {
  // An empty id list is a success with no records, whereas a list whose ids are all blank is
  // refused, because nothing is left after dropping them.
  const UserInfosResult noIds = fetch({});
  ASSERT_TRUE(noIds.hasValue());
  EXPECT_TRUE(noIds.value().empty());
  const UserInfosResult blankIds = fetch({"", ""});
  ASSERT_FALSE(blankIds.hasValue());
  EXPECT_EQ(blankIds.error().code(), QuaroChatErrorCode::UserIllegalArgument);
  EXPECT_EQ(blankIds.error().errorDescription(), "param is empty");

  // The test still holds the manager after the shutdown. A late call must complete with an error
  // rather than leave its callback waiting.
  client->shutdown();
  const UserInfosResult late = fetch({"bob"});
  ASSERT_FALSE(late.hasValue());
  EXPECT_EQ(late.error().code(), QuaroChatErrorCode::GeneralError);
}

TEST(QuaroChatUserInfoConversionTest, RecordFromAttributeText) {
  // Empty text, broken JSON and JSON that is not an object all give no record, as opposed to a
  // record with empty fields.
  for (const char* unreadable : {"", "{", "[]"}) {
    EXPECT_FALSE(quaro::QuaroChatUserInfoManager::convertStringToUserInfo(unreadable)) << unreadable;
  }
  // Wrong kinds don't spoil the record: the numeric phone stays empty, the unknown key is ignored,
  // and the fraction 1.9 is cut to 1, not rounded to 2.
  const auto info = quaro::QuaroChatUserInfoManager::convertStringToUserInfo(
      R"({"nickname": "", "mail": "m@x", "gender": 1.9, "phone": 12345, "unknown": "u"})");
  ASSERT_TRUE(info);
  // Attribute text carries no id, so a caller that needs one has to set it.
  EXPECT_EQ(info->userId, "");
  EXPECT_EQ(info->nickname, "");
  EXPECT_EQ(info->phone, "");  // not a text
  EXPECT_EQ(info->mail, "m@x");
  EXPECT_EQ(info->gender, 1);

  struct GenderCase {
    const char* json;
    int64_t gender;
  };
  // Gender accepts more than integers: true counts as 1, while null, an array and a missing key
  // give 0. Numbers beyond the 64-bit range, whether written as a number or as a text, stop at the
  // largest int64_t instead of wrapping.
  for (const GenderCase& c : {GenderCase{R"({"gender": null})", 0}, GenderCase{R"({"gender": true})", 1},
                              GenderCase{R"({"gender": -3})", -3}, GenderCase{R"({"gender": [2]})", 0},
                              GenderCase{R"({"gender": 1e300})", std::numeric_limits<int64_t>::max()},
                              GenderCase{R"({"gender": "99999999999999999999999"})", std::numeric_limits<int64_t>::max()},
                              GenderCase{R"({})", 0}}) {
    const auto parsed = quaro::QuaroChatUserInfoManager::convertStringToUserInfo(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(parsed->gender, c.gender) << c.json;
  }
  // Here the ids are the keys of the outer object, so "a" becomes the record's userId. The entry
  // "c" is a text, not an object, and is skipped without losing "a".
  const auto infos = quaro::QuaroChatUserInfoManager::convertStringToUserInfos(R"({"a": {"nickname": "A"}, "c": "x"})");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.at("a").userId, "a");
}

// A reply that is not UTF-8, or holds an escape that decodes to text that is not (a lone
// surrogate), does not read: no record of it reaches the host, as for any reply that is not JSON.
TEST(QuaroChatUserInfoConversionTest, TextThatIsNotUtf8DoesNotRead) {
  // A bad byte in a value, an escaped lone surrogate and a bad byte in a user id. One such place
  // empties the whole result, unlike an entry of the wrong kind, which is skipped alone.
  for (const char* reply : {"{\"bob\": {\"nickname\": \"B\xFF\"}}", R"({"bob": {"sign": "s\udc00"}})",
                            "{\"\xFE\": {\"nickname\": \"B\"}}"}) {
    EXPECT_TRUE(quaro::QuaroChatUserInfoManager::convertStringToUserInfos(reply).empty()) << reply;
  }
  // C0 AF is an overlong form of "/", which UTF-8 forbids even though its bit pattern could be
  // decoded.
  for (const char* reply : {"{\"nickname\": \"\xC0\xAF\"}", R"({"sign": "s\udc00"})"}) {
    EXPECT_FALSE(quaro::QuaroChatUserInfoManager::convertStringToUserInfo(reply)) << reply;
  }
}

// Attributes another user stored that are not UTF-8: the fetch answers no record and no error; an
// update whose answer holds such an attribute answers no record and no error.
TEST_F(QuaroChatUserInfoManagerTest, RepliesThatAreNotUtf8GiveNoRecord) {
  // Installed after SetUp has logged in, so the replacement applies only to the requests this test
  // makes.
  answerMarksAsLoneSurrogates(service);
  service.account().setUserAttribute("bob", "nickname", "B" + std::string(kLoneSurrogateMark));
  const UserInfosResult fetched = fetch({"bob"});
  // A caller can't take success as proof that a record came back: an unreadable reply looks the
  // same as one with no users in it.
  ASSERT_TRUE(fetched.hasValue()) << fetched.error().errorDescription();
  EXPECT_TRUE(fetched.value().empty());

  // The broken text sits in the sign while the update below sends only the nickname, so the answer
  // must cover attributes beyond the one being changed.
  service.account().setUserAttribute("alice", "sign", "s" + std::string(kLoneSurrogateMark));
  const UserInfoResult updated =
      awaitCompletion<UserInfoResult>([&](auto done) { users->updateOwnUserInfo("Ann", QuaroChatUserInfoType::NickName, done); });
  ASSERT_TRUE(updated.hasValue()) << updated.error().errorDescription();
  EXPECT_FALSE(updated.value().has_value());
  // The server did store the nickname. A missing record in a successful answer therefore doesn't
  // mean that the update failed.
  EXPECT_EQ(service.account().userAttributes("alice").at("nickname"), "Ann");
}

TEST_F(QuaroChatUserInfoManagerTest, ANicknameSetThroughItsSecondSpellingReachesTheServerAndBob) {
  QuaroChatUserInfo mine;
  // The setter and getter spell the name differently from the nickname field, but must reach the
  // server under the one key "nickname".
  mine.setNickName("Ally");
  EXPECT_EQ(mine.nickName(), "Ally");
  const UserInfoResult updated = awaitCompletion<UserInfoResult>([&](auto done) { users->updateOwnUserInfo(mine, done); });
  ASSERT_TRUE(updated.hasValue()) << updated.error().errorDescription();
  ASSERT_TRUE(updated.value().has_value());
  EXPECT_EQ(updated.value()->nickName(), "Ally");
  EXPECT_EQ(service.account().userAttributes("alice").at("nickname"), "Ally");

  // A second client on the same service, with a work directory of its own so that the two don't
  // share local files. Fetching as bob shows that the name is visible to another user, not just
  // echoed to alice.
  QuaroChatClient bob;
  ASSERT_FALSE(bob.initializeSDKWithOptions(quarochat::test::loopbackClientOptions(work.file("bob"), service.chatPort(), service.restUrl())));
  ASSERT_TRUE(bob.loginWithUsername("bob", "bob-password").hasValue());
  const UserInfosResult seen = awaitCompletion<UserInfosResult>(
      [&](auto done) { bob.userInfoManager().value()->fetchUserInfoById({"alice"}, done); });
  ASSERT_TRUE(seen.hasValue()) << seen.error().errorDescription();
  EXPECT_EQ(seen.value().at("alice").nickName(), "Ally");
}

}  // namespace
}  // namespace quarochat::test
