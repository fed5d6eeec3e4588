// The statistics ("subordinate") database beside a user's main database: opening it plain or
// encrypted, its one table messagestistics at version 1, and its rows of per-message sizes with
// their counts and sums over time ranges.
#include <memory>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

// Keeps one row of sizes per message id in a SQLite file of its own and answers how many messages,
// and what total size, fall in a range of server times. openSubordinateDB queues the opening when
// statistics are enabled; the result is one connection in mSubordinateConnection, with
// mSubordinateUser naming whose file it is. The row and search methods do not open it themselves:
// until it exists they return false, null or 0. Code that uses the connection holds
// mSubordinateMutex, which must be recursive because these methods call each other under it. The
// store lock mMutex comes before that lock, not after it.
constexpr char kCreateStatisticsTable[] =
    "CREATE TABLE IF NOT EXISTS messagestistics (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, "
    "msgtype INT1, chattype INT1, servertime INT8, fromid TEXT NOT NULL, toid TEXT NOT NULL, conversation TEXT NOT "
    "NULL, bodysize INT4, attachmentsize INT4, thumbsize INT4);";
// The only schema version of the statistics database.
constexpr int kSubordinateVersion = 1;
// A type or direction of 100 or more means any.
constexpr int kAnyValue = 100;

}  // namespace

// ---- Opening ---------------------------------------------------------------------------------------

void XQDatabase::openSubordinateDB(const std::string& user, const std::string& key, bool encrypt) {
  // Without a configuration, the statistics option or a task queue nothing is queued, and the row
  // methods go on reporting that no database is open.
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  if (!options || !options->enableStatistics || !mTaskQueue) return;
  // The task copies user and key, so it does not depend on the caller's strings, but it holds a
  // bare this: the database object must still exist when the queue reaches it.
  mTaskQueue->tryAddTask([this, user, key, encrypt] {
    // An open that comes after its user's store was closed (a logout before the queue reached it)
    // opens nothing: that user's file would otherwise take the next user's rows until the next
    // user's own open runs. The store lock, held to the end, keeps a close from coming in between.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (!isOpenFor(user)) return;
    if (!encrypt) {
      openPlaintextSubordinateDB(user);
      return;
    }
    XQLog::debug() << "XQDatabase::openSubordinateDB encrypt ";
    openEncryptSubordinateDB(user, key, true);
  });
}

// Lets a caller wait for an open that openSubordinateDB has queued. That task takes mMutex, so a
// caller that holds mMutex on another thread keeps the open from running while it waits. Without a
// queue it returns at once.
void XQDatabase::waitForQueuedTasks(std::chrono::milliseconds limit) {
  // A queue cleared at shutdown drops the marker task: the wait ends then too.
  if (mTaskQueue) mTaskQueue->waitUntilQueuedRan(limit);
}

