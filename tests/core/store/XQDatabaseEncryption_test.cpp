// The key database, the encrypted open, the export of a plain database and the fallback strategy
// that a login's check follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/XQConstants.h"
#include "foundation/XQEncryptCalculateUtil.h"
#include "foundation/XQEncryptUtils.h"
#include "src/store/XQDatabase.h"
#include "src/message/XQMessageEncoder.h"
#include "src/store/XQDatabaseConstants.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

constexpr char kOtherUuid[] = "0A0B0C0D-1111-2222-3333-444455556666";

class EncryptionTest : public StoreTest {
 protected:
  std::string plainPath(const std::string& user = kUser) { return XQDatabasePeer::plainDBPath(*store, user); }
  std::string encryptPath(const std::string& user = kUser) { return XQDatabasePeer::encryptDBPath(*store, user); }
  std::string keyDBPath(const std::string& user = kUser) { return XQDatabasePeer::passwordDBPath(*store, user); }
  XQDatabase::FallbackStrategy strategy() { return store->getDBStrategy(kUser).first; }
  int retries() { return store->getDBStrategy(kUser).second; }

  // Stores a message row |id| of conversation "bob" on the open database.
  void addRow(const std::string& id) {
    ASSERT_EQ(exec("INSERT INTO message (msgid, conversation, msgbody, servertime) VALUES (?, 'bob', '{}', 1)", {id}),
              101);
  }
  std::string rowCount() { return scalar(db(), "SELECT count(*) FROM message"); }

  // A plain database of the user with two messages, closed again.
  void makePlainDatabase() {
    openPlain();
    addRow("p1");
    addRow("p2");
    store->close();
  }

  // The rows of |sql| read from |path| through the sqlcipher tool with |key| in force.
  static xqtest::CommandResult sqlcipher(const std::string& path, const std::string& key, const std::string& sql) {
    const std::string script = key.empty() ? sql
                                           : "PRAGMA key = \"" + key + "\"; PRAGMA cipher_page_size = " +
                                                 std::to_string(XQDatabase::kCipherPageSize) + "; " + sql;
    return xqtest::runCommand("sqlcipher " + xqtest::shellQuote(path) + " " + xqtest::shellQuote(script) + " 2>&1");
  }
  // The same with SQLCipher's default cipher page, as earlier releases keyed their files.
  static xqtest::CommandResult sqlcipherDefaultPages(const std::string& path, const std::string& key,
                                                     const std::string& sql) {
    const std::string script = "PRAGMA key = \"" + key + "\"; " + sql;
    return xqtest::runCommand("sqlcipher " + xqtest::shellQuote(path) + " " + xqtest::shellQuote(script) + " 2>&1");
  }
};

TEST_F(EncryptionTest, NewUserGetsAnEncryptedDatabaseUnderAStoredKey) {
  TestLogCapture log;
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_FALSE(XQPathUtil::isFileExist(plainPath()));
  ASSERT_TRUE(XQPathUtil::isFileExist(encryptPath()));
  EXPECT_EQ(store->getDBVersion(), DB_VERSION);
  addRow("e1");

  // The key database holds the install UUID and the key wrapped as Base64, never the key itself.
  Connection keyDatabase;
  ASSERT_TRUE(keyDatabase.open(keyDBPath()));
  EXPECT_EQ(query(keyDatabase, "SELECT uuid FROM uuid"), Rows{{kUuid}});
  const Rows wrapped = query(keyDatabase, "SELECT key FROM 'key'");
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_TRUE(std::regex_match(wrapped[0][0], std::regex("[A-Za-z0-9+/]+=*")));

  const std::string key = store->getEncryptKey(kUser, kUuid);
  EXPECT_TRUE(std::regex_match(key, std::regex("x'[0-9a-f]{64}'")));
  EXPECT_EQ(wrapped[0][0].find(key.substr(2, 64)), std::string::npos);
  EXPECT_EQ(log.text().find(key.substr(2, 64)), std::string::npos) << "the key reached the log";

  // Without the key the file is no database; with it the rows are there.
  const auto plainRead = xqtest::runCommand("sqlite3 " + xqtest::shellQuote(encryptPath()) +
                                            " 'SELECT count(*) FROM sqlite_master;' 2>&1");
  EXPECT_NE(plainRead.exitCode, 0);
  EXPECT_NE(plainRead.output.find("not a database"), std::string::npos) << plainRead.output;
  const auto keyed = sqlcipher(encryptPath(), key, "SELECT conversation FROM message;");
  EXPECT_EQ(keyed.output, "bob\n");
}

