// The public user-info manager over a scripted core manager: the attribute JSON it hands to the
// core, the records it makes of the core's replies, its own refusals, and that work runs on the
// global queue and completions on the main queue.
#include "api/QuaroChatUserInfoManager.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "src/utils/XQTaskQueue.h"

namespace quaro::test {
namespace {

// The core user-info manager as the API sees it: records what it is asked and answers as scripted.
class ScriptedCore : public tenvik::XQUserInfoManagerInterface {
 public:
  void updateOwnUserInfo(const std::string& userInfo, std::string& result, tenvik::XQError& error) override {
    // Tests read the recorded vectors without this lock, which works because they first wait for
    // the call's completion.
    std::lock_guard<std::mutex> guard(mutex);
    updates.push_back(userInfo);
    answer(result, error);
  }
  void fetchUsersPropertyByType(const std::vector<std::string>& userIds, const std::vector<std::string>& properties,
                                std::string& result, tenvik::XQError& error) override {
    std::lock_guard<std::mutex> guard(mutex);
    fetchedIds.push_back(userIds);
    fetchedKeys.push_back(properties);
    // The request is recorded before this refusal, so a test can still see the empty key list. The
    // early return keeps the scripted code and reply out of it.
    if (properties.empty()) {
      error.setErrorCode(205, "");
      return;
    }
    answer(result, error);
  }

  std::mutex mutex;
  std::string reply;
  int code = 0;
  std::vector<std::string> updates;
  std::vector<std::vector<std::string>> fetchedIds;
  std::vector<std::vector<std::string>> fetchedKeys;

 private:
  // The code is set on success too, where it is 0. On failure |result| is left as the caller
  // passed it, so no reply can slip through beside an error.
  void answer(std::string& result, tenvik::XQError& error) {
    error.setErrorCode(code, "");
    if (code == 0) result = reply;
  }
};

using Infos = std::map<std::string, std::shared_ptr<QuaroChatUserInfo>>;

// Puts the manager on two real task threads instead of running tasks inline, so a completion
// delivered on the wrong thread is noticed. The helpers turn the asynchronous calls into blocking
// ones by waiting on a future, which lets the tests read like sequential code.
class UserInfoManagerTest : public ::testing::Test {
 protected:
  UserInfoManagerTest() {
    QuaroChatUserInfoManager::Environment environment;
    // Looks up |core| at the time of the call, so a test can take the core away after the manager
    // has been built.
    environment.coreManager = [this] { return core; };
    environment.currentUsername = [] { return std::string("me"); };
    environment.globalQueue = [this](QuaroChatUserInfoManager::Task task) {
      // The flag is true only while a task runs and only on this thread; code running elsewhere
      // sees its own copy, which stays false.
      global.executeTask([task = std::move(task)] {
        onGlobal = true;
        task();
        onGlobal = false;
      });
    };
    environment.mainQueue = [this](QuaroChatUserInfoManager::Task task) {
      mainThread.executeTask([task = std::move(task)] {
        onMain = true;
        task();
        onMain = false;
      });
    };
    manager = std::make_unique<QuaroChatUserInfoManager>(environment);
  }

  // Runs |call| with a completion and waits for it: the completion's values.
  std::pair<Infos, std::shared_ptr<QuaroChatError>> fetch(const std::vector<std::string>& ids,
                                                          const std::vector<long>* types = nullptr) {
    std::promise<std::pair<Infos, std::shared_ptr<QuaroChatError>>> done;
    // Captures |done| by reference, which holds because the function does not return before the
    // future is ready. The thread check comes before set_value, as the test thread goes on from
    // there.
    auto completion = [&](Infos infos, std::shared_ptr<QuaroChatError> error) {
      EXPECT_TRUE(onMain);
      done.set_value({std::move(infos), std::move(error)});
    };
    // A null |types| picks the overload without a type list, the one that asks for all attributes;
    // an empty list would be a different request.
    if (types) {
      manager->fetchUserInfoById(ids, *types, completion);
    } else {
      manager->fetchUserInfoById(ids, completion);
    }
    return done.get_future().get();
  }
  // Shared by both update forms. |call| must start one update with the given completion, and that
  // completion must run exactly once: without it the wait never ends, and a second set_value on
  // the promise would throw.
  template <typename Call>
  std::pair<std::shared_ptr<QuaroChatUserInfo>, std::shared_ptr<QuaroChatError>> update(Call call) {
    std::promise<std::pair<std::shared_ptr<QuaroChatUserInfo>, std::shared_ptr<QuaroChatError>>> done;
    call([&](std::shared_ptr<QuaroChatUserInfo> info, std::shared_ptr<QuaroChatError> error) {
      EXPECT_TRUE(onMain);
      done.set_value({std::move(info), std::move(error)});
    });
    return done.get_future().get();
  }
  auto updateInfo(std::shared_ptr<QuaroChatUserInfo> info) {
    return update([&](auto completion) { manager->updateOwnUserInfo(info, completion); });
  }
  auto updateOne(const std::string& value, long type) {
    return update([&](auto completion) { manager->updateOwnUserInfo(value, type, completion); });
  }