// Tries in order the connection already open for this user, an existing plain file, the encrypted
// file with the key, and at last the plain path again. True therefore means that some statistics
// database is open, not that it is the encrypted one.
bool XQDatabase::openEncryptSubordinateDB(const std::string& user, const std::string& key, bool) {
  // The current user belongs to the store lock, which is never taken inside the statistics lock:
  // it is read before, and the plain fall-backs are given it.
  const std::string current = currentUser();
  // Without mPathUtil both paths stay empty, and an empty path counts below as one that cannot be
  // opened.
  const std::string plainPath = mPathUtil ? mPathUtil->dbPathForUser(user + "_" + SUBORDINATE_DB_FLAG) : std::string();
  const std::string encryptedPath =
      mPathUtil ? mPathUtil->dbPathForHashName(user, appKey(), mEncryptUtils.get(), SUBORDINATE_DB_FLAG)
                : std::string();
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  // An open connection is kept only if it belongs to the requested user and that user is still the
  // current one. Otherwise it is dropped before any path is tried, so a failed open cannot leave
  // rows going to another user's file.
  if (mSubordinateConnection) {
    if (user == current && user == mSubordinateUser) return true;
    mSubordinateConnection.reset();
  }
  // A plain statistics database that exists goes on being used in plain form.
  if (!plainPath.empty() && XQPathUtil::isFileExist(plainPath) && openPlainSubordinate(user, current, plainPath)) {
    return true;
  }

  // The member is set before the open because the version and migration helpers below work on
  // mSubordinateConnection, not on a connection passed to them. Every way out that fails must
  // therefore reset it again.
  mSubordinateConnection = std::make_unique<Connection>();
  if (!encryptedPath.empty() && !key.empty() && mSubordinateConnection->open(encryptedPath)) {
    // The key goes to the codec directly, never into a statement text or a log line.
    const int rc = mSubordinateConnection->Key(key);
    // An accepted key is not yet a fitting one: a wrong key shows at the first read of the file.
    // The count over sqlite_master forces that read, and the connection is kept only if it returns
    // its row.
    if (rc != SQLITE_OK) {
      XQLog::error() << "XQDabase::openEncryptSubordinateDB bind key error";
    } else if (mSubordinateConnection->StepSqlResult("SELECT count(*) FROM sqlite_master;") != SQLITE_ROW) {
      XQLog::error() << "XQDabase::openEncryptSubordinateDB key does not open the file";
    } else {
      XQLog::debug() << "XQDabase::openEncryptSubordinateDB bind key result: " << rc;
      // SQLite gives a new database file user_version 0, so 0 means the table has still to be
      // created. The create step also writes version 1, and the migration call after it then finds
      // nothing to change.
      if (getSubordinateDBVersion() == 0) {
        mSubordinateConnection->ExecuteSql([this](Connection& connection) {
          createSubordinateTableIfNotExist(connection);
        });
      }
      performMigrationSubordinateIfNecessary();
      // Recorded once the connection is usable. A reset leaves the old name behind, so the name
      // counts only together with a non-null connection, as the reuse tests check.
      mSubordinateUser = user;
      return true;
    }
  } else {
    // The connection that did not open must not pass for the user's open database.
    mSubordinateConnection.reset();
    if (openPlainSubordinate(user, current, plainPath)) return true;
    XQLog::error() << "XQDabase can not open subordinate DB";
  }
  // Also reached when the key was refused or did not read the file. That connection has to go
  // before the plain attempt, or it would stay behind as the open database if the attempt failed.
  mSubordinateConnection.reset();
  return openPlainSubordinate(user, current, plainPath);
}

bool XQDatabase::openPlaintextSubordinateDB(const std::string& user) {
  // Read before openPlainSubordinate takes mSubordinateMutex, for the lock order kept in the
  // encrypted open too.
  const std::string current = currentUser();
  const std::string path = mPathUtil ? mPathUtil->dbPathForUser(user + "_" + SUBORDINATE_DB_FLAG) : std::string();
  return openPlainSubordinate(user, current, path);
}

// Expects |current| from the caller, since reading it here under mSubordinateMutex would reverse
// the lock order. An empty |path| fails like a file that does not open, and leaves no connection.
bool XQDatabase::openPlainSubordinate(const std::string& user, const std::string& current, const std::string& path) {
  XQLog::debug() << "XQDatabase::openPlaintextSubordinateDB";
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  // A late queued open (run after a close or after another user's open) may have left another
  // user's file here: only a connection opened for this very user is kept.
  if (mSubordinateConnection && user == current && user == mSubordinateUser) {
    performMigrationSubordinateIfNecessary();
    return true;
  }
  // Replaces whatever connection was there, for example user A's when B is being opened. As in the
  // encrypted open, the member is set first because the helpers below read it.
  mSubordinateConnection = std::make_unique<Connection>();
  if (path.empty() || !mSubordinateConnection->open(path)) {
    mSubordinateConnection.reset();
    XQLog::error() << "XQDatabase::openPlaintextSubordinateDB failed ";
    return false;
  }
  if (getSubordinateDBVersion() == 0) {
    mSubordinateConnection->ExecuteSql(
        [this](Connection& connection) { createSubordinateTableIfNotExist(connection); });
  }
  performMigrationSubordinateIfNecessary();
  mSubordinateUser = user;
  return true;
}