TEST_F(EncryptionTest, LaterOpensUseTheSavedUuidWhateverThePlatformSays) {
  const std::string first = store->getEncryptKey(kUser, kUuid);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(store->getEncryptKey(kUser, kOtherUuid), first);
  EXPECT_EQ(store->getEncryptKey(kUser, kUuid), first);
}

struct MissingUuidCase {
  const char* name;
  const char* passedUuid;
  bool keyComesBack;
};

class MissingUuidTest : public EncryptionTest, public ::testing::WithParamInterface<MissingUuidCase> {};

TEST_P(MissingUuidTest, KeyWithoutSavedUuidTakesThePlatformUuid) {
  const std::string key = store->getEncryptKey(kUser, kUuid);
  ASSERT_FALSE(key.empty());
  {
    Connection keyDatabase;
    ASSERT_TRUE(keyDatabase.open(keyDBPath()));
    ASSERT_EQ(keyDatabase.StepSql("DELETE FROM uuid"), 101);
  }
  TestLogCapture log;
  const std::string again = store->getEncryptKey(kUser, GetParam().passedUuid);
  EXPECT_EQ(again == key, GetParam().keyComesBack);
  EXPECT_NE(log.text().find("XQDatabase get saved data failed, use the data from platform"), std::string::npos);
  Connection keyDatabase;
  ASSERT_TRUE(keyDatabase.open(keyDBPath()));
  EXPECT_EQ(query(keyDatabase, "SELECT uuid FROM uuid"), Rows{{GetParam().passedUuid}});
}