  // One copy per thread, so the completion's check reads the flag of the thread it really runs on.
  static thread_local bool onGlobal;
  static thread_local bool onMain;
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
  tenvik::XQTaskQueue::XQTaskQueueThread global{"global"};
  tenvik::XQTaskQueue::XQTaskQueueThread mainThread{"main"};
  // Declared last and so destroyed first, while the core and the queues its callbacks use still
  // exist.
  std::unique_ptr<QuaroChatUserInfoManager> manager;
};

thread_local bool UserInfoManagerTest::onGlobal = false;
thread_local bool UserInfoManagerTest::onMain = false;

TEST_F(UserInfoManagerTest, FetchAsksForEveryAttributeAndReadsTheReply) {
  core->reply = R"({"a": {"nickname": "Ann", "avatarurl": "http://x/a.png", "gender": 2, "sign": "",
                          "birth": "2000-01-01", "ext": "{\"k\":1}", "phone": 12345},
                    "b": {"gender": "7abc"}, "c": "not an object"})";
  const auto [infos, error] = fetch({"a", "", "b"});
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(core->fetchedIds.size(), 1u);
  // The empty id is dropped before the core is asked, and the other ids keep their order.
  EXPECT_EQ(core->fetchedIds[0], (std::vector<std::string>{"a", "b"}));
  // Vectors compare element by element, so this fixes the order of the keys as well as the set.
  EXPECT_EQ(core->fetchedKeys[0], (std::vector<std::string>{"ext", "mail", "nickname", "avatarurl", "phone", "gender",
                                                            "sign", "birth"}));
  // Three entries give two records: "c" holds a text instead of an object and is skipped without
  // failing the whole reply.
  ASSERT_EQ(infos.size(), 2u);
  const auto& a = *infos.at("a");
  EXPECT_EQ(a.userId, "a");
  EXPECT_EQ(a.nickname, "Ann");
  EXPECT_EQ(a.nickName(), "Ann");
  EXPECT_EQ(a.avatarUrl, "http://x/a.png");
  EXPECT_EQ(a.gender, 2);
  EXPECT_EQ(a.sign, std::nullopt);   // an empty text leaves the attribute unset
  EXPECT_EQ(a.phone, std::nullopt);  // not a text
  EXPECT_EQ(a.birth, "2000-01-01");
  EXPECT_EQ(a.ext, R"({"k":1})");
  EXPECT_EQ(a.mail, std::nullopt);
  // A gender given as text is read from its leading digits, so "7abc" gives 7.
  EXPECT_EQ(infos.at("b")->gender, 7);
  EXPECT_EQ(infos.at("b")->nickname, std::nullopt);
}

TEST_F(UserInfoManagerTest, FetchDropsUnknownTypesAndPassesTheCoreRefusalOn) {
  // 0 and 4 name attributes, 7 and 99 do not. The known ones keep their order, which leaves
  // nickname and gender.
  const std::vector<long> someUnknown = {7, 0, 99, 4};
  core->reply = "{}";
  fetch({"a"}, &someUnknown);
  EXPECT_EQ(core->fetchedKeys.back(), (std::vector<std::string>{"nickname", "gender"}));

  const std::vector<long> allUnknown = {7, 99};
  const auto [infos, error] = fetch({"a"}, &allUnknown);
  // With no known type left the manager still calls the core, with an empty list. The refusal is
  // then the core's, recognizable by its text: the manager's own 205 says "param is empty".
  EXPECT_TRUE(core->fetchedKeys.back().empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 205);
  EXPECT_EQ(error->errorDescription(), "Invalid parameter");
  EXPECT_TRUE(infos.empty());
}

