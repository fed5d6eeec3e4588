// The schema of version 15, the schema version and export version, and the upgrade ladder from
// files of every older version (built from schema_history.sql).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "foundation/XQTimeUtil.h"
#include "src/message/XQMessageEncoder.h"
#include "src/store/XQDatabaseConstants.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// The statements that make a file of |version|, read from schema_history.sql.
std::vector<std::string> historyStatements(int version) {
  std::ifstream in(std::string(XQ_CORE_TEST_DIR) + "/store/schema_history.sql");
  EXPECT_TRUE(in.good());
  std::vector<std::string> statements;
  int section = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-- version ", 0) == 0) {
      section = std::stoi(line.substr(11));
    } else if (!line.empty() && line.rfind("--", 0) != 0 && section <= version) {
      statements.push_back(line);
    }
  }
  return statements;
}

// Table name to its column names, and the index names, of the database on |connection|.
std::map<std::string, std::set<std::string>> tableColumns(Connection& connection) {
  std::map<std::string, std::set<std::string>> tables;
  for (const auto& row : query(connection, "SELECT name FROM sqlite_master WHERE type='table'")) {
    for (const auto& column : query(connection, "PRAGMA table_info('" + row[0] + "')")) {
      tables[row[0]].insert(column[1]);
    }
  }
  return tables;
}

std::set<std::string> indexNames(Connection& connection) {
  std::set<std::string> names;
  for (const auto& row :
       query(connection, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex%'")) {
    names.insert(row[0]);
  }
  return names;
}

std::string bodyOf(const std::string& text) {
  return XQMessageEncoder::encodeToJson(*textMessage("x", "bob", 0, text), true);
}

class SchemaTest : public StoreTest {
 protected:
  // The tables and indexes a new file gets.
  void freshSchema(std::map<std::string, std::set<std::string>>& tables, std::set<std::string>& indexes) {
    Connection fresh;
    ASSERT_TRUE(fresh.open(dir.file("fresh.db")));
    for (const char* statement : SCHEMA_CREATE_STATEMENTS) ASSERT_EQ(fresh.StepSql(statement), 101) << statement;
    for (const char* statement : MESSAGE_TEXT_CREATE_STATEMENTS) ASSERT_EQ(fresh.StepSql(statement), 101) << statement;
    tables = tableColumns(fresh);
    indexes = indexNames(fresh);
  }

  // The plain file of the user at |version| with rows in every table that version has.
  void buildOldFile(int version) {
    Connection file;
    ASSERT_TRUE(file.open(pathUtil->dbPathForUser(kUser)));
    ASSERT_EQ(file.StepSql("BEGIN"), 101);
    for (const std::string& statement : historyStatements(version)) {
      ASSERT_EQ(file.StepSql(statement), 101) << statement;
    }
    ASSERT_EQ(file.StepSql("INSERT INTO 'profile' (username, token, token_savedtime, rosterversion) "
                           "VALUES ('alice', 'tok', 5, 'rv')"),
              101);
    struct Row {
      const char* id;
      const char* conversation;
      long long time;
      int read;
    };
    const Row rows[] = {{"m1", "bob", 100, 0}, {"m2", "bob", 300, 1}, {"m3", "bob", 200, 0}, {"m4", "carol", 50, 0}};
    for (const Row& row : rows) {
      ASSERT_EQ(file.StepSql("INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, "
                             "isdelivered, islistened, status, msgbody, msgtype, bodytype) "
                             "VALUES (?, ?, 1, ?, ?, 0, 0, 0, 2, ?, 0, 0)",
                             {row.id, row.time, row.conversation, row.read, bodyOf(std::string("text of ") + row.id)}),
                101);
      if (version >= 2) {
        ASSERT_EQ(file.StepSql("UPDATE message SET servertime = msgtime + 7 WHERE msgid = ?", {row.id}), 101);
      }
    }
    for (const char* conversation : {"bob", "carol", "dave"}) {
      ASSERT_EQ(file.StepSql("INSERT INTO conversation (id, type, ext, unreadcount) VALUES (?, 0, 'e', 99)",
                             {conversation}),
                101);
    }
    ASSERT_EQ(file.StepSql("INSERT INTO contact (username) VALUES ('carol')"), 101);
    ASSERT_EQ(file.StepSql("INSERT INTO blacklist (username) VALUES ('eve')"), 101);
    ASSERT_EQ(file.StepSql("INSERT INTO 'group' (groupid, groupsubject, members) VALUES ('g1', 'Group one', 'a,b')"),
              101);
    ASSERT_EQ(file.StepSql("INSERT INTO 'chatroom' (chatroomid, chatroomowner) VALUES ('r1', 'olga')"), 101);
    ASSERT_EQ(file.StepSql("INSERT INTO 'translations' VALUES ('m1', 'hola', 1, 1, 'bob', 10)"), 101);
    if (version >= 5) {
      ASSERT_EQ(file.StepSql("UPDATE 'profile' SET publickey = 'pk', encrypt_type = 2"), 101);
    }
    if (version >= 6) {
      ASSERT_EQ(file.StepSql("INSERT INTO group_acks VALUES ('m1', 3)"), 101);
    }
    if (version >= 8) {
      ASSERT_EQ(file.StepSql("INSERT INTO threadmessage (msgid, msgtime, conversation, isread, msgbody, servertime, "
                             "mucid, parentid) VALUES ('t1', 400, 'th1', 0, ?, 400, 'g1', 'm1')",
                             {bodyOf("in a thread")}),
                101);
    }
    if (version >= 12) {
      ASSERT_EQ(file.StepSql("INSERT INTO uploadinparts VALUES ('/f', 'u', 1, 2, ?)",
                             {static_cast<long long>(XQTimeUtil::intTimestamp())}),
                101);
    }
    if (version >= 14) {
      ASSERT_EQ(file.StepSql("INSERT INTO pinmessages VALUES ('m1', 'bob', 5, 'alice')"), 101);
    }
    ASSERT_EQ(file.StepSql("COMMIT"), 101);
    ASSERT_EQ(file.StepSql("PRAGMA user_version = " + std::to_string(version)), 101);
  }
};

TEST_F(SchemaTest, NewFileHasEveryTableAndIndexAtVersionFifteen) {
  openPlain();
  EXPECT_EQ(store->getDBVersion(), 15);
  const auto tables = tableColumns(db());
  std::set<std::string> names;
  for (const auto& [name, columns] : tables) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"profile", "message", "threadmessage", "group_acks", "conversation",
                                          "ConversationNoDisturbInfo", "contact", "blacklist", "group", "chatroom",
                                          "translations", "pinmessages", "uploadinparts", "messagetext"}));
  EXPECT_EQ(indexNames(db()),
            (std::set<std::string>{"message_index", "message_time_index", "uploadinparts_index", "pinmessages_index"}));
}