// Returns 0 for a new file, but also when there is no connection or the statement gives no row, so
// 0 alone does not prove that the file is new.
int XQDatabase::getSubordinateDBVersion() {
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  int version = 0;
  if (mSubordinateConnection) {
    const std::shared_ptr<Statement> statement = mSubordinateConnection->MakeStmt("PRAGMA user_version;");
    if (statement && statement->Step() == SQLITE_ROW) version = statement->GetColumn("user_version");
  }
  XQLog::debug() << "XQDatabase::getSubordinateDBVersion: " << version;
  return version;
}

bool XQDatabase::setSubordinateDBVersion(int version) {
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  return mSubordinateConnection &&
         sql::runDone(*mSubordinateConnection, sql::format("PRAGMA user_version = %d;", version));
}

// Rewrites the version number and leaves the table as it is. A new schema version would need its
// ALTER or copy steps here, before the number is set.
void XQDatabase::performMigrationSubordinateIfNecessary() {
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  const int version = getSubordinateDBVersion();
  XQLog::debug() << "performMigrationSubordinateIfNecessary current DB version: " << version;
  if (version != kSubordinateVersion) setSubordinateDBVersion(kSubordinateVersion);
}

// Runs inside ExecuteSql on the member connection. |connection| must be that same one, because
// setSubordinateDBVersion writes through mSubordinateConnection. IF NOT EXISTS lets it run again
// on a file that already has the table.
void XQDatabase::createSubordinateTableIfNotExist(Connection& connection) {
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  connection.StepSql("BEGIN TRANSACTION;");
  connection.StepSql(kCreateStatisticsTable);
  connection.StepSql("END TRANSACTION;");
  setSubordinateDBVersion(kSubordinateVersion);
}

// The openers hold the same mutex from creating the connection until it is ready or reset, so
// another thread does not see a half-opened one as open.
bool XQDatabase::isSubordinateDBOpened() {
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  return mSubordinateConnection != nullptr;
}

// ---- Rows ------------------------------------------------------------------------------------------

bool XQDatabase::insertMessageStatistics(std::shared_ptr<XQMessageStatistics> statistics) {
  if (!statistics) return false;
  XQLog::debug() << "insertMessageStatistics msg: " << statistics->msgId() << " from: " << statistics->from()
                 << " type: " << statistics->msgType() << " msg size: " << statistics->msgSize()
                 << " attachment size: " << statistics->attachmentSize()
                 << " thumbnail size: " << statistics->thumbnailSize();
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  if (!mSubordinateConnection) return false;
  // A msgid already stored is skipped by OR IGNORE and the step still ends in SQLITE_DONE: the
  // result is true and the old row stays unchanged. Replacing its data takes
  // updateMessageStatistics. The values must follow the column list written here, which differs
  // from the order in the CREATE statement. localTime() fills the message time and timestamp() the
  // server time, the column that the searches and the timed removal use.
  return sql::runDone(
      *mSubordinateConnection,
      sql::format("INSERT OR IGNORE INTO %s (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) VALUES (?, ?, ?, ?, ?, "
                  "?, ?, ?, ?, ?, ?, ?);",
                  MSG_STATISTICS_TABLE_NAME, COLUMN_STATISTICS_MSG_ID, COLUMN_STATISTICS_MSG_TIME,
                  COLUMN_STATISTICS_MSG_DIRECTION, COLUMN_STATISTICS_MSG_CONVERSATION, COLUMN_STATISTICS_MSG_TYPE,
                  COLUMN_STATISTICS_MSG_CHAT_TYPE, COLUMN_STATISTICS_MSG_SERVERTIME, COLUMN_STATISTICS_MSG_FROM,
                  COLUMN_STATISTICS_MSG_TO, COLUMN_STATISTICS_MSG_BODY_SIZE, COLUMN_STATISTICS_MSG_ATTACHMENT_SIZE,
                  COLUMN_STATISTICS_MSG_THUMB_SIZE),
      {statistics->msgId(), static_cast<long long>(statistics->localTime()), statistics->msgDirection(),
       statistics->conversationId(), statistics->msgType(), statistics->chatType(),
       static_cast<long long>(statistics->timestamp()), statistics->from(), statistics->to(),
       static_cast<long long>(statistics->msgSize()), static_cast<long long>(statistics->attachmentSize()),
       static_cast<long long>(statistics->thumbnailSize())});
}

