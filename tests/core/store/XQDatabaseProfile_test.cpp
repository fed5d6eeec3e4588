// The profile row: the REST token, the encryption information and the values saveToken carries
// over; and the configuration manager working on the real store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

class ProfileTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }
};

TEST_F(ProfileTest, TokenIsSavedUnderTheCurrentUser) {
  ASSERT_TRUE(store->saveToken("someone-else", "tok-1", 1700000000123LL));
  std::string token;
  long long savedAt = 0;
  EXPECT_FALSE(store->getToken("someone-else", token, savedAt));
  ASSERT_TRUE(store->getToken(kUser, token, savedAt));
  EXPECT_EQ(token, "tok-1");
  EXPECT_EQ(savedAt, 1700000000123LL);
  EXPECT_FALSE(store->getToken("", token, savedAt));
}

TEST_F(ProfileTest, SavingTheTokenKeepsTheOtherValuesOfTheRow) {
  ASSERT_TRUE(store->saveToken(kUser, "tok-1", 1));
  ASSERT_EQ(exec("UPDATE profile SET rosterversion = 'v7', syncSilentModelLastTime = '123'"), 101);
  ASSERT_TRUE(store->saveEncryptionInfo("public-key", 2));
  ASSERT_TRUE(store->saveToken(kUser, "tok-2", 2));
  EXPECT_EQ(query(db(), "SELECT username, token, token_savedtime, rosterversion, publickey, encrypt_type, "
                        "syncSilentModelLastTime FROM profile"),
            (Rows{{"alice", "tok-2", "2", "v7", "public-key", "2", "123"}}));
  EXPECT_EQ(store->getRosterVersion(), "v7");
  EXPECT_EQ(store->getSyncSilentModelLastTimeStamp(), "123");
}

TEST_F(ProfileTest, EncryptionInfoNeedsARowWithAPublicKey) {
  std::string key = "untouched";
  int type = -1;
  EXPECT_TRUE(store->saveEncryptionInfo("pk", 1));  // no row yet: nothing changes
  EXPECT_FALSE(store->getEncryptionInfo(key, type));
  EXPECT_EQ(type, -1);
  ASSERT_EQ(exec("INSERT INTO profile (username, encrypt_type) VALUES ('alice', 3)"), 101);
  EXPECT_FALSE(store->getEncryptionInfo(key, type));
  EXPECT_EQ(key, "untouched");
  EXPECT_EQ(type, 3);
  // A token save writes the missing key as the empty text.
  ASSERT_TRUE(store->saveToken(kUser, "tok", 1));
  EXPECT_TRUE(store->getEncryptionInfo(key, type));
  EXPECT_EQ(key, "");
  EXPECT_EQ(type, 3);
}

TEST_F(ProfileTest, ClosedStoreKeepsNothing) {
  store->close();
  std::string token;
  long long savedAt = 0;
  EXPECT_FALSE(store->saveToken(kUser, "tok", 1));
  EXPECT_FALSE(store->getToken(kUser, token, savedAt));
  EXPECT_FALSE(store->saveEncryptionInfo("pk", 1));
  EXPECT_EQ(store->getRosterVersion(), "");
}

TEST_F(ProfileTest, VersionAndSilentModeTimeNeedTheRowThatTheTokenMakes) {
  EXPECT_TRUE(store->saveRosterVersion("v1"));
  EXPECT_TRUE(store->saveSyncSilentModelLastTimeStamp("111"));
  EXPECT_EQ(store->getRosterVersion(), "");
  EXPECT_EQ(store->getSyncSilentModelLastTimeStamp(), "");
  ASSERT_TRUE(store->saveToken(kUser, "tok", 1));
  ASSERT_TRUE(store->saveRosterVersion("v2"));
  ASSERT_TRUE(store->saveSyncSilentModelLastTimeStamp("222"));
  ASSERT_TRUE(store->saveToken(kUser, "tok-2", 2));
  EXPECT_EQ(store->getRosterVersion(), "v2");
  EXPECT_EQ(store->getSyncSilentModelLastTimeStamp(), "222");
}

// Tokens saved while the contact-list version changes never write an older version back: each
// version saved is the one read right after, until the next is saved.
TEST_F(ProfileTest, TokenSavesNeverUndoAVersionSavedMeanwhile) {
  ASSERT_TRUE(store->saveToken(kUser, "tok", 0));
  constexpr int kVersions = 100;
  std::atomic<bool> versionsDone{false};
  std::vector<std::thread> savers;
  for (int t = 0; t < 2; ++t) {
    savers.emplace_back([&] {
      long long n = 0;
      while (!versionsDone) store->saveToken(kUser, "tok", ++n);
    });
  }
  int undone = 0;
  for (int v = 1; v <= kVersions; ++v) {
    const std::string version = "v" + std::to_string(v);
    ASSERT_TRUE(store->saveRosterVersion(version));
    std::this_thread::yield();
    if (store->getRosterVersion() != version) ++undone;
  }
  versionsDone = true;
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(store->getRosterVersion(), "v" + std::to_string(kVersions));
}

