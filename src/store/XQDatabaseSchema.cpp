// The schema of the main database: its creation, its version, the export version that carries a
// plain database's version across its copy into an encrypted file, and the upgrade ladder that
// takes files of versions 1 to 14 to the current version one step at a time.
#include <array>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQConstants.h"
#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQMessageEncoder.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

constexpr char kExportVersionSuffix[] = "_export_db_version";

// The done-or-OK test of a whole statement run with StepSql.
bool okOrDone(int code) { return code == SQLITE_OK || code == SQLITE_DONE; }

void logStep(const char* name, bool passed) { XQLog::info() << name << " run : " << (passed ? 1 : 0); }

// An upgrade step's own transaction. A step run from within a write in progress (an insert that
// repairs an older table) joins that write instead: its end would otherwise commit the write half
// done, and its changes share the write's outcome. Whether the step began a transaction.
bool beginStep(Connection& connection) {
  if (connection.inTransaction()) return false;
  connection.StepSql("BEGIN TRANSACTION;");
  return true;
}

void endStep(Connection& connection, bool began) {
  if (began) connection.StepSql("END TRANSACTION;");
}

}  // namespace

// ---- Creation and version ------------------------------------------------------------------------

void XQDatabase::createTableIfNotExist(Connection& connection) {
  connection.StepSql("BEGIN TRANSACTION;");
  for (const char* statement : SCHEMA_CREATE_STATEMENTS) {
    connection.StepSql(statement);
  }
  connection.StepSql("END TRANSACTION;");
  setDBVersion(DB_VERSION);
}

int XQDatabase::getDBVersion() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  int version = 0;
  if (!mConnection) {
    XQLog::error() << "XQDatabase::getDBVersion: mConnection is null";
  } else if (const std::shared_ptr<Statement> statement = mConnection->MakeStmt("PRAGMA user_version;"); !statement) {
    XQLog::error() << "XQDatabase::getDBVersion stmt is null";
  } else if (const int rc = statement->Step(); rc != SQLITE_ROW) {
    XQLog::error() << "XQDatabase::getDBVersion result: " << rc;
  } else {
    version = statement->GetColumn("user_version");
  }
  XQLog::debug() << "XQDatabase::getDBVersion: " << version;
  return version;
}

bool XQDatabase::setDBVersion(int version) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  return sql::runDone(*mConnection, "PRAGMA user_version = " + std::to_string(version) + ";");
}

int XQDatabase::getExportDBVersion(const std::string& user) {
  int version = -1;
  if (const std::shared_ptr<XQConfigManager> configManager = getConfigManager()) {
    configManager->getConfig(user + kExportVersionSuffix, version, "");
  }
  return version;
}

void XQDatabase::saveExportDBVersion(const std::string& user, int version) {
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  if (!configManager) return;
  configManager->setConfig(user + kExportVersionSuffix, version, "");
  configManager->saveConfigs(CONFIG_FILE);
}

// ---- Upgrade ladder ------------------------------------------------------------------------------

void XQDatabase::performMigrationIfNecessary() {
  using Step = bool (XQDatabase::*)();
  static constexpr std::array<Step, DB_VERSION> kSteps = {
      nullptr,
      &XQDatabase::performMigrationFromVersion1,
      &XQDatabase::performMigrationFromVersion2,
      &XQDatabase::performMigrationFromVersion3,
      &XQDatabase::performMigrationFromVersion4,
      &XQDatabase::performMigrationFromVersion5,
      &XQDatabase::performMigrationFromVersion6,
      &XQDatabase::performMigrationFromVersion7,
      &XQDatabase::performMigrationFromVersion8,
      &XQDatabase::performMigrationFromVersion9,
      &XQDatabase::performMigrationFromVersion10,
      &XQDatabase::performMigrationFromVersion11,
      &XQDatabase::performMigrationFromVersion12,
      &XQDatabase::performMigrationFromVersion13,
      &XQDatabase::performMigrationFromVersion14,
  };
  static constexpr std::array<Step, DB_VERSION> kChecks = {
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      &XQDatabase::checkMigrationFromVersion5,
      &XQDatabase::checkMigrationFromVersion6,
      &XQDatabase::checkMigrationFromVersion7,
      nullptr,
      &XQDatabase::checkMigrationFromVersion9,
      &XQDatabase::checkMigrationFromVersion10,
      &XQDatabase::checkMigrationFromVersion11,
      &XQDatabase::checkMigrationFromVersion12,
      &XQDatabase::checkMigrationFromVersion13,
      &XQDatabase::checkMigrationFromVersion14,
  };

  const int version = getDBVersion();
  XQLog::info() << "performMigrationIfNecessary current DB version: " << version;
  if (version >= DB_VERSION) return;
  for (int step = version < 2 ? 1 : version; step < DB_VERSION; ++step) {
    bool passed = (this->*kSteps[step])();
    if (!passed && kChecks[step] != nullptr) passed = (this->*kChecks[step])();
    if (!passed) return;
    // A failed write leaves the lower version; the next open runs this step again.
    setDBVersion(step + 1);
  }
}