TEST_F(SchemaTest, CreationOverACurrentFileChangesNothing) {
  openPlain();
  ASSERT_EQ(exec("INSERT INTO message (msgid, conversation, msgbody) VALUES ('m1', 'bob', '{}')"), 101);
  store->createTableIfNotExist(db());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "1");
  EXPECT_EQ(store->getDBVersion(), 15);
}

TEST_F(SchemaTest, CreationOverOlderTablesAddsTablesButNoColumn) {
  Connection file;
  ASSERT_TRUE(file.open(pathUtil->dbPathForUser(kUser)));
  for (const std::string& statement : historyStatements(1)) ASSERT_EQ(file.StepSql(statement), 101);
  store->createTableIfNotExist(file);
  const auto tables = tableColumns(file);
  EXPECT_TRUE(tables.count("pinmessages"));
  EXPECT_TRUE(tables.count("threadmessage"));
  EXPECT_EQ(tables.at("message").count("msgfrom"), 0u);
  EXPECT_EQ(tables.at("message").count("servertime"), 0u);
}

TEST_F(SchemaTest, VersionIsWrittenAndReadBack) {
  openPlain();
  ASSERT_TRUE(store->setDBVersion(9));
  EXPECT_EQ(store->getDBVersion(), 9);
  ASSERT_TRUE(store->setDBVersion(15));
  EXPECT_EQ(store->getDBVersion(), 15);
}

TEST_F(SchemaTest, ClosedStoreReadsVersionZeroAndLogsWhy) {
  TestLogCapture log;
  EXPECT_EQ(store->getDBVersion(), 0);
  EXPECT_NE(log.text().find("XQDatabase::getDBVersion: mConnection is null"), std::string::npos);
}

TEST_F(SchemaTest, ExportVersionIsMinusOneUntilSaved) {
  EXPECT_EQ(store->getExportDBVersion(kUser), -1);
  store->saveExportDBVersion(kUser, 9);
  EXPECT_EQ(store->getExportDBVersion(kUser), 9);
  EXPECT_NE(readConfigFile().find("\"alice_export_db_version\""), std::string::npos);
  store->saveExportDBVersion(kUser, -1);
  EXPECT_EQ(store->getExportDBVersion(kUser), -1);
}