TEST_F(UserInfoManagerTest, FetchRefusalsOfItsOwn) {
  // Asking for nobody is not an error, while a list that holds nothing but empty ids is. Neither
  // reaches the core.
  auto [infos, error] = fetch({});
  EXPECT_TRUE(infos.empty());
  EXPECT_EQ(error, nullptr);
  std::tie(infos, error) = fetch({"", ""});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 205);
  EXPECT_EQ(error->errorDescription(), "param is empty");
  EXPECT_TRUE(core->fetchedIds.empty());
}

TEST_F(UserInfoManagerTest, FetchFailureOrMalformedReplyGivesNoRecords) {
  core->code = 303;
  auto [infos, error] = fetch({"a"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 303);
  EXPECT_EQ(error->errorDescription(), "Unknown server error");
  // A reply that cannot be used is not reported as an error: the caller gets no records and a null
  // error. The last text is valid JSON, but its only entry is an array, so it is dropped like the
  // others.
  for (const char* reply : {"not json", "[1]", "", "{\"a\": [1]}"}) {
    core->code = 0;
    core->reply = reply;
    std::tie(infos, error) = fetch({"a"});
    EXPECT_TRUE(infos.empty()) << reply;
    EXPECT_EQ(error, nullptr) << reply;
  }
}

TEST_F(UserInfoManagerTest, UpdateSendsTheSetAttributesAndAlwaysTheGender) {
  // An update's reply is the attribute object itself, not wrapped under a user id as in a fetch.
  core->reply = R"({"nickname": "Ann", "gender": 1})";
  auto info = std::make_shared<QuaroChatUserInfo>();
  // Not sent to the core, and not returned either: the result carries the current username, "me".
  info->userId = "ignored";
  info->nickname = "Ann";
  // An empty text counts as unset here, so no mail key is sent.
  info->mail = "";
  info->ext = "e";
  info->gender = 1;
  const auto [result, error] = updateInfo(info);
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(core->updates.size(), 1u);
  // Compares the exact text, so the key order and the indentation of four spaces are checked too.
  EXPECT_EQ(core->updates[0], "{\n    \"nickname\": \"Ann\",\n    \"ext\": \"e\",\n    \"gender\": 1\n}");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->userId, "me");
  EXPECT_EQ(result->nickname, "Ann");
  EXPECT_EQ(result->gender, 1);

  // Gender has no unset state: an untouched record still sends 0.
  updateInfo(std::make_shared<QuaroChatUserInfo>());
  EXPECT_EQ(core->updates.back(), "{\n    \"gender\": 0\n}");
}

TEST_F(UserInfoManagerTest, UpdateOfOneAttribute) {
  struct Case {
    std::string value;
    long type;
    std::string sent;  // empty: refused without a core call
  };
  // Gender text is read as a leading number: " 12x" gives 12 and "x" gives 0. Quotes in a value
  // are escaped. An empty value is sent as it is, unlike in an update with a whole record, where
  // it is left out. Types 7 and -1 name no attribute and are refused although their value is not
  // empty.
  for (const Case& c : {Case{"1", 4, "{\n    \"gender\": 1\n}"}, Case{" 12x", 4, "{\n    \"gender\": 12\n}"},
                        Case{"x", 4, "{\n    \"gender\": 0\n}"},
                        Case{"a \"b\"", 5, "{\n    \"sign\": \"a \\\"b\\\"\"\n}"},
                        Case{"", 100, "{\n    \"ext\": \"\"\n}"}, Case{"v", 7, ""}, Case{"v", -1, ""}}) {
    SCOPED_TRACE(c.value + "/" + std::to_string(c.type));
    // Without this, calls from earlier rounds would hide whether the current one reached the core.
    core->updates.clear();
    core->reply = "{}";
    const auto [result, error] = updateOne(c.value, c.type);
    if (c.sent.empty()) {
      EXPECT_TRUE(core->updates.empty());
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), 205);
      EXPECT_EQ(error->errorDescription(), "param is empty");
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_EQ(core->updates.size(), 1u);
      EXPECT_EQ(core->updates[0], c.sent);
      EXPECT_EQ(error, nullptr);
    }
  }
}