bool XQDatabase::checkIfTableAddedColumn(const std::string& table, const std::string& column) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("PRAGMA table_info('%s');", table.c_str()));
  if (!statement) return false;
  while (statement->Step() == SQLITE_ROW) {
    const std::string name = statement->GetColumn("name");
    if (name == column) return true;
  }
  return false;
}

bool XQDatabase::addColumnIfMissing(const char* table, const char* column, const std::string& statement) {
  // A step that ran before up to a point (its version not yet written) meets its own columns:
  // adding one again would fail the step for good, so a column already there counts as added.
  if (checkIfTableAddedColumn(table, column)) return true;
  return sql::runDone(*mConnection, statement);
}

bool XQDatabase::performMigrationFromVersion1() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  bool passed = addColumnIfMissing(MSG_TABLE_NAME, COLUMN_MSG_SERVERTIME,
                                   sql::format("ALTER TABLE %s ADD %s INT8", MSG_TABLE_NAME, COLUMN_MSG_SERVERTIME));
  passed &= sql::runDone(*mConnection, sql::format("UPDATE %s SET %s = %s", MSG_TABLE_NAME, COLUMN_MSG_SERVERTIME,
                                                   COLUMN_MSG_TIME));
  logStep("performMigrationFromVersion1", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion2() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  bool passed = true;
  mConnection->ExecuteSql([&passed](Connection& connection) {
    connection.StepSql("BEGIN TRANSACTION;");
    passed &= okOrDone(connection.StepSql("DROP INDEX IF EXISTS message_index;"));
    passed &= okOrDone(
        connection.StepSql("CREATE INDEX IF NOT EXISTS message_index ON message (conversation, servertime, msgtime);"));
    connection.StepSql("END TRANSACTION;");
  });
  logStep("performMigrationFromVersion2", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion3() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  struct Column {
    const char* table;
    const char* column;
    const char* type;
  };
  static constexpr Column kColumns[] = {
      {GROUP_TABLE_NAME, COLUMN_GROUP_ADMINLIST, "TEXT"},
      {GROUP_TABLE_NAME, COLUMN_GROUP_MEMBERTYPE, "INT1"},
      {GROUP_TABLE_NAME, COLUMN_GROUP_INVITENEEDCONFIRM, "INT1"},
      {GROUP_TABLE_NAME, COLUMN_GROUP_CUSTOM, "TEXT"},
      {CHATROOM_TABLE_NAME, COLUMN_CHATROOM_ADMINLIST, "TEXT"},
      {CHATROOM_TABLE_NAME, COLUMN_CHATROOM_MEMBERTYPE, "INT1"},
  };
  bool passed = true;
  const bool began = beginStep(*mConnection);
  for (const Column& added : kColumns) {
    passed &= addColumnIfMissing(added.table, added.column,
                                 sql::format("ALTER TABLE '%s' ADD %s %s", added.table, added.column, added.type));
  }
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion3", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion4() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = addColumnIfMissing(
      PROFILE_TABLE_NAME, COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY,
      sql::format("ALTER TABLE '%s' ADD %s TEXT", PROFILE_TABLE_NAME, COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY));
  passed &= addColumnIfMissing(
      PROFILE_TABLE_NAME, COLUMN_PROFILE_ENCRYPT_TYPE,
      sql::format("ALTER TABLE '%s' ADD %s INT1", PROFILE_TABLE_NAME, COLUMN_PROFILE_ENCRYPT_TYPE));
  passed &= sql::runDone(*mConnection,
                         sql::format("UPDATE '%s' SET %s=? WHERE %s=?", PROFILE_TABLE_NAME,
                                     COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY, COLUMN_PROFILE_USERNAME),
                         {std::string(), mCurrentUser});
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion4", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion5() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = addColumnIfMissing(
      MSG_TABLE_NAME, COLUMN_MSG_ISNEEDGROUPACK,
      sql::format("ALTER TABLE '%s' ADD %s INT1", MSG_TABLE_NAME, COLUMN_MSG_ISNEEDGROUPACK));
  passed &= okOrDone(
      mConnection->StepSql("CREATE TABLE IF NOT EXISTS group_acks (msgid TEXT NOT NULL UNIQUE, groupackcount INT2);"));
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion5", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion6() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = true;
  for (const char* column : {COLUMN_MSG_REACTION, COLUMN_MSG_THREAD}) {
    passed &= addColumnIfMissing(MSG_TABLE_NAME, column,
                                 sql::format("ALTER TABLE '%s' ADD COLUMN %s Text;", MSG_TABLE_NAME, column));
  }
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion6", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion7() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  const bool passed = okOrDone(mConnection->StepSql(
      "CREATE TABLE IF NOT EXISTS threadmessage (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, "
      "conversation TEXT NOT NULL, isread INT1, isacked INT1, isneedgroupack INT1, isdelivered INT1, "
      "islistened INT1, status INT1, msgbody TEXT NOT NULL, msgtype INT1, bodytype INT1, servertime INT8, "
      "mucid TEXT, parentid TEXT, reaction TEXT);"));
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion7", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion8() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = okOrDone(mConnection->StepSql("DROP INDEX IF EXISTS message_time_index;"));
  passed &= okOrDone(
      mConnection->StepSql("CREATE INDEX IF NOT EXISTS message_time_index ON message ( servertime, bodytype);"));
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion8", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion9() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = addColumnIfMissing(
      CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_ISTOP,
      sql::format("ALTER TABLE %s ADD %s INT1 DEFAULT 0", CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_ISTOP));
  passed &= addColumnIfMissing(CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_TOP_UPDATE_TIME,
                               sql::format("ALTER TABLE %s ADD %s INT8 DEFAULT 0", CONVERSATION_TABLE_NAME,
                                           COLUMN_CONVERSATION_TOP_UPDATE_TIME));
  const std::pair<const char*, const char*> kTextColumns[] = {
      {CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_LATESTMSGID},
      {CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_LATESTRECEIVEDMSGID},
      {MSG_TABLE_NAME, COLUMN_MSG_FROM},
      {THREAD_MSG_TABLE_NAME, COLUMN_MSG_FROM},
  };
  for (const auto& [table, column] : kTextColumns) {
    passed &= addColumnIfMissing(table, column,
                                 sql::format("ALTER TABLE '%s' ADD COLUMN %s Text DEFAULT '';", table, column));
  }
  passed &= sql::runDone(*mConnection,
                         "update conversation set unreadcount=(select count(*) from message where "
                         "message.conversation=conversation.id and isread=0)");
  // The latest message of each conversation is the one with the greatest server time.
  if (const std::shared_ptr<Statement> latest = mConnection->MakeStmt(
          "select msgid,conversation,MAX(servertime) from message inner join conversation where "
          "message.conversation=conversation.id group by conversation")) {
    while (latest->Step() == SQLITE_ROW) {
      const std::string msgId = latest->GetColumn(COLUMN_MSG_ID);
      const std::string conversationId = latest->GetColumn(COLUMN_MSG_CONVERSATION);
      mConnection->StepSql("update conversation set latestmsgid=? where id=?", {msgId, conversationId});
    }
  }
  passed &= sql::runDone(*mConnection, "DROP INDEX IF EXISTS message_index;");
  passed &= sql::runDone(*mConnection,
                         "CREATE INDEX IF NOT EXISTS message_index ON message (conversation, servertime, msgtime, "
                         "bodytype,msgfrom);");
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion9", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion10() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  const bool passed = addColumnIfMissing(
      CONTACT_TABLE_NAME, COLUMN_CONTACT_REMARK,
      sql::format("ALTER TABLE '%s' ADD COLUMN %s TEXT DEFAULT '';", CONTACT_TABLE_NAME, COLUMN_CONTACT_REMARK));
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion10", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion11() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = addColumnIfMissing(CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_MARK,
                                   sql::format("ALTER TABLE '%s' ADD COLUMN %s INT8 DEFAULT 0;",
                                               CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_MARK));
  passed &= okOrDone(mConnection->StepSql(
      "CREATE TABLE IF NOT EXISTS uploadinparts (filepath TEXT NOT NULL UNIQUE, uuid TEXT, partlowerlimit INT8, "
      "fileupperlimit INT8, createtime INT8);"));
  passed &= okOrDone(mConnection->StepSql("CREATE INDEX IF NOT EXISTS uploadinparts_index ON uploadinparts (createtime);"));
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion11", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion12() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = addColumnIfMissing(
      GROUP_TABLE_NAME, COLUMN_GROUP_ALLMUTED,
      sql::format("ALTER TABLE '%s' ADD COLUMN %s INT1 DEFAULT 0;", GROUP_TABLE_NAME, COLUMN_GROUP_ALLMUTED));
  const std::pair<const char*, const char*> kTextColumns[] = {
      {MSG_TABLE_NAME, COLUMN_MSG_CONTENT},
      {MSG_TABLE_NAME, COLUMN_MSG_EXT},
      {THREAD_MSG_TABLE_NAME, COLUMN_MSG_CONTENT},
      {THREAD_MSG_TABLE_NAME, COLUMN_MSG_EXT},
  };
  for (const auto& [table, column] : kTextColumns) {
    passed &= addColumnIfMissing(table, column,
                                 sql::format("ALTER TABLE '%s' ADD COLUMN %s TEXT DEFAULT '';", table, column));
  }
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion12", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion13() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = okOrDone(mConnection->StepSql(
      "CREATE TABLE IF NOT EXISTS pinmessages (msgid TEXT PRIMARY KEY, conversation TEXT NOT NULL, time INT8, "
      "operator TEXT);"));
  passed &= okOrDone(mConnection->StepSql("CREATE INDEX IF NOT EXISTS pinmessages_index ON pinmessages (conversation,time);"));
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion13", passed);
  return passed;
}