TEST_F(SchemaTest, CurrentFileRunsNoStep) {
  openPlain();
  TestLogCapture log;
  store->performMigrationIfNecessary();
  const std::string lines = log.text();
  EXPECT_NE(lines.find("performMigrationIfNecessary current DB version: 15"), std::string::npos);
  EXPECT_EQ(lines.find("performMigrationFromVersion"), std::string::npos);
}

class LadderTest : public SchemaTest, public ::testing::WithParamInterface<int> {};

TEST_P(LadderTest, UpgradeKeepsEveryRowAndReachesTheCurrentSchema) {
  const int version = GetParam();
  buildOldFile(version);
  TestLogCapture log;
  openPlain();
  EXPECT_EQ(store->getDBVersion(), 15);
  std::map<std::string, std::set<std::string>> freshTables;
  std::set<std::string> freshIndexes;
  freshSchema(freshTables, freshIndexes);
  EXPECT_EQ(tableColumns(db()), freshTables);
  EXPECT_EQ(indexNames(db()), freshIndexes);
  // One step per version, each followed by its version.
  const std::string lines = log.text();
  for (int step = version; step < 15; ++step) {
    EXPECT_NE(lines.find("performMigrationFromVersion" + std::to_string(step) + " run : 1"), std::string::npos)
        << "step " << step;
  }

  // Every row is still there with its values.
  const std::string serverTime = version >= 2 ? "msgtime + 7" : "msgtime";
  EXPECT_EQ(query(db(), "SELECT msgid, msgtime, conversation, isread, status, servertime = " + serverTime +
                            " FROM message ORDER BY msgid"),
            (Rows{{"m1", "100", "bob", "0", "2", "1"},
                  {"m2", "300", "bob", "1", "2", "1"},
                  {"m3", "200", "bob", "0", "2", "1"},
                  {"m4", "50", "carol", "0", "2", "1"}}));
  EXPECT_EQ(query(db(), "SELECT username, token, token_savedtime, rosterversion FROM profile"),
            (Rows{{"alice", "tok", "5", "rv"}}));
  EXPECT_EQ(query(db(), "SELECT username FROM contact"), Rows{{"carol"}});
  EXPECT_EQ(query(db(), "SELECT username FROM blacklist"), Rows{{"eve"}});
  EXPECT_EQ(query(db(), "SELECT groupid, groupsubject, members FROM 'group'"), (Rows{{"g1", "Group one", "a,b"}}));
  EXPECT_EQ(query(db(), "SELECT chatroomid, chatroomowner FROM 'chatroom'"), (Rows{{"r1", "olga"}}));
  EXPECT_EQ(query(db(), "SELECT * FROM translations"), (Rows{{"m1", "hola", "1", "1", "bob", "10"}}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM group_acks"), version >= 6 ? "1" : "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threadmessage"), version >= 8 ? "1" : "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM uploadinparts"), version >= 12 ? "1" : "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM pinmessages"), version >= 14 ? "1" : "0");

  if (version <= 4) {
    EXPECT_EQ(query(db(), "SELECT publickey, encrypt_type FROM profile"), (Rows{{"", "<null>"}}));
  } else {
    EXPECT_EQ(query(db(), "SELECT publickey, encrypt_type FROM profile"), (Rows{{"pk", "2"}}));
  }
  if (version <= 9) {
    // Unread counts and latest messages are computed from the message rows.
    EXPECT_EQ(query(db(), "SELECT id, unreadcount, latestmsgid, latestreceivedmsgid FROM conversation ORDER BY id"),
              (Rows{{"bob", "2", "m2", ""}, {"carol", "1", "m4", ""}, {"dave", "0", "", ""}}));
  } else {
    EXPECT_EQ(query(db(), "SELECT id, unreadcount FROM conversation ORDER BY id"),
              (Rows{{"bob", "99"}, {"carol", "99"}, {"dave", "99"}}));
  }

  // The upgraded tables, whose columns stand in another order, serve the message operations.
  const auto loaded = store->loadMessage("m3", false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(XQMessageEncoder::content(*loaded), "text of m3");
  ASSERT_TRUE(store->insertMessage(textMessage("m5", "bob", 1000), true));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 10, XQConversation::UP, false)),
            (std::vector<std::string>{"m1", "m3", "m2", "m5"}));
  // The old rows, whose content column the old releases left empty, are found by their text.
  EXPECT_EQ(ids(store->loadMoreConversationMessages("", -1, "TEXT OF M", 10, "", XQConversation::UP, false)),
            (std::vector<std::string>{"m4", "m1", "m3", "m2"}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messagetext"), "5");
}

INSTANTIATE_TEST_SUITE_P(FromEveryOlderVersion, LadderTest, ::testing::Range(1, 15),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// Emptying the store makes table message anew in the current column order; the message
// operations used before it (on the upgraded order) still read the rows stored after it.
TEST_F(SchemaTest, UpgradedFileServesMessagesAfterItWasEmptied) {
  buildOldFile(1);
  openPlain();
  ASSERT_TRUE(store->loadMessage("m3", false));
  ASSERT_TRUE(store->insertMessage(textMessage("m5", "bob", 1000, "before"), false));
  ASSERT_TRUE(store->loadMessage("m5", false));
  store->resetDB();
  ASSERT_TRUE(store->insertMessage(textMessage("m6", "bob", 2000, "after"), false));
  const auto loaded = store->loadMessage("m6", false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->conversationId(), "bob");
  EXPECT_EQ(XQMessageEncoder::content(*loaded), "after");
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 10, XQConversation::UP, false)),
            std::vector<std::string>{"m6"});
}