INSTANTIATE_TEST_SUITE_P(Uuids, MissingUuidTest,
                         ::testing::Values(MissingUuidCase{"TheWrappingOne", StoreTest::kUuid, true},
                                           MissingUuidCase{"AnotherOne", kOtherUuid, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncryptionTest, KeyIsNotReadForAnEmptyUuid) {
  Connection keyDatabase;
  ASSERT_TRUE(keyDatabase.open(dir.file("k.db")));
  unsigned char wrapping[16] = {};
  // No table exists: a read would fail and log; an empty UUID returns before reading.
  TestLogCapture log;
  EXPECT_EQ(store->getKey(&keyDatabase, "", wrapping), "");
  EXPECT_EQ(log.text().find("prepare"), std::string::npos);
}

TEST_F(EncryptionTest, ExportSkippedTouchesNothing) {
  EXPECT_TRUE(store->exportEncryptedDB(nullptr, kUser, "x'00'", true));
  EXPECT_FALSE(XQPathUtil::isFileExist(encryptPath()));
}

// A stored key text that is a pass phrase (no 'x', no apostrophe) keys the file as a pass phrase,
// both in the encrypted open and in the export.
TEST_F(EncryptionTest, PassPhraseKeyKeysTheDatabaseAsAPassPhrase) {
  const std::string phrase = "correct horse battery staple";
  {
    Connection keyDatabase;
    ASSERT_TRUE(keyDatabase.open(keyDBPath()));
    store->createPasswordTableIfNotExist(keyDatabase);
    unsigned char wrapping[16];
    ASSERT_TRUE(store->initCryptoWithUuid(kUuid, kUser, wrapping));
    ASSERT_TRUE(store->savePasswordKey(&keyDatabase, phrase, wrapping));
    ASSERT_TRUE(store->saveUuid(&keyDatabase, kUuid));
  }
  makePlainDatabase();
  TestLogCapture log;
  ASSERT_TRUE(store->migrateDB(kUser, kUuid));
  std::string lines = log.text();
  EXPECT_NE(lines.find("XQDatabase use encrypt key"), std::string::npos);
  EXPECT_NE(lines.find("attach with normal key: 101"), std::string::npos);
  const auto exported = xqtest::runCommand("sqlcipher " + xqtest::shellQuote(encryptPath()) + " " +
                                           xqtest::shellQuote("PRAGMA key = '" + phrase + "'; PRAGMA cipher_page_size = " +
                                                              std::to_string(XQDatabase::kCipherPageSize) +
                                                              "; SELECT msgid FROM message;"));
  EXPECT_EQ(exported.output, "p1\np2\n");

  store->deleteConnection(false, true);
  ASSERT_TRUE(store->open(kUser, kUuid, true));
  EXPECT_NE(log.text().find("XQDatabase use encrypt key"), std::string::npos);
  EXPECT_EQ(rowCount(), "2");
}

TEST_F(EncryptionTest, PlainUserIsMigratedAndKeepsItsRowsAndVersion) {
  makePlainDatabase();
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(store->getDBVersion(), DB_VERSION);
  EXPECT_EQ(store->getExportDBVersion(kUser), -1);
  EXPECT_EQ(query(db(), "SELECT msgid FROM message ORDER BY msgid"), (Rows{{"p1"}, {"p2"}}));
  // Every row was found in the encrypted copy, so the plain file is gone; the encrypted one
  // cannot be read without its key.
  EXPECT_FALSE(XQPathUtil::isFileExist(plainPath()));
  Connection unkeyed;
  ASSERT_TRUE(unkeyed.open(encryptPath()));
  EXPECT_EQ(store->checkTestTableforConnection(&unkeyed), 26);
}

// The file the export attaches and its key are bound, never pasted into the statement: a work
// folder whose name holds quotes migrates like any other.
TEST_F(EncryptionTest, PlainUserInAFolderNamedWithQuotesIsMigrated) {
  const std::string quoted = work + "/it's \"here\"";
  std::filesystem::create_directories(quoted);
  store->updatePath(std::make_shared<XQPathUtil>(quoted, "", ""));
  makePlainDatabase();
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(encryptPath().rfind(quoted, 0), 0u);
  EXPECT_EQ(query(db(), "SELECT msgid FROM message ORDER BY msgid"), (Rows{{"p1"}, {"p2"}}));
  EXPECT_FALSE(XQPathUtil::isFileExist(plainPath()));
}

// An older plain file keeps its version through the export and is upgraded by the ladder.
TEST_F(EncryptionTest, MigratedOlderDatabaseIsUpgradedNotRecreated) {
  {
    Connection plain;
    ASSERT_TRUE(plain.open(plainPath()));
    // The version 14 schema differs from 15 only by its version number for these tables.
    for (const char* statement : SCHEMA_CREATE_STATEMENTS) plain.StepSql(statement);
    ASSERT_EQ(plain.StepSql("DROP TABLE ConversationNoDisturbInfo"), 101);
    ASSERT_EQ(plain.StepSql("PRAGMA user_version = 14"), 101);
  }
  TestLogCapture log;
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(store->getDBVersion(), DB_VERSION);
  EXPECT_NE(log.text().find("performMigrationIfNecessary current DB version: 14"), std::string::npos);
  EXPECT_TRUE(store->checkIfTableAddedColumn(CONVERSATION_NO_DISTURB_INFO, "remindType"));
}

TEST_F(EncryptionTest, MigrationFailingEveryTimeEndsOnThePlainDatabase) {
  makePlainDatabase();
  // A file where the key folder should be: no key database can be made. (The plain open recorded
  // its history in a key database there: the folder goes first.)
  std::filesystem::remove_all(work + "/tenvikDBPW");
  std::ofstream(work + "/tenvikDBPW") << "not a folder";

  ASSERT_TRUE(loginCheck());  // attempt 1, the plain file opens
  EXPECT_EQ(strategy(), XQDatabase::MIGRATE);
  EXPECT_EQ(retries(), 0);
  store->close();
  ASSERT_TRUE(loginCheck());  // attempt 2
  EXPECT_EQ(strategy(), XQDatabase::MIGRATE);
  EXPECT_EQ(retries(), 1);
  store->close();
  ASSERT_TRUE(loginCheck());  // attempt 3
  EXPECT_EQ(retries(), 2);
  store->close();
  ASSERT_TRUE(loginCheck());  // gives up
  EXPECT_EQ(strategy(), XQDatabase::PLAINTEXT);
  EXPECT_EQ(rowCount(), "2");
  EXPECT_FALSE(XQPathUtil::isFileExist(encryptPath()));
}

// A finished migration removes the plain file; when the new strategy never reached the disk (a
// full disk, then no later save), the next start still reads "migrate", with or without retries
// counted. The encrypted file is then the only copy of the history and stays in use.
class LostStrategySaveTest : public EncryptionTest, public ::testing::WithParamInterface<int> {};

TEST_P(LostStrategySaveTest, MigratedHistoryIsKeptWhenTheConfigurationStillSaysMigrate) {
  makePlainDatabase();
  ASSERT_TRUE(loginCheck());
  ASSERT_FALSE(XQPathUtil::isFileExist(plainPath()));
  addRow("e1");
  store->close();
  // The configuration as it was before the migration's save.
  configManager->setConfig(std::string(kUser) + "_db_strategy_key", static_cast<int>(XQDatabase::MIGRATE), "");
  configManager->setConfig(std::string(kUser) + "_db_strategy_key_times", GetParam(), "");

  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(query(db(), "SELECT msgid FROM message ORDER BY msgid"), (Rows{{"e1"}, {"p1"}, {"p2"}}));
  EXPECT_FALSE(store->lastOpenReport().failed);
  store->close();
  // The same holds for a caller that goes straight to the migration.
  configManager->setConfig(std::string(kUser) + "_db_strategy_key", static_cast<int>(XQDatabase::MIGRATE), "");
  ASSERT_TRUE(store->continueMigration(kUser, kUuid));
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(rowCount(), "3");
}

INSTANTIATE_TEST_SUITE_P(RetriesCounted, LostStrategySaveTest, ::testing::Values(0, 1, 2));

// A migration that ended between saving the new strategy and removing the plain copy (the
// process killed, or its encrypted open failing for now) left the plain file beside the encrypted
// one. A later encrypted open removes it once the encrypted file holds every row of it, and keeps
// one that holds a row the encrypted file lacks.
struct LeftPlainCase {
  const char* name;
  bool extraRow;
};

class LeftPlainFileTest : public EncryptionTest, public ::testing::WithParamInterface<LeftPlainCase> {};

TEST_P(LeftPlainFileTest, APlainFileLeftByAMigrationGoesOnceTheEncryptedOneHoldsItsRows) {
  makePlainDatabase();
  const std::string copy = work + "/plain-copy.db";
  std::filesystem::copy_file(plainPath(), copy);
  ASSERT_TRUE(loginCheck());
  ASSERT_FALSE(XQPathUtil::isFileExist(plainPath()));
  store->close();
  std::filesystem::copy_file(copy, plainPath());
  if (GetParam().extraRow) {
    Connection plain;
    ASSERT_TRUE(plain.open(plainPath()));
    ASSERT_EQ(plain.StepSql("INSERT INTO message (msgid, conversation, msgbody, servertime) VALUES ('p3', 'bob', '{}', 1)"),
              101);
  }

  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(query(db(), "SELECT msgid FROM message ORDER BY msgid"), (Rows{{"p1"}, {"p2"}}));
  EXPECT_EQ(XQPathUtil::isFileExist(plainPath()), GetParam().extraRow);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftPlainFileTest,
                         ::testing::Values(LeftPlainCase{"SameRows", false}, LeftPlainCase{"ARowOnlyInThePlainFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A migration that a full disk refuses is tried again at every login without being counted, so
// the user is never left on the plain file for good; no journal of the refused copy stays. Once
// the disk has room the migration goes through.
TEST_F(EncryptionTest, AMigrationAFullDiskRefusesIsNotCountedAndSucceedsOnceThereIsRoom) {
  xqtest::SmallDisk disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  store->updatePath(std::make_shared<XQPathUtil>(disk.path(), "", ""));
  constexpr int kRows = 600;
  openPlain();
  const std::string body(4096, 'x');
  ASSERT_EQ(exec("BEGIN"), 101);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(exec("INSERT INTO message (msgid, conversation, msgbody, servertime) VALUES (?, 'bob', ?, 1)",
                   {"m" + std::to_string(i), body}),
              101);
  }
  ASSERT_EQ(exec("COMMIT"), 101);
  store->close();
  // Room for the key database, not for an encrypted copy of the history.
  ASSERT_TRUE(disk.fillLeaving(1 << 20));

  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_TRUE(loginCheck());
    EXPECT_EQ(strategy(), XQDatabase::MIGRATE);
    EXPECT_EQ(retries(), 0);
    EXPECT_EQ(rowCount(), std::to_string(kRows));
    EXPECT_FALSE(XQPathUtil::isFileExist(encryptPath() + "-journal"));
    store->close();
  }

  disk.free();
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(rowCount(), std::to_string(kRows));
  EXPECT_FALSE(XQPathUtil::isFileExist(plainPath()));
}

// A failed export is judged by its cause, not by the room left after it, which the part of the
// copy it wrote may take: on a disk with half the plain file's size to spare, a plain file with a
// damaged page fails every attempt and after three the user stays on it; a copy that needs more
// room than there is (rows two of which fill a plain page: a keyed page, which keeps room for the
// cipher, holds one) is tried again at every login without being counted.
struct ExportFailureCase {
  const char* name;
  size_t bodyBytes;
  bool damaged;
  XQDatabase::FallbackStrategy afterFourLogins;
  int retries;
};

class ExportFailureTest : public EncryptionTest, public ::testing::WithParamInterface<ExportFailureCase> {};

TEST_P(ExportFailureTest, IsCountedOnlyWhenItsCauseLasts) {
  xqtest::SmallDisk disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  store->updatePath(std::make_shared<XQPathUtil>(disk.path(), "", ""));
  constexpr int kRows = 600;
  openPlain();
  const std::string body(GetParam().bodyBytes, 'x');
  ASSERT_EQ(exec("BEGIN"), 101);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(exec("INSERT INTO message (msgid, conversation, msgbody, servertime) VALUES (?, 'bob', ?, 1)",
                   {"m" + std::to_string(i), body}),
              101);
  }
  ASSERT_EQ(exec("COMMIT"), 101);
  // A table made last is copied last, after the history.
  ASSERT_EQ(exec("CREATE TABLE zzlast (x TEXT)"), 101);
  ASSERT_EQ(exec("INSERT INTO zzlast VALUES ('a')"), 101);
  const long long root = std::stoll(scalar(db(), "SELECT rootpage FROM sqlite_master WHERE name = 'zzlast'"));
  const long long pageSize = std::stoll(scalar(db(), "PRAGMA page_size"));
  store->close();
  if (GetParam().damaged) {
    std::fstream file(plainPath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root - 1) * pageSize);
    const std::string junk(pageSize, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(file.good());
  }
  const int64_t plainSize = XQPathUtil::fileSize(plainPath());
  ASSERT_TRUE(disk.fillLeaving(plainSize * 3 / 2));

  for (int login = 1; login <= 4; ++login) {
    SCOPED_TRACE("login " + std::to_string(login));
    TestLogCapture log;
    EXPECT_TRUE(loginCheck());
    // The fourth login of a user whose three attempts were counted runs none.
    if (login < 4) {
      EXPECT_NE(log.text().find("sqlcipher_export failed"), std::string::npos) << "no export ran";
    }
    store->close();
  }
  EXPECT_EQ(strategy(), GetParam().afterFourLogins);
  EXPECT_EQ(retries(), GetParam().retries);
}

INSTANTIATE_TEST_SUITE_P(Causes, ExportFailureTest,
                         ::testing::Values(ExportFailureCase{"ADamagedPage", 4096, true, XQDatabase::PLAINTEXT, 2},
                                           ExportFailureCase{"WantOfRoom", 1995, false, XQDatabase::MIGRATE, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncryptionTest, OlderFallbackFlagMeansThePlainDatabase) {
  makePlainDatabase();
  configManager->setConfig(std::string(kUser) + "_db_fallback", true, "");
  EXPECT_EQ(store->getDBStrategy(kUser), std::make_pair(XQDatabase::PLAINTEXT, 0));
  int stored = 0;
  EXPECT_TRUE(configManager->getConfig(std::string(kUser) + "_db_strategy_key", stored, ""));
  EXPECT_EQ(stored, 1);
  ASSERT_TRUE(loginCheck());
  EXPECT_FALSE(XQPathUtil::isFileExist(encryptPath()));
  EXPECT_EQ(rowCount(), "2");
}

TEST_F(EncryptionTest, EncryptedFileWithoutItsKeyDatabaseIsMigratedAfresh) {
  ASSERT_TRUE(loginCheck());
  addRow("lost");
  store->close();
  XQPathUtil::removeFile(keyDBPath(), true);
  configManager->removeConfig(std::string(kUser) + "_db_strategy_key", "");

  EXPECT_FALSE(store->isEncryptDB(kUser, kUuid));
  EXPECT_FALSE(store->isNewUser(kUser, ""));
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(store->getDBVersion(), DB_VERSION);
  EXPECT_EQ(rowCount(), "0");
}

TEST_F(EncryptionTest, SettingTheSameStrategyWritesNothing) {
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  TestLogCapture log;
  store->setDBStrategy(kUser, XQDatabase::ENCRYPT);
  EXPECT_EQ(log.text().find("setDBStrategy new strategy"), std::string::npos);
  store->setDBStrategy(kUser, XQDatabase::PLAINTEXT);
  EXPECT_NE(log.text().find("setDBStrategy new strategy: 1 old strategy: 2"), std::string::npos);
  EXPECT_NE(readConfigFile().find("\"alice_db_strategy_key\""), std::string::npos);
}

TEST_F(EncryptionTest, UnknownStrategyOpensNothing) {
  configManager->setConfig(std::string(kUser) + "_db_strategy_key", 4, "");
  EXPECT_FALSE(loginCheck());
  EXPECT_EQ(XQDatabasePeer::connection(*store), nullptr);
}

TEST_F(EncryptionTest, FailedEncryptedOpenKeepsTheFileAsideAndStaysEncrypted) {
  ASSERT_TRUE(loginCheck());
  store->close();
  {
    // Another key, wrapped the same way, stands in for the right one.
    Connection keyDatabase;
    ASSERT_TRUE(keyDatabase.open(keyDBPath()));
    ASSERT_EQ(keyDatabase.StepSql("DELETE FROM 'key'"), 101);
    unsigned char wrapping[16];
    ASSERT_TRUE(store->initCryptoWithUuid(kUuid, kUser, wrapping));
    ASSERT_TRUE(store->savePasswordKey(&keyDatabase, store->generatePasswordKey(nullptr), wrapping));
  }
  TestLogCapture log;
  EXPECT_FALSE(loginCheck());
  const std::string logged = log.text();
  EXPECT_NE(logged.find("XQDatabase check key failed, break"), std::string::npos);
  EXPECT_NE(logged.find("XQDatabase kept the unreadable database aside as "), std::string::npos);
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_FALSE(XQPathUtil::isFileExist(plainPath()));
  EXPECT_EQ(store->lastOpenReport().setAsidePaths.size(), 1u);
  // A new encrypted database under the stored key is open.
  EXPECT_EQ(XQDatabasePeer::currentUser(*store), kUser);
  EXPECT_EQ(store->checkTestTable(false, true), 0);
}

TEST_F(EncryptionTest, WrongKeyLeavesTheStoreClosedWithoutUser) {
  ASSERT_TRUE(loginCheck());
  store->close();
  {
    Connection keyDatabase;
    ASSERT_TRUE(keyDatabase.open(keyDBPath()));
    ASSERT_EQ(keyDatabase.StepSql("DELETE FROM 'key'"), 101);
    unsigned char wrapping[16];
    ASSERT_TRUE(store->initCryptoWithUuid(kUuid, kUser, wrapping));
    ASSERT_TRUE(store->savePasswordKey(&keyDatabase, store->generatePasswordKey(nullptr), wrapping));
  }
  store->deleteConnection(false, true);
  EXPECT_FALSE(store->open(kUser, kUuid, true));
  EXPECT_EQ(XQDatabasePeer::connection(*store), nullptr);
  EXPECT_EQ(XQDatabasePeer::currentUser(*store), "");
}

// A user whose plain database this store had open before (and whom close() leaves as the current
// user) ends on the encrypted database once the migration succeeds.
TEST_F(EncryptionTest, MigrationOfAUserOpenedBeforeEndsEncrypted) {
  makePlainDatabase();
  ASSERT_EQ(XQDatabasePeer::currentUser(*store), kUser);
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_EQ(store->checkTestTable(false, true), 0);
  EXPECT_EQ(rowCount(), "2");
  EXPECT_EQ(store->getDBVersion(), DB_VERSION);
}

// A new key is handed out only once it is stored: a database encrypted under a key that no
// later login could find would be lost.
TEST_F(EncryptionTest, NewKeyThatCannotBeStoredIsNotHandedOut) {
  {
    Connection keyDatabase;
    ASSERT_TRUE(keyDatabase.open(keyDBPath()));
    ASSERT_EQ(keyDatabase.StepSql("CREATE TABLE 'key' (key TEXT PRIMARY KEY CHECK (length(key) = 0))"), 101);
  }
  TestLogCapture log;
  EXPECT_EQ(store->getEncryptKey(kUser, kUuid), "");
  EXPECT_NE(log.text().find("XQDabase savePasswordKey failed"), std::string::npos);
  // A key that cannot be stored fails the open without giving up encryption.
  EXPECT_FALSE(loginCheck());
  EXPECT_EQ(strategy(), XQDatabase::ENCRYPT);
  EXPECT_TRUE(store->lastOpenReport().transient);
  EXPECT_FALSE(XQPathUtil::isFileExist(plainPath()));
}

TEST_F(EncryptionTest, UnreadablePlainFileIsSetAsideAndReplaced) {
  {
    std::ofstream garbage(plainPath(), std::ios::binary);
    garbage << std::string(4096, 'g');
  }
  ASSERT_TRUE(store->open(kUser, kUuid, false));
  EXPECT_NE(store->checkTestTable(true, true), 0);
  EXPECT_EQ(XQDatabasePeer::connection(*store), nullptr);

  store->setDBStrategy(kUser, XQDatabase::PLAINTEXT);
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(store->getDBVersion(), DB_VERSION);
  int asideFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work + "/tenvikDB")) {
    if (std::regex_match(entry.path().filename().string(), std::regex("alice_[0-9]+\\.db\\.damaged"))) ++asideFiles;
  }
  EXPECT_EQ(asideFiles, 1);
}

TEST_F(EncryptionTest, DatabaseWithoutMessageTableIsNotReadable) {
  {
    Connection plain;
    ASSERT_TRUE(plain.open(plainPath()));
    ASSERT_EQ(plain.StepSql("CREATE TABLE other (x)"), 101);
    ASSERT_EQ(plain.StepSql("PRAGMA user_version = 15"), 101);
  }
  ASSERT_TRUE(store->open(kUser, kUuid, false));
  EXPECT_EQ(store->checkTestTable(false, false), 0);
  EXPECT_EQ(store->checkTestTable(false, true), 1);
}

TEST_F(EncryptionTest, SecondOpenOfTheSameUser) {
  ASSERT_TRUE(store->open(kUser, kUuid, true));
  {
    TestLogCapture log;
    ASSERT_TRUE(store->open(kUser, kUuid, true));
    EXPECT_EQ(log.text().find("XQDatabase::open encrypt end"), std::string::npos);
  }
  store->deleteConnection(false, true);
  openPlain("bruno");
  TestLogCapture log;
  openPlain("bruno");
  const std::string lines = log.text();
  EXPECT_NE(lines.find("performMigrationIfNecessary current DB version: 15"), std::string::npos);
  EXPECT_NE(lines.find("removeExpiredUploadInfos from db successfully."), std::string::npos);
}

TEST_F(EncryptionTest, RenamingAMissingFileRenamesNothing) {
  EXPECT_FALSE(store->renameDBFile(kUser, false));
  EXPECT_FALSE(store->renameDBFile(kUser, true));
}

TEST_F(EncryptionTest, EncryptedFileIsSetAsideUnderItsHashName) {
  ASSERT_TRUE(store->open(kUser, kUuid, true));
  store->close();
  ASSERT_TRUE(store->renameDBFile(kUser, true));
  EXPECT_FALSE(XQPathUtil::isFileExist(encryptPath()));
  const std::string hash = XQEncryptCalculateUtil::getHashName(kUser, "org#app", nullptr, "");
  int asideFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work + "/tenvikDB")) {
    if (std::regex_match(entry.path().filename().string(), std::regex(hash + "_[0-9]+\\.db\\.damaged"))) ++asideFiles;
  }
  EXPECT_EQ(asideFiles, 1);
}