bool XQDatabase::performMigrationFromVersion14() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool began = beginStep(*mConnection);
  bool passed = addColumnIfMissing(PROFILE_TABLE_NAME, COLUMN_PROFILE_LAST_SYNC_SILENT_MODE_TIME,
                                   sql::format("ALTER TABLE '%s' ADD COLUMN %s TEXT DEFAULT '';", PROFILE_TABLE_NAME,
                                               COLUMN_PROFILE_LAST_SYNC_SILENT_MODE_TIME));
  passed &= okOrDone(mConnection->StepSql(
      "CREATE TABLE IF NOT EXISTS ConversationNoDisturbInfo (conversationId TEXT PRIMARY KEY,  remindType UINT4 "
      "DEFAULT 0);"));
  endStep(*mConnection, began);
  logStep("performMigrationFromVersion14", passed);
  return passed;
}

// ---- Checks: whether a step's change is already in the file ------------------------------------

namespace {
bool logCheck(const char* name, bool passed) {
  XQLog::info() << name << " run : " << (passed ? 1 : 0);
  return passed;
}
}  // namespace

bool XQDatabase::checkMigrationFromVersion5() {
  return logCheck("checkMigrationFromVersion5", checkIfTableAddedColumn(MSG_TABLE_NAME, COLUMN_MSG_ISNEEDGROUPACK));
}

