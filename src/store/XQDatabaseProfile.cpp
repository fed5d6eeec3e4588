// The profile row of the current user (table 'profile'): the REST token with the time it was
// saved, the contact-list version, the server's public key and encryption type, and the time of
// the last silent-mode sync. Only saveToken creates the row; the other writers update it.
#include "foundation/XQLog.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {

// Takes the first row of the table without naming a user, so the answer belongs to the current
// user only as long as that is the row found. No connection, a statement that does not prepare and
// an empty table all give an empty string, which a caller cannot tell from a stored empty version.
std::string XQDatabase::getRosterVersion() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return {};
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("SELECT * FROM %s", PROFILE_TABLE_NAME));
  // Columns can be read only after a step that returned SQLITE_ROW; the null check comes first
  // because preparing may yield no statement.
  if (!statement || statement->Step() != SQLITE_ROW) return {};
  return statement->GetColumn(COLUMN_PROFILE_ROSTER_VERSION);
}

std::string XQDatabase::getSyncSilentModelLastTimeStamp() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return {};
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT %s FROM '%s'", COLUMN_PROFILE_LAST_SYNC_SILENT_MODE_TIME, PROFILE_TABLE_NAME));
  if (!statement || statement->Step() != SQLITE_ROW) return {};
  return statement->GetColumn(COLUMN_PROFILE_LAST_SYNC_SILENT_MODE_TIME);
}

// In SQLite an UPDATE that matches no row is not an error, so a call made before the user's row
// exists stores nothing.
bool XQDatabase::saveRosterVersion(const std::string& version) {
  XQLog::debug() << "saveRosterVersion(): user: " << currentUser();
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // The connection is tested before it is dereferenced, under the lock. The values bind in the
  // order of the question marks: the version to SET, the user to WHERE.
  return mConnection && sql::runDone(*mConnection,
                                     sql::format("UPDATE %s SET %s=? WHERE %s=?", PROFILE_TABLE_NAME,
                                                 COLUMN_PROFILE_ROSTER_VERSION, COLUMN_PROFILE_USERNAME),
                                     {version, mCurrentUser});
}

bool XQDatabase::saveSyncSilentModelLastTimeStamp(const std::string& timeStamp) {
  XQLog::debug() << "saveSyncSilentModelLastTimeStamp(): timeStamp: " << timeStamp;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection && sql::runDone(*mConnection,
                                     sql::format("UPDATE %s SET %s=? WHERE %s=?", PROFILE_TABLE_NAME,
                                                 COLUMN_PROFILE_LAST_SYNC_SILENT_MODE_TIME, COLUMN_PROFILE_USERNAME),
                                     {timeStamp, mCurrentUser});
}

bool XQDatabase::saveToken(const std::string& user, const std::string& token, long long savedTimeMs) {
  XQLog::debug() << "saveToken(): user: " << user << " time: " << savedTimeMs;
  // The row is written whole: the values the other writers keep in it are carried over. The
  // lock is held from the reads to the write, so a value saved meanwhile is never written back
  // over with the one read before it.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // These reads take the mutex again on the same thread, which works only because it is recursive;
  // a plain mutex would deadlock here.
  const std::string rosterVersion = getRosterVersion();
  const std::string silentModeTime = getSyncSilentModelLastTimeStamp();
  // On the first save there is no row to read, the result of getEncryptionInfo is ignored, and
  // these initial values go into the new row: an empty key and type 0.
  std::string publicKey;
  int encryptType = 0;
  getEncryptionInfo(publicKey, encryptType);

  // The column names, the question marks and the bound values run in the same order, seven of
  // each. A new column has to be added to all three, and its old value read above, or each token
  // save would reset it.
  const bool saved =
      mConnection &&
      sql::runDone(*mConnection,
                   sql::format("INSERT OR REPLACE INTO '%s' (%s, %s, %s, %s, %s, %s,%s) VALUES(?, ?, ?, ?, ?, ?, ?);",
                               PROFILE_TABLE_NAME, COLUMN_PROFILE_USERNAME, COLUMN_PROFILE_TOKEN,
                               COLUMN_PROFILE_TOKEN_SAVEDTIME, COLUMN_PROFILE_ROSTER_VERSION,
                               COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY, COLUMN_PROFILE_ENCRYPT_TYPE,
                               COLUMN_PROFILE_LAST_SYNC_SILENT_MODE_TIME),
                   {mCurrentUser, token, savedTimeMs, rosterVersion, publicKey, encryptType, silentModeTime});
  XQLog::debug() << "savetoken() result: " << (saved ? 1 : 0);
  return saved;
}

// Selects by user name, unlike the other readers here. Both outputs are written only when true is
// returned.
bool XQDatabase::getToken(const std::string& user, std::string& token, long long& savedTimeMs) {
  if (user.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
      sql::format("SELECT * FROM %s WHERE %s=?", PROFILE_TABLE_NAME, COLUMN_PROFILE_USERNAME), {user});
  if (!statement || statement->Step() != SQLITE_ROW) return false;
  token = statement->GetColumn(COLUMN_PROFILE_TOKEN).GetString();
  // Read as 64 bits because milliseconds since 1970 do not fit in 32: 1700000000000 is far above
  // 2147483647.
  savedTimeMs = statement->GetColumn(COLUMN_PROFILE_TOKEN_SAVEDTIME).GetInt64();
  return true;
}

// Key and type change in one statement, so the row never pairs a new key with an old type.
bool XQDatabase::saveEncryptionInfo(const std::string& publicKey, int encryptType) {
  XQLog::debug() << "saveEncryptionInfo(): user: " << currentUser();
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const bool saved =
      mConnection && sql::runDone(*mConnection,
                                  sql::format("UPDATE %s SET %s=?, %s=? WHERE %s=?", PROFILE_TABLE_NAME,
                                              COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY, COLUMN_PROFILE_ENCRYPT_TYPE,
                                              COLUMN_PROFILE_USERNAME),
                                  {publicKey, encryptType, mCurrentUser});
  XQLog::debug() << "saveEncryptionInfo() result: " << (saved ? 1 : 0);
  return saved;
}

bool XQDatabase::getEncryptionInfo(std::string& publicKey, int& encryptType) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const std::shared_ptr<Statement> statement =
      mConnection->MakeStmt(sql::format("SELECT * FROM %s", PROFILE_TABLE_NAME));
  if (!statement || statement->Step() != SQLITE_ROW) return false;
  // Set before the key is checked: with a NULL key the caller gets false and the stored type,
  // while publicKey stays as it was passed in.
  encryptType = statement->GetColumn(COLUMN_PROFILE_ENCRYPT_TYPE);
  const Column key = statement->GetColumn(COLUMN_PROFILE_ENCRYPT_PUBLIC_KEY);
  // Only a null text counts as a missing key; a stored empty string passes and is returned with
  // true.
  if (key.GetText() == nullptr) {
    XQLog::debug() << "getEncryptionInfo: db upgrade maybe fail";
    return false;
  }
  publicKey = key.GetString();
  return true;
}

}  // namespace tenvik