// The list of sends a logout left unsettled belongs to its database: it goes aside with it, and
// a new file made at the name does not meet it.
TEST_F(EncryptionTest, UnsettledSendsGoAsideWithTheirDatabase) {
  ASSERT_TRUE(store->open(kUser, kUuid, false));
  ASSERT_TRUE(store->leaveSendsUnsettled({{"42", false}}));
  store->close();
  ASSERT_TRUE(store->renameDBFile(kUser, false));
  EXPECT_FALSE(std::filesystem::exists(plainPath() + "-unsettled"));
  const auto aside = store->lastOpenReport().setAsidePaths;
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(std::filesystem::exists(aside.back() + "-unsettled"));
}

TEST_F(EncryptionTest, PlainDatabaseUnderTheEncryptedNameIsRecovered) {
  makePlainDatabase();
  ASSERT_TRUE(XQPathUtil::renameFile(plainPath(), encryptPath()));
  EXPECT_TRUE(store->isPlainDBButEncryptPath(kUser, false));
  EXPECT_FALSE(store->isPlainDBButEncryptPath(kUser, true));
  ASSERT_TRUE(store->recoverToPlainDBName(kUser, false));
  EXPECT_TRUE(XQPathUtil::isFileExist(plainPath()));
  EXPECT_FALSE(store->isPlainDBButEncryptPath(kUser, false));

  ASSERT_TRUE(store->open(kUser, kUuid, true));
  store->close();
  EXPECT_FALSE(store->isPlainDBButEncryptPath(kUser, false));
}