TEST_F(SchemaTest, StepWhoseColumnIsAlreadyThereCountsAsDone) {
  buildOldFile(5);
  {
    Connection file;
    ASSERT_TRUE(file.open(pathUtil->dbPathForUser(kUser)));
    ASSERT_EQ(file.StepSql("ALTER TABLE message ADD isneedgroupack INT1"), 101);
  }
  openPlain();
  EXPECT_EQ(store->getDBVersion(), 15);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "4");
}

// An upgrade interrupted inside a step without a check (its columns added, its version not yet
// written) finishes on the next open instead of stopping at that version for good.
TEST_F(SchemaTest, StepInterruptedBeforeItsVersionWasWrittenIsFinishedLater) {
  buildOldFile(3);
  {
    Connection file;
    ASSERT_TRUE(file.open(pathUtil->dbPathForUser(kUser)));
    ASSERT_EQ(file.StepSql("ALTER TABLE 'group' ADD groupadmins TEXT"), 101);
    ASSERT_EQ(file.StepSql("ALTER TABLE 'group' ADD groupmembertype INT1"), 101);
  }
  openPlain();
  EXPECT_EQ(store->getDBVersion(), 15);
  EXPECT_TRUE(store->checkIfTableAddedColumn(CHATROOM_TABLE_NAME, COLUMN_CHATROOM_MEMBERTYPE));
}

TEST_F(SchemaTest, StepOneRunTwiceStillFillsServerTimes) {
  buildOldFile(1);
  {
    Connection file;
    ASSERT_TRUE(file.open(pathUtil->dbPathForUser(kUser)));
    ASSERT_EQ(file.StepSql("ALTER TABLE message ADD servertime INT8"), 101);
  }
  openPlain();
  EXPECT_EQ(store->getDBVersion(), 15);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message WHERE servertime = msgtime"), "4");
}

TEST_F(SchemaTest, FailedStepWithoutItsChangeStopsTheLadder) {
  buildOldFile(7);
  {
    // An index of the name makes the creation of the table fail.
    Connection file;
    ASSERT_TRUE(file.open(pathUtil->dbPathForUser(kUser)));
    ASSERT_EQ(file.StepSql("CREATE INDEX threadmessage ON message (msgid)"), 101);
  }
  openPlain();
  EXPECT_EQ(store->getDBVersion(), 7);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "4");
}

TEST_F(SchemaTest, VersionBelowOneStartsAtStepOne) {
  buildOldFile(1);
  openPlain();
  ASSERT_TRUE(store->setDBVersion(-3));
  TestLogCapture log;
  store->performMigrationIfNecessary();
  EXPECT_NE(log.text().find("performMigrationFromVersion1 run : 1"), std::string::npos);
  EXPECT_EQ(store->getDBVersion(), 15);
}

TEST_F(SchemaTest, ColumnTestComparesNamesExactly) {
  openPlain();
  EXPECT_TRUE(store->checkIfTableAddedColumn("message", "msgfrom"));
  EXPECT_FALSE(store->checkIfTableAddedColumn("message", "MSGFROM"));
  EXPECT_FALSE(store->checkIfTableAddedColumn("message", "msgfro"));
  EXPECT_TRUE(store->checkMigrationFromVersion7());
  store->close();
  EXPECT_FALSE(store->checkIfTableAddedColumn("message", "msgfrom"));
  EXPECT_FALSE(store->checkMigrationFromVersion7());
  EXPECT_FALSE(store->performMigrationFromVersion1());
}

}  // namespace
}  // namespace tenvik::test