bool XQDatabase::checkMigrationFromVersion6() {
  return logCheck("checkMigrationFromVersion6", checkIfTableAddedColumn(MSG_TABLE_NAME, COLUMN_MSG_THREAD));
}

bool XQDatabase::checkMigrationFromVersion7() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  bool passed = false;
  if (mConnection) {
    const std::shared_ptr<Statement> statement = mConnection->MakeStmt(sql::format(
        "SELECT count(type) FROM sqlite_master WHERE type='table' AND name='%s';", THREAD_MSG_TABLE_NAME));
    passed = statement && statement->Step() == SQLITE_ROW && statement->GetColumn(0).GetInt() > 0;
  }
  return logCheck("checkMigrationFromVersion7", passed);
}

bool XQDatabase::checkMigrationFromVersion9() {
  return logCheck("checkMigrationFromVersion9", checkIfTableAddedColumn(MSG_TABLE_NAME, COLUMN_MSG_FROM));
}

bool XQDatabase::checkMigrationFromVersion10() {
  return logCheck("checkMigrationFromVersion10", checkIfTableAddedColumn(CONTACT_TABLE_NAME, COLUMN_CONTACT_REMARK));
}

bool XQDatabase::checkMigrationFromVersion11() {
  return logCheck("checkMigrationFromVersion11",
                  checkIfTableAddedColumn(CONVERSATION_TABLE_NAME, COLUMN_CONVERSATION_MARK));
}

bool XQDatabase::checkMigrationFromVersion12() {
  return logCheck("checkMigrationFromVersion12", checkIfTableAddedColumn(GROUP_TABLE_NAME, COLUMN_GROUP_ALLMUTED));
}

bool XQDatabase::checkMigrationFromVersion13() {
  return logCheck("checkMigrationFromVersion13", checkIfTableAddedColumn(PINMESSAGES_TABLE_NAME, COLUMN_PINMESSAGES_ID));
}