TEST_F(UserInfoManagerTest, UpdateOutcomes) {
  // A null record still completes, with neither a result nor an error, and the core is not asked.
  auto [result, error] = updateInfo(nullptr);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(core->updates.empty());

  core->code = 901;
  std::tie(result, error) = updateOne("n", 0);
  EXPECT_EQ(result, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 901);
  EXPECT_EQ(error->errorDescription(), "User info exceeds the data length");

  core->code = 0;
  // The core accepted the update but its reply is unreadable. Result and error are both null then,
  // so a null error alone does not promise a record.
  core->reply = "not json";
  std::tie(result, error) = updateOne("n", 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(error, nullptr);
}

TEST_F(UserInfoManagerTest, WithoutACoreManagerTheCallsFailCleanly) {
  // Both calls must still complete, or the helpers would wait forever; they report code 1.
  core = nullptr;
  const auto [infos, error] = fetch({"a"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  const auto [result, updateError] = updateOne("n", 0);
  ASSERT_TRUE(updateError);
  EXPECT_EQ(updateError->code(), 1);
}

TEST(UserInfoConversionTest, RecordFromAttributeText) {
  // Empty text, an unclosed object and an array all give null, because only a JSON object can
  // become a record.
  EXPECT_EQ(QuaroChatUserInfoManager::convertStringToUserInfo(""), nullptr);
  EXPECT_EQ(QuaroChatUserInfoManager::convertStringToUserInfo("{"), nullptr);
  EXPECT_EQ(QuaroChatUserInfoManager::convertStringToUserInfo("[]"), nullptr);
  const auto info = QuaroChatUserInfoManager::convertStringToUserInfo(
      R"({"nickname": "", "mail": "m@x", "gender": 1.9, "unknown": "u"})");
  ASSERT_TRUE(info);
  // The attribute text carries no user id, so it stays unset until a caller fills it in.
  EXPECT_EQ(info->userId, std::nullopt);
  EXPECT_EQ(info->nickname, std::nullopt);
  EXPECT_EQ(info->mail, "m@x");
  // Fractions are cut off, not rounded: 1.9 gives 1.
  EXPECT_EQ(info->gender, 1);

  struct GenderCase {
    const char* json;
    long gender;
  };
  // Null, an array and a missing key read as 0, and true as 1. Numbers beyond the range of long,
  // as a number or as text, stop at its maximum; a plain cast of 1e300 would be undefined.
  for (const GenderCase& c : {GenderCase{R"({"gender": null})", 0}, GenderCase{R"({"gender": true})", 1},
                              GenderCase{R"({"gender": -3})", -3}, GenderCase{R"({"gender": [2]})", 0},
                              GenderCase{R"({"gender": 1e300})", std::numeric_limits<long>::max()},
                              GenderCase{R"({"gender": "99999999999999999999999"})", std::numeric_limits<long>::max()},
                              GenderCase{R"({})", 0}}) {
    const auto parsed = QuaroChatUserInfoManager::convertStringToUserInfo(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(parsed->gender, c.gender) << c.json;
  }
}

TEST(UserInfoConversionTest, CopyHasEveryValue) {
  QuaroChatUserInfo info;
  info.userId = "u";
  // The setter and the field share one value, so the copy is checked through the field.
  info.setNickName(std::string("n"));
  info.avatarUrl = "a";
  info.mail = "m";
  info.phone = "p";
  info.gender = 2;
  info.sign = "s";
  info.birth = "b";
  info.ext = "e";
  const auto copy = info.copy();
  EXPECT_EQ(copy->userId, "u");
  EXPECT_EQ(copy->nickname, "n");
  EXPECT_EQ(copy->avatarUrl, "a");
  EXPECT_EQ(copy->mail, "m");
  EXPECT_EQ(copy->phone, "p");
  EXPECT_EQ(copy->gender, 2);
  EXPECT_EQ(copy->sign, "s");
  EXPECT_EQ(copy->birth, "b");
  EXPECT_EQ(copy->ext, "e");
  // A copy that shared its texts with the original would change here too.
  info.nickname = "changed";
  EXPECT_EQ(copy->nickname, "n");
}

}  // namespace
}  // namespace quaro::test