bool XQDatabase::insertMessageStatisticsList(const std::vector<std::shared_ptr<XQMessageStatistics>>& list) {
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  if (!mSubordinateConnection) return false;
  // An empty list succeeds, but only with an open database, because the connection is tested
  // first.
  if (list.empty()) return true;
  // One transaction around the loop makes the rows share a single commit instead of one each.
  mSubordinateConnection->StepSql("BEGIN TRANSACTION;");
  bool inserted = true;
  for (const std::shared_ptr<XQMessageStatistics>& statistics : list) {
    inserted = insertMessageStatistics(statistics);
    // Stops at the first null entry or failed insert, yet the transaction is still committed. With
    // five entries and a null third one, the first two rows stay and the result is false. The
    // whole list can be passed again, since ids already stored are ignored.
    if (!inserted) break;
  }
  mSubordinateConnection->StepSql("END TRANSACTION;");
  return inserted;
}

bool XQDatabase::updateMessageStatistics(std::shared_ptr<XQMessageStatistics> statistics) {
  if (!statistics) return false;
  XQLog::debug() << "updateMessageStatistics msg: " << statistics->msgId();
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  if (!mSubordinateConnection) return false;
  // True means that the statement ran, not that a row changed: an unknown msgid matches nothing
  // and still ends in SQLITE_DONE. The order of the values differs from the insert's, and the id
  // comes last, for the WHERE clause.
  return sql::runDone(
      *mSubordinateConnection,
      sql::format("UPDATE %s SET %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=?, %s=? WHERE %s=?",
                  MSG_STATISTICS_TABLE_NAME, COLUMN_STATISTICS_MSG_FROM, COLUMN_STATISTICS_MSG_TO,
                  COLUMN_STATISTICS_MSG_TIME, COLUMN_STATISTICS_MSG_CONVERSATION, COLUMN_STATISTICS_MSG_TYPE,
                  COLUMN_STATISTICS_MSG_CHAT_TYPE, COLUMN_STATISTICS_MSG_SERVERTIME, COLUMN_STATISTICS_MSG_DIRECTION,
                  COLUMN_STATISTICS_MSG_BODY_SIZE, COLUMN_STATISTICS_MSG_ATTACHMENT_SIZE,
                  COLUMN_STATISTICS_MSG_THUMB_SIZE, COLUMN_STATISTICS_MSG_ID),
      {statistics->from(), statistics->to(), static_cast<long long>(statistics->localTime()),
       statistics->conversationId(), statistics->msgType(), statistics->chatType(),
       static_cast<long long>(statistics->timestamp()), statistics->msgDirection(),
       static_cast<long long>(statistics->msgSize()), static_cast<long long>(statistics->attachmentSize()),
       static_cast<long long>(statistics->thumbnailSize()), statistics->msgId()});
}