bool XQDatabase::checkMigrationFromVersion14() {
  return logCheck("checkMigrationFromVersion14", checkIfTableAddedColumn(CONVERSATION_NO_DISTURB_INFO,
                                                                         COLUMN_CONVERSATION_NO_DISTURB_INFO_MUTE));
}

// ---- Searchable message texts --------------------------------------------------------------------

void XQDatabase::prepareMessageText() {
  mMessageTextReady = false;
  if (!mConnection || getDBVersion() < DB_VERSION) return;
  // The table and its three triggers: with all of them the table is current.
  bool whole = false;
  {
    // Finalised before the table may be dropped below: a statement still reading the schema
    // would keep the table locked.
    const std::shared_ptr<Statement> present = mConnection->MakeStmt(sql::format(
        "SELECT count(*) FROM sqlite_master WHERE (type='table' AND name='%s') OR (type='trigger' AND tbl_name='%s' "
        "AND name IN ('%s_insert','%s_update','%s_delete'));",
        MESSAGE_TEXT_TABLE_NAME, MSG_TABLE_NAME, MESSAGE_TEXT_TABLE_NAME, MESSAGE_TEXT_TABLE_NAME,
        MESSAGE_TEXT_TABLE_NAME));
    if (!present || present->Step() != SQLITE_ROW) return;
    whole = present->GetColumn(0).GetInt() == static_cast<int>(std::size(MESSAGE_TEXT_CREATE_STATEMENTS));
  }
  // A table of the older form (without the body type) kept another text: it is made again.
  if (whole && checkIfTableAddedColumn(MESSAGE_TEXT_TABLE_NAME, COLUMN_MESSAGE_TEXT_BODY_TYPE)) {
    mMessageTextReady = true;
    return;
  }
  // Made whole, or made again from the rows when a part of it is missing or of the older form.
  if (!sql::runDone(*mConnection, "BEGIN IMMEDIATE TRANSACTION;")) return;
  bool passed = true;
  for (const char* trigger : {"insert", "update", "delete"}) {
    passed = passed &&
             sql::runDone(*mConnection, sql::format("DROP TRIGGER IF EXISTS %s_%s;", MESSAGE_TEXT_TABLE_NAME, trigger));
  }
  passed = passed && sql::runDone(*mConnection, sql::format("DROP TABLE IF EXISTS %s;", MESSAGE_TEXT_TABLE_NAME));
  for (const char* statement : MESSAGE_TEXT_CREATE_STATEMENTS) passed = passed && sql::runDone(*mConnection, statement);
  passed = passed && sql::runDone(*mConnection, MESSAGE_TEXT_FILL_STATEMENT);
  // Rows stored before the content column existed have it empty: their text comes from their
  // bodies, written into the content column (which the scope search reads).
  if (passed) {
    std::vector<std::pair<long long, std::string>> contents;
    const std::shared_ptr<Statement> empty = mConnection->MakeStmt(
        sql::format("SELECT rowid, %s FROM %s WHERE %s IN (%d,%d) AND ifnull(%s,'')='';", COLUMN_MSG_BODY,
                    MSG_TABLE_NAME, COLUMN_MSG_BODY_TYPE, static_cast<int>(XQMessageBody::TEXT),
                    static_cast<int>(XQMessageBody::CUSTOM), COLUMN_MSG_CONTENT));
    passed = empty != nullptr;
    int rc = SQLITE_DONE;
    while (passed && (rc = empty->Step()) == SQLITE_ROW) {
      const std::shared_ptr<XQMessage> message =
          XQMessageEncoder::decodeFromJson(empty->GetColumn(1).GetString(), getConfigManager());
      std::string content = message ? XQMessageEncoder::content(*message) : std::string();
      if (!content.empty()) contents.emplace_back(empty->GetColumn(0).GetInt64(), std::move(content));
    }
    passed = passed && rc == SQLITE_DONE;
    const std::string update = sql::format("UPDATE %s SET %s=? WHERE rowid=?;", MSG_TABLE_NAME, COLUMN_MSG_CONTENT);
    for (const auto& [row, content] : contents) passed = passed && sql::runDone(*mConnection, update, {content, row});
  }
  // A failed preparation leaves nothing behind; the next open tries again, and the keyword
  // search meanwhile reads the message rows.
  passed = passed && sql::runDone(*mConnection, "COMMIT TRANSACTION;");
  if (!passed) sql::runDone(*mConnection, "ROLLBACK TRANSACTION;");
  mMessageTextReady = passed;
  XQLog::info() << "prepareMessageText run : " << (mMessageTextReady ? 1 : 0);
}

}  // namespace tenvik
