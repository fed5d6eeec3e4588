// The records of uploads in parts (table uploadinparts), keyed by the local file path and usable
// for 30 minutes.
#include "foundation/XQLog.h"
#include "foundation/XQTimeUtil.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {

bool XQDatabase::insertUploadInfo(std::shared_ptr<XQUploadInfo> info) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // The connection is tested with the lock held, so that the test and the statement form one step
  // for everyone else who takes mMutex.
  if (!mConnection || !info) return false;
  // OR IGNORE keeps the record a path already has: a second insert changes neither its uuid nor
  // its creation time. To replace a record, remove it by path first. The creation time comes from
  // the caller and must be in milliseconds on the clock of XQTimeUtil::intTimestamp(), because the
  // expiry queries compare the two.
  const bool stored = sql::runDone(
      *mConnection,
      sql::format("INSERT OR IGNORE INTO %s (%s, %s, %s, %s, %s) VALUES (?, ?, ?, ?, ?);", UPLOADINPARTS_TABLE_NAME,
                  COLUMN_UPLOADINPARTS_FILE_PATH, COLUMN_UPLOADINPARTS_UUID, COLUMN_UPLOADINPARTS_PART_LOWER_LIMIT,
                  COLUMN_UPLOADINPARTS_FILE_UPPER_LIMIT, COLUMN_UPLOADINPARTS_CREATE_TIME),
      {info->filePath, info->uuid, static_cast<long long>(info->partLowerLimit),
       static_cast<long long>(info->fileUpperLimit), static_cast<long long>(info->createTime)});
  if (stored) {
    XQLog::info() << "insertUploadInfo to db : filepath:" << info->filePath << "; uuid:" << info->uuid;
  }
  return stored;
}

std::shared_ptr<XQUploadInfo> XQDatabase::getUploadInfoByFilePath(const std::string& filePath) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // The age of a record is not checked here, so one past its lifetime is still returned until it
  // is removed. The creation time is part of the result, so a caller can judge the age itself.
  if (!mConnection || filePath.empty()) return nullptr;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s=?", UPLOADINPARTS_TABLE_NAME, COLUMN_UPLOADINPARTS_FILE_PATH),
      {filePath});
  // A path without a record and a statement that fails both end in null.
  if (!statement || statement->Step() != SQLITE_ROW) return nullptr;
  auto info = std::make_shared<XQUploadInfo>(
      statement->GetColumn(COLUMN_UPLOADINPARTS_FILE_PATH), statement->GetColumn(COLUMN_UPLOADINPARTS_UUID),
      statement->GetColumn(COLUMN_UPLOADINPARTS_PART_LOWER_LIMIT).GetInt64(),
      statement->GetColumn(COLUMN_UPLOADINPARTS_FILE_UPPER_LIMIT).GetInt64(),
      statement->GetColumn(COLUMN_UPLOADINPARTS_CREATE_TIME).GetInt64());
  XQLog::info() << "getUploadInfoByFilePath from db: find the upldateinfo with path:" << filePath;
  return info;
}

bool XQDatabase::removeUploadInfoByFilePath(const std::string& filePath) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const bool removed = sql::runDone(
      *mConnection,
      sql::format("DELETE FROM %s WHERE %s = ?", UPLOADINPARTS_TABLE_NAME, COLUMN_UPLOADINPARTS_FILE_PATH), {filePath});
  XQLog::info() << (removed ? "removeUploadInfoByFilePath successfully for filepath: "
                            : "removeUploadInfoByFilePath failed for filepath: ")
                << filePath;
  return removed;
}

bool XQDatabase::removeUploadInfos(const std::vector<std::string>& filePaths) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // An empty list returns false before any SQL is built, unlike removeTranslationsByMsgId, which
  // reports true for one.
  if (!mConnection || filePaths.empty()) return false;
  // The paths are bound, one "?" each: a path holding an apostrophe deletes its own record.
  std::string text = sql::format("DELETE FROM %s WHERE %s IN (", UPLOADINPARTS_TABLE_NAME,
                                 COLUMN_UPLOADINPARTS_FILE_PATH);
  Connection::Values values;
  for (const std::string& path : filePaths) {
    // |values| is still empty when the first placeholder is written, so only that one goes without
    // a comma: two paths give "IN (?,?)". The text must be extended before the path is added, or
    // the first placeholder would get a comma as well.
    text += values.empty() ? "?" : ",?";
    values.emplace_back(path);
  }
  text += ")";
  // The whole list goes in one statement, so either every listed record is deleted or none is.
  if (!sql::runDone(*mConnection, text, values)) return false;
  XQLog::info() << "removeUploadInfos from db: tasknum:" << filePaths.size();
  return true;
}

std::vector<std::string> XQDatabase::getExpiredUploadInfos() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::vector<std::string> paths;
  if (!mConnection) return paths;
  // A record has expired when its creation time is at or before now minus the lifetime. With 30
  // minutes, or 1800000 ms, and a clock at 10000000, the cutoff is 8200000: a record made at
  // 8200000 is listed, one made at 8200001 is not.
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s<=?", UPLOADINPARTS_TABLE_NAME, COLUMN_UPLOADINPARTS_CREATE_TIME),
      {static_cast<long long>(XQTimeUtil::intTimestamp() - kUploadInfoLifetimeMs)});
  while (statement && statement->Step() == SQLITE_ROW) {
    paths.push_back(statement->GetColumn(COLUMN_UPLOADINPARTS_FILE_PATH));
  }
  XQLog::info() << "getExpiredUploadInfos from db: find expired count: " << paths.size();
  return paths;
}

bool XQDatabase::removeExpiredUploadInfos() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  // The comparison is the same as in getExpiredUploadInfos, but the cutoff is computed anew, so a
  // record may expire between the two calls and be deleted without having been listed. To delete
  // exactly the listed records, pass their paths to removeUploadInfos.
  const bool removed = sql::runDone(
      *mConnection,
      sql::format("DELETE FROM %s WHERE %s<=?", UPLOADINPARTS_TABLE_NAME, COLUMN_UPLOADINPARTS_CREATE_TIME),
      {static_cast<long long>(XQTimeUtil::intTimestamp() - kUploadInfoLifetimeMs)});
  XQLog::info() << (removed ? "removeExpiredUploadInfos from db successfully."
                            : "removeExpiredUploadInfos from db failed.");
  return removed;
}

bool XQDatabase::clearAllUploadInfo() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // Without a connection the right side is not evaluated, and the call logs 0 and returns false.
  const bool cleared =
      mConnection && sql::runDone(*mConnection, sql::format("DELETE FROM '%s'", UPLOADINPARTS_TABLE_NAME));
  XQLog::error() << "clearAllUploadInfo ret = " << (cleared ? 1 : 0);
  return cleared;
}

}  // namespace tenvik