bool XQDatabase::updateStatisticsMessageId(const std::string& oldId, const std::string& newId) {
  XQLog::debug() << "updateStatisticsMessageId from: " << oldId << " to:" << newId;
  if (oldId.empty() || newId.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  // The new id is bound first, for SET, and the old one second, for WHERE. If another row already
  // has newId, the UNIQUE constraint fails the step, the result is false and the row keeps its old
  // id. An oldId that is not stored changes nothing and gives true.
  return mSubordinateConnection &&
         sql::runDone(*mSubordinateConnection,
                      sql::format("UPDATE %s SET %s=? WHERE %s=?", MSG_STATISTICS_TABLE_NAME, COLUMN_STATISTICS_MSG_ID,
                                  COLUMN_STATISTICS_MSG_ID),
                      {newId, oldId});
}

std::shared_ptr<XQMessageStatistics> XQDatabase::loadMessageStatistics(const std::string& msgId) {
  XQLog::debug() << "loadMessageStatistics msgId: " << msgId;
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  if (!mSubordinateConnection || msgId.empty()) return nullptr;
  // msgid is unique, so one step is enough to fetch the row. Columns are read by name, which makes
  // SELECT * independent of the table's column order.
  const std::shared_ptr<Statement> statement = mSubordinateConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s=?", MSG_STATISTICS_TABLE_NAME, COLUMN_STATISTICS_MSG_ID), {msgId});
  if (!statement || statement->Step() != SQLITE_ROW) return nullptr;
  const std::string storedId = statement->GetColumn(COLUMN_STATISTICS_MSG_ID);
  if (storedId.empty()) return nullptr;
  auto statistics = std::make_shared<XQMessageStatistics>();
  statistics->setMsgId(storedId);
  // Mirrors the insert: the server time goes back into the timestamp, and the message time into
  // the local time further down. Times and sizes are read as 64-bit values, the type and direction
  // codes as int.
  statistics->setTimestamp(statement->GetColumn(COLUMN_STATISTICS_MSG_SERVERTIME).GetInt64());
  statistics->setConversationId(statement->GetColumn(COLUMN_STATISTICS_MSG_CONVERSATION));
  statistics->setMsgDirection(statement->GetColumn(COLUMN_STATISTICS_MSG_DIRECTION).GetInt());
  statistics->setChatType(statement->GetColumn(COLUMN_STATISTICS_MSG_CHAT_TYPE).GetInt());
  statistics->setLocalTime(statement->GetColumn(COLUMN_STATISTICS_MSG_TIME).GetInt64());
  statistics->setFrom(statement->GetColumn(COLUMN_STATISTICS_MSG_FROM));
  statistics->setTo(statement->GetColumn(COLUMN_STATISTICS_MSG_TO));
  statistics->setMsgType(statement->GetColumn(COLUMN_STATISTICS_MSG_TYPE).GetInt());
  statistics->setMsgSize(statement->GetColumn(COLUMN_STATISTICS_MSG_BODY_SIZE).GetInt64());
  statistics->setAttachmentSize(statement->GetColumn(COLUMN_STATISTICS_MSG_ATTACHMENT_SIZE).GetInt64());
  statistics->setThumbnailSize(statement->GetColumn(COLUMN_STATISTICS_MSG_THUMB_SIZE).GetInt64());
  return statistics;
}

bool XQDatabase::removeMessageStatisticsBeforeTimestamp(long long timestamp) {
  XQLog::debug() << "removeMessageStatisticsBeforeTimestamp timeStamp: " << timestamp;
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  // The limit itself is excluded: with timestamp 2000 a row at 1999 goes and one at 2000 stays.
  // True also covers the case where no row was old enough.
  return mSubordinateConnection &&
         sql::runDone(*mSubordinateConnection,
                      sql::format("DELETE FROM %s where %s<?", MSG_STATISTICS_TABLE_NAME,
                                  COLUMN_STATISTICS_MSG_SERVERTIME),
                      {timestamp});
}

// ---- Counts and sums -------------------------------------------------------------------------------

namespace {

// The conditions and values of a search after |what| ("COUNT(*) AS totalCount" or the sum):
// the open time range, then the type and direction filters that apply.
std::string searchStatement(const std::string& what, long long& start, long long& end, int msgType, int direction,
                            Connection::Values& values) {
  // An end below 1 stands for no upper limit given and becomes the time from intTimestamp(); a
  // negative start becomes 0. Both are references, so the caller's own variables change, after it
  // has logged the values it was given.
  if (end < 1) end = XQTimeUtil::intTimestamp();
  if (start < 0) start = 0;
  // Both bounds are exclusive: 1000 to 2000 finds server times 1001 to 1999. A start of 0
  // therefore leaves out a row whose server time is 0.
  std::string text = sql::format("SELECT %s FROM %s WHERE %s>? AND %s<?", what.c_str(), MSG_STATISTICS_TABLE_NAME,
                                 COLUMN_STATISTICS_MSG_SERVERTIME, COLUMN_STATISTICS_MSG_SERVERTIME);
  // Discards what |values| held. From here each added condition must append its value in the same
  // order, because the placeholders are matched by position. For type 1 and direction 100 the text
  // gets only the type condition, and the values are start, end, 1.
  values = {start, end};
  if (msgType < kAnyValue) {
    text += sql::format(" AND %s=?", COLUMN_STATISTICS_MSG_TYPE);
    values.emplace_back(msgType);
  }
  if (direction < kAnyValue) {
    text += sql::format(" AND %s=?", COLUMN_STATISTICS_MSG_DIRECTION);
    values.emplace_back(direction);
  }
  return text;
}

}  // namespace

int XQDatabase::searchMessageStatisticsNumber(long long start, long long end, int msgType, int direction) {
  XQLog::debug() << "searchMessageStatisticsNumber with startTimestamp: " << start << " , endTimestamp: " << end
                 << " , msgType: " << msgType << " , msgDirection: " << direction;
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  if (!mSubordinateConnection) return 0;
  Connection::Values values;
  const std::string text = searchStatement("COUNT(*) AS totalCount", start, end, msgType, direction, values);
  const std::shared_ptr<Statement> statement = mSubordinateConnection->MakeStmt(text, values);
  // COUNT(*) returns a row even if nothing matches, so a missing row means failure. The caller
  // gets 0 in either case and cannot tell the two apart.
  if (!statement || statement->Step() != SQLITE_ROW) return 0;
  return statement->GetColumn("totalCount").GetInt();
}

long long XQDatabase::searchMessageStatisticsSize(long long start, long long end, int msgType, int direction) {
  XQLog::debug() << "searchMessageStatisticsSize with startTimestamp: " << start << " , endTimestamp: " << end
                 << " , msgType: " << msgType << " , msgDirection: " << direction;
  std::lock_guard<std::recursive_mutex> guard(mSubordinateMutex);
  if (!mSubordinateConnection) return 0;
  Connection::Values values;
  // Adds the three sizes within each row, then over the rows: 10 + 200 + 5 and 20 + 0 + 0 give
  // 235. The alias must stay equal to the name read from the result below.
  const std::string sum = sql::format("SUM(%s + %s + %s) AS totalSize", COLUMN_STATISTICS_MSG_BODY_SIZE,
                                      COLUMN_STATISTICS_MSG_ATTACHMENT_SIZE, COLUMN_STATISTICS_MSG_THUMB_SIZE);
  const std::string text = searchStatement(sum, start, end, msgType, direction, values);
  const std::shared_ptr<Statement> statement = mSubordinateConnection->MakeStmt(text, values);
  if (!statement || statement->Step() != SQLITE_ROW) return 0;
  // Read as 64 bits because a sum of many sizes can exceed an int. If no row matches, SUM still
  // returns one row, which holds NULL, so this line is reached then too.
  return statement->GetColumn("totalSize").GetInt64();
}

}  // namespace tenvik