// The configuration manager keeps the token and the encryption information in the real store.
TEST_F(ProfileTest, ConfigurationManagerKeepsItsValuesInTheStore) {
  configManager->setDatabase(store);
  configManager->saveToken("tok-from-session");
  std::string token;
  long long savedAt = 0;
  ASSERT_TRUE(store->getToken(kUser, token, savedAt));
  EXPECT_EQ(token, "tok-from-session");
  EXPECT_GT(savedAt, 0);
  // A later manager of the same user takes the stored token at its first look-up.
  auto later = std::make_shared<XQConfigManager>(store, pathUtil, nullptr);
  later->updateChatConfigs(options);
  later->loginInfo().loginUser() = kUser;
  std::string reused;
  ASSERT_EQ(later->token(reused, false, nullptr)->mErrorCode, 0);
  EXPECT_EQ(reused, "tok-from-session");
  later->setDatabase(nullptr);
  ASSERT_TRUE(configManager->setEncryptionInfo("pk-1", 4));
  std::string key;
  int type = 0;
  ASSERT_TRUE(configManager->encryptionInfo(key, type));
  EXPECT_EQ(key, "pk-1");
  EXPECT_EQ(type, 4);
  configManager->setDatabase(nullptr);
}

// A service check logs its user in without opening a store, and a login begun beside it may
// have opened its own user's: the token the server gives the check's login is no row of that
// user's. The logged-in user's own token still goes into the user's store.
TEST_F(ProfileTest, SessionsTokenGoesOnlyIntoTheStoreOfItsUser) {
  configManager->setDatabase(store);
  configManager->setLogin("carol", "pw-c", false);
  configManager->saveToken("TOKEN_OF_CAROL");
  std::string token;
  long long savedAt = 0;
  EXPECT_FALSE(store->getToken(kUser, token, savedAt)) << "alice's row has " << token;
  configManager->clearLoginInfo();
  configManager->setLogin(kUser, "pw-a", false);
  configManager->saveToken("TOKEN_OF_ALICE");
  ASSERT_TRUE(store->getToken(kUser, token, savedAt));
  EXPECT_EQ(token, "TOKEN_OF_ALICE");
  configManager->setDatabase(nullptr);
}

// A store that lets the test act when a token save reaches it, before the write: as another
// thread could between the configuration's caching of the token and its call to the store.
class TokenSaveHookStore : public XQDatabase {
 public:
  using XQDatabase::XQDatabase;
  bool saveToken(const std::string& user, const std::string& token, long long savedTimeMs) override {
    if (auto hook = std::exchange(beforeSave, nullptr)) hook();
    return XQDatabase::saveToken(user, token, savedTimeMs);
  }
  std::function<void()> beforeSave;
};

// The steps of a logout of alice and bob's login that follows, in the client's order: the
// session clears the login, the store closes; the next login opens bob's store, then sets
// bob's login.
struct TokenSaveCase {
  const char* name;
  std::function<void(XQConfigManager&)> save;  // alice's token save, on the session's thread
  bool duringSave;  // the logout and bob's store come while the save runs (else just before it)
};
void PrintTo(const TokenSaveCase& c, std::ostream* os) { *os << c.name; }

class TokenSaveAtLoginChangeTest : public StoreTest, public ::testing::WithParamInterface<TokenSaveCase> {
 protected:
  TokenSaveAtLoginChangeTest() {
    store->setConfigManager(nullptr);
    hooked = std::make_shared<TokenSaveHookStore>(pathUtil);
    hooked->setConfigManager(configManager);
    store = hooked;
  }
  void logoutAndOpenBobsStore() {
    configManager->clearLoginInfo();
    store->close();
    ASSERT_TRUE(store->open("bob", kUuid, false));
  }

  std::shared_ptr<TokenSaveHookStore> hooked;
};

// Bob's row never gets alice's token: a save begun under her login writes her store before her
// login can be cleared, and a save that comes once nobody is logged in writes no row.
TEST_P(TokenSaveAtLoginChangeTest, AliceTokenNeverLandsInBobsRow) {
  configManager->setLogin(kUser, "TOKEN_OF_ALICE", true);
  openPlain();
  configManager->setDatabase(store);
  std::thread loginChange;
  if (GetParam().duringSave) {
    hooked->beforeSave = [&] {
      std::promise<void> done;
      auto changed = done.get_future();
      loginChange = std::thread([&, done = std::move(done)]() mutable {
        logoutAndOpenBobsStore();
        done.set_value();
      });
      // Time for the logout and bob's store to come first, were they not to wait for the save.
      changed.wait_for(std::chrono::seconds(1));
    };
  } else {
    logoutAndOpenBobsStore();
  }
  GetParam().save(*configManager);
  if (loginChange.joinable()) loginChange.join();
  configManager->setLogin("bob", "pw-b", false);
  std::string token;
  long long savedAt = 0;
  EXPECT_FALSE(store->getToken("bob", token, savedAt)) << "bob's row has " << token;
  configManager->setDatabase(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, TokenSaveAtLoginChangeTest,
    ::testing::Values(
        TokenSaveCase{"SessionsTokenDuringTheLogout",
                      [](XQConfigManager& manager) { manager.saveToken("TOKEN_OF_ALICE_RENEWED"); }, true},
        TokenSaveCase{"TokenLoginsSaveDuringTheLogout",
                      [](XQConfigManager& manager) { manager.loginSuccessSaveToken(); }, true},
        TokenSaveCase{"SessionsTokenAfterTheLogout",
                      [](XQConfigManager& manager) { manager.saveToken("TOKEN_OF_ALICE_RENEWED"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test