TEST_F(EncryptionTest, DeletingTheEncryptedFilesKeepsThePlainOne) {
  makePlainDatabase();
  ASSERT_FALSE(store->getEncryptKey(kUser, kUuid).empty());
  std::ofstream(encryptPath()) << "x";
  store->deleteDB(kUser, false);
  EXPECT_FALSE(XQPathUtil::isFileExist(encryptPath()));
  EXPECT_FALSE(XQPathUtil::isFileExist(keyDBPath()));
  EXPECT_TRUE(XQPathUtil::isFileExist(plainPath()));
  store->deleteDB(kUser, true);
  EXPECT_FALSE(XQPathUtil::isFileExist(plainPath()));
}

// An encrypted database as earlier releases made it: SQLCipher's default 1 KiB cipher pages,
// no table of searchable texts, rows written by the store's insert of the time. Padded or not to a
// length that is a multiple of the new page size, so that the open either knows it for an old
// file or tries the new size first.
class OldEncryptedFileTest : public EncryptionTest, public ::testing::WithParamInterface<bool> {
 protected:
  void buildOldFile(const std::string& key) {
    Connection file;
    ASSERT_TRUE(file.open(encryptPath()));
    ASSERT_EQ(file.Key(key), SQLITE_OK);
    ASSERT_EQ(file.StepSql("BEGIN"), 101);
    for (const char* statement : SCHEMA_CREATE_STATEMENTS) ASSERT_EQ(file.StepSql(statement), 101) << statement;
    for (int i = 0; i < 60; ++i) {
      const auto message = textMessage("m" + std::to_string(100 + i), "bob", 1000 + i,
                                       (i % 20 == 3 ? "lunch at noon " : "old words ") + std::to_string(i));
      ASSERT_EQ(file.StepSql("INSERT INTO message (msgid, msgtime, msgdirection, conversation, msgbody, isread, "
                             "status, msgtype, bodytype, servertime, msgfrom, content) "
                             "VALUES (?, ?, 1, 'bob', ?, 1, 2, 0, 0, ?, 'bob', ?)",
                             {message->msgId(), static_cast<long long>(message->localTime()),
                              XQMessageEncoder::encodeToJson(*message, true),
                              static_cast<long long>(message->timestamp()), XQMessageEncoder::content(*message)}),
                101);
    }
    ASSERT_EQ(file.StepSql("COMMIT"), 101);
    ASSERT_EQ(file.StepSql("PRAGMA user_version = 15"), 101);
    ASSERT_EQ(file.StepSql("CREATE TABLE pad (bytes BLOB)"), 101);
    for (int i = 0; i < 8 && (std::filesystem::file_size(encryptPath()) % XQDatabase::kCipherPageSize != 0) ==
                                 GetParam();
         ++i) {
      ASSERT_EQ(file.StepSql("INSERT INTO pad VALUES (zeroblob(900))"), 101);
    }
    ASSERT_EQ(std::filesystem::file_size(encryptPath()) % XQDatabase::kCipherPageSize != 0, !GetParam());
  }
};

TEST_P(OldEncryptedFileTest, OpensWithItsPagesAndKeepsItsHistorySearchable) {
  const std::string key = store->getEncryptKey(kUser, kUuid);
  ASSERT_FALSE(key.empty());
  buildOldFile(key);
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "first open" : "second open");
    ASSERT_TRUE(store->open(kUser, kUuid, true));
    EXPECT_EQ(store->getDBVersion(), DB_VERSION);
    EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 100, XQConversation::UP, false)).size(),
              open == 0 ? 60u : 61u);
    EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", -1, "LUNCH", 20, "", XQConversation::UP, false)),
              (std::vector<std::string>{"m103", "m123", "m143"}));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messagetext"), open == 0 ? "60" : "61");
    if (open == 0) {
      ASSERT_TRUE(store->insertMessage(textMessage("m900", "bob", 5000, "new words"), false));
    }
    store->close();
  }
  // The file keeps its 1 KiB pages: SQLCipher's defaults read it, new rows included.
  const auto read = sqlcipherDefaultPages(encryptPath(), key, "SELECT count(*) FROM message;");
  EXPECT_EQ(read.output, "61\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, OldEncryptedFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MultipleOfNewPage" : "OddLength"; });

// A new encrypted database has the new cipher page and cannot be read with the old one.
TEST_F(EncryptionTest, NewEncryptedFileHasTheNewCipherPage) {
  ASSERT_TRUE(loginCheck());
  addRow("n1");
  const std::string key = store->getEncryptKey(kUser, kUuid);
  store->close();
  EXPECT_EQ(sqlcipher(encryptPath(), key, "SELECT msgid FROM message;").output, "n1\n");
  EXPECT_NE(sqlcipherDefaultPages(encryptPath(), key, "SELECT msgid FROM message;").output, "n1\n");
  ASSERT_TRUE(loginCheck());
  EXPECT_EQ(rowCount(), "1");
}

}  // namespace
}  // namespace tenvik::test
