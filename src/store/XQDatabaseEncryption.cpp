// The key database of a user, the database key, the export of a plain database into an
// encrypted one, and the fallback strategy that decides which main database a login opens.
#include <errno.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "foundation/XQConstants.h"
#include "foundation/XQEncryptCalculateUtil.h"
#include "foundation/XQEncryptUtils.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {
namespace {

constexpr size_t kDatabaseKeyBytes = 32;
constexpr char kStrategySuffix[] = "_db_strategy_key";
constexpr char kRetrySuffix[] = "_times";
constexpr char kOldFallbackSuffix[] = "_db_fallback";

// The passing failure (a full disk, a busy file) whose SQLite text |message| is; SQLITE_ERROR for
// any other text. SQLCipher's export stops at the first of its own statements that fails and
// reports it as a plain SQLITE_ERROR carrying only that statement's text. An I/O error's text
// cannot tell a write to the new file from a bad sector of the plain one, which would fail every
// export for good, so it counts as an attempt.
int passingFailureNamedBy(const std::string& message) {
  for (const int code : {SQLITE_FULL, SQLITE_BUSY}) {
    if (message == sqlite3_errstr(code)) return code;
  }
  return SQLITE_ERROR;
}

// The wrapping key of one call; wiped when the call ends.
class WrappingKey {
 public:
  WrappingKey() { mBytes.fill(0); }
  ~WrappingKey() { OPENSSL_cleanse(mBytes.data(), mBytes.size()); }
  WrappingKey(const WrappingKey&) = delete;
  WrappingKey& operator=(const WrappingKey&) = delete;
  unsigned char* data() { return mBytes.data(); }

 private:
  std::array<unsigned char, XQEncryptCalculateUtil::kAESKeyLength> mBytes;
};

// The number of rows of |table| in the database |schema| ("main" or "encrypted"); -1 when it
// cannot be counted.
long long countRows(Connection& connection, const std::string& schema, const std::string& table) {
  std::string quoted = "\"";
  for (const char c : table) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += "\"";
  const std::shared_ptr<Statement> statement =
      connection.MakeStmt("SELECT count(*) FROM " + schema + "." + quoted + ";");
  if (!statement || statement->Step() != SQLITE_ROW) return -1;
  return statement->GetColumn(0).GetInt64();
}

// Whether every table of the database |source| on |connection| has as many rows in the database
// |copy| (by default: the plain database open on it and its attached encrypted copy).
bool exportedRowsMatch(Connection& connection, const std::string& source = "main",
                       const std::string& copy = "encrypted") {
  std::vector<std::string> tables;
  const std::shared_ptr<Statement> names = connection.MakeStmt(
      "SELECT name FROM " + source + ".sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';");
  if (!names) return false;
  int rc = SQLITE_ROW;
  while ((rc = names->Step()) == SQLITE_ROW) {
    const char* name = names->GetColumn(0).GetText();
    if (name != nullptr) tables.emplace_back(name);
  }
  if (rc != SQLITE_DONE) return false;
  for (const std::string& table : tables) {
    const long long plain = countRows(connection, source, table);
    const long long encrypted = countRows(connection, copy, table);
    if (plain < 0 || plain != encrypted) {
      XQLog::error() << "exportEncryptedDB: table " << table << " holds " << plain << " rows, its copy " << encrypted;
      return false;
    }
  }
  return true;
}

// Whether the key database on |connection| has the table of the user's histories; -1 when it
// cannot be read.
int hasHistoryTable(Connection& connection) {
  const std::shared_ptr<Statement> statement =
      connection.MakeStmt("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;", {HISTORY_TABLE_NAME});
  if (!statement || statement->Step() != SQLITE_ROW) return -1;
  return statement->GetColumn(0).GetInt() > 0 ? 1 : 0;
}

// Whether the table of histories on |connection| names the main database |kind|.
bool historyRow(Connection& connection, const char* kind) {
  const std::shared_ptr<Statement> statement =
      connection.MakeStmt(sql::format("SELECT 1 FROM %s WHERE %s = ?;", HISTORY_TABLE_NAME, COLUMN_HISTORY_FILE),
                          {kind});
  return statement && statement->Step() == SQLITE_ROW;
}

bool createHistoryTable(Connection& connection) {
  return sql::runDone(connection, sql::format("CREATE TABLE IF NOT EXISTS '%s' (%s TEXT PRIMARY KEY);",
                                              HISTORY_TABLE_NAME, COLUMN_HISTORY_FILE));
}

bool insertHistoryRow(Connection& connection, const char* kind) {
  return sql::runDone(connection,
                      sql::format("INSERT OR IGNORE INTO %s (%s) VALUES (?);", HISTORY_TABLE_NAME, COLUMN_HISTORY_FILE),
                      {kind});
}

// Reads column |column| of the first row of |table| on |connection| into |text| (empty when none
// or NULL): SQLITE_ROW or SQLITE_DONE when the table was read, else the code of the failed
// preparation or step.
int readFirstText(Connection& connection, const char* table, const char* column, std::string& text) {
  text.clear();
  const std::shared_ptr<Statement> statement = connection.MakeStmt(std::string("SELECT * FROM ") + table);
  if (!statement) return connection.extendedErrorCode();
  const int rc = statement->Step();
  if (rc == SQLITE_ROW) text = statement->GetColumn(column).GetString();
  return rc;
}

// Reads the first row of the key table on |connection| into |wrapped| (empty when none or NULL):
// SQLITE_ROW or SQLITE_DONE when the table was read, else the code of the failed preparation or
// step (a key database without the table, as a new file, fails its preparation with SQLITE_ERROR).
int readKeyRow(Connection& connection, std::string& wrapped) {
  return readFirstText(connection, KEY_TABLE_NAME, COLUMN_KEY_KEY, wrapped);
}

// Whether |code| of readFirstText says that the table could not be read (the disk, a lock, a
// damaged file) rather than that it is missing or empty: only a missing table fails its
// preparation with the plain SQLITE_ERROR.
bool tableReadFailed(int code) { return !sql::rowOrDone(code) && code != SQLITE_ERROR; }

// A key text with an 'x' or an apostrophe is SQLCipher's raw-key form; any other a pass phrase.
bool isRawKey(const std::string& key) { return key.find_first_of("x'") != std::string::npos; }

}  // namespace

// ---- Key database --------------------------------------------------------------------------------

std::string XQDatabase::getEncryptKey(const std::string& user, const std::string& uuid) {
  KeyTrouble trouble = KeyTrouble::NONE;
  int code = 0;
  return getEncryptKey(user, uuid, trouble, code);
}

std::string XQDatabase::getEncryptKey(const std::string& user, const std::string& uuid, KeyTrouble& trouble,
                                      int& code) {
  trouble = KeyTrouble::TRANSIENT;
  code = SQLITE_CANTOPEN;
  Connection keyDatabase;
  const std::string path = passwordDBPath(user);
  if (path.empty() || !keyDatabase.open(path)) {
    XQLog::error() << "XQDatabase can not open password DB";
    return {};
  }
  // The key database failed with |failed| (logged after |what|): damage leaves it unusable for
  // good, anything else (a full disk, a lock, a read the disk failed) may pass.
  const auto failWith = [&](const char* what, int failed) {
    XQLog::error() << what << failed;
    code = failed;
    trouble = sql::isUnreadableFile(failed) ? KeyTrouble::UNUSABLE : KeyTrouble::TRANSIENT;
    return std::string();
  };
  // A key database that is no database at all can never give its key back.
  if (const int readable = checkTestTableforConnection(&keyDatabase); readable != 0) {
    return failWith("XQDatabase password DB unreadable: ", readable);
  }
  // Asked before the tables are made: on a new file this query fails. A key table that cannot be
  // read is no missing key: a new key made now would stand beside the one it holds, and the
  // history encrypted under that one would be taken for damaged.
  std::string wrapped;
  const int keyRead = readKeyRow(keyDatabase, wrapped);
  if (tableReadFailed(keyRead)) {
    return failWith("XQDatabase password DB key unreadable: ", keyRead);
  }
  const bool exists = !wrapped.empty();
  keyDatabase.ExecuteSql([this](Connection& connection) { createPasswordTableIfNotExist(connection); });

  WrappingKey wrappingKey;
  if (exists) {
    // The saved UUID and the key are read again: a read that fails now is no missing UUID (the
    // platform's may differ from the one the key was wrapped with) and no key that does not unwrap.
    int read = SQLITE_DONE;
    std::string savedUuid = getSavedUuid(&keyDatabase, read);
    if (tableReadFailed(read)) {
      return failWith("XQDatabase password DB data unreadable: ", read);
    }
    if (savedUuid.empty()) {
      XQLog::error() << "XQDatabase get saved data failed, use the data from platform";
      savedUuid = uuid;
      saveUuid(&keyDatabase, savedUuid);
    }
    XQLog::debug() << "XQDatabase use saved data from db";
    const bool derived = initCryptoWithUuid(savedUuid, user, wrappingKey.data());
    std::string key = getKey(&keyDatabase, savedUuid, derived ? wrappingKey.data() : nullptr, read);
    if (!sql::rowOrDone(read)) return failWith("XQDatabase password DB key unreadable: ", read);
    if (key.empty()) {
      XQLog::error() << "XQDatabase openEncryptDB decrypt key failed!";
      code = SQLITE_NOTADB;
      trouble = derived ? KeyTrouble::UNUSABLE : KeyTrouble::TRANSIENT;
      return key;
    }
    trouble = KeyTrouble::NONE;
    code = 0;
    return key;
  }

  // A new key is handed out only once it can be found again: a database encrypted under a key
  // that was never stored could not be opened by any later login.
  code = SQLITE_ERROR;
  if (!initCryptoWithUuid(uuid, user, wrappingKey.data())) {
    XQLog::error() << "XQDatabase can not derive the key of the password DB";
    return {};
  }
  std::string key = generatePasswordKey(&keyDatabase);
  if (key.empty()) {
    XQLog::error() << "XQDatabase can not generate a database key";
    return {};
  }
  // A key made from now on goes with a table of histories, empty until its database was made
  // and opened: only a key database without that table (of an earlier release) stands for a
  // history by its key alone.
  if (!createHistoryTable(keyDatabase)) {
    return failWith("XQDatabase can not prepare the password DB for a new key: ", keyDatabase.extendedErrorCode());
  }
  if (!savePasswordKey(&keyDatabase, key, wrappingKey.data())) {
    return failWith("XQDatabase can not store the new database key: ", keyDatabase.extendedErrorCode());
  }
  if (!saveUuid(&keyDatabase, uuid) && getSavedUuid(&keyDatabase) != uuid) {
    return failWith("XQDatabase can not store the data of the new database key: ", keyDatabase.extendedErrorCode());
  }
  trouble = KeyTrouble::NONE;
  code = 0;
  return key;
}

bool XQDatabase::hadHistory(const std::string& user, bool encrypted) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::string path = passwordDBPath(user);
  // Never made here: a user without a key database never had a history the store knows of.
  if (path.empty() || !XQPathUtil::isFileExist(path)) return false;
  Connection keyDatabase;
  if (!keyDatabase.open(path)) return false;
  switch (hasHistoryTable(keyDatabase)) {
    case 1:
      return historyRow(keyDatabase, encrypted ? HISTORY_ENCRYPTED : HISTORY_PLAIN);
    case 0:
      return encrypted && hasKey(&keyDatabase);
    default:
      return false;  // unreadable: the encrypted open finds out and reports it
  }
}

void XQDatabase::recordHistory(const std::string& user, bool encrypted) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::string path = passwordDBPath(user);
  if (path.empty()) return;
  Connection keyDatabase;
  if (!keyDatabase.open(path)) return;
  const int table = hasHistoryTable(keyDatabase);
  const char* kind = encrypted ? HISTORY_ENCRYPTED : HISTORY_PLAIN;
  if (table < 0 || (table == 1 && historyRow(keyDatabase, kind))) return;
  // A key database of an earlier release stood for its encrypted database by its key alone: the
  // new table keeps saying so. A key that cannot be read now is recorded at a later open.
  const KeyAnswer key = table == 0 ? keyAnswer(&keyDatabase) : KeyAnswer::NONE;
  if (key == KeyAnswer::UNKNOWN || key == KeyAnswer::UNUSABLE) return;
  const bool keyStood = key == KeyAnswer::HELD;
  const bool recorded = keyDatabase.StepSqlResult("BEGIN TRANSACTION;") == SQLITE_DONE &&
                        createHistoryTable(keyDatabase) &&
                        (!keyStood || insertHistoryRow(keyDatabase, HISTORY_ENCRYPTED)) &&
                        insertHistoryRow(keyDatabase, kind) &&
                        keyDatabase.StepSqlResult("COMMIT TRANSACTION;") == SQLITE_DONE;
  if (!recorded) {
    XQLog::error() << "XQDatabase could not record the history in the password DB: "
                   << keyDatabase.extendedErrorCode();
    if (keyDatabase.inTransaction()) keyDatabase.StepSqlResult("ROLLBACK TRANSACTION;");
  }
}

bool XQDatabase::hasKey(Connection* connection) { return keyAnswer(connection) == KeyAnswer::HELD; }

XQDatabase::KeyAnswer XQDatabase::keyAnswer(Connection* connection) {
  if (connection == nullptr) return KeyAnswer::NONE;
  std::string wrapped;
  const int read = readKeyRow(*connection, wrapped);
  if (tableReadFailed(read)) {
    XQLog::error() << "XQDatabase password DB key unreadable: " << read;
    return sql::isUnreadableFile(read) ? KeyAnswer::UNUSABLE : KeyAnswer::UNKNOWN;
  }
  return wrapped.empty() ? KeyAnswer::NONE : KeyAnswer::HELD;
}

XQDatabase::KeyAnswer XQDatabase::keyAnswer(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  Connection keyDatabase;
  const std::string path = passwordDBPath(user);
  if (path.empty()) return KeyAnswer::NONE;
  if (!keyDatabase.open(path)) {
    XQLog::error() << "XQDatabase can not open password DB";
    return KeyAnswer::UNKNOWN;
  }
  return keyAnswer(&keyDatabase);
}

std::string XQDatabase::getSavedUuid(Connection* connection) {
  int read = SQLITE_DONE;
  return getSavedUuid(connection, read);
}

std::string XQDatabase::getSavedUuid(Connection* connection, int& read) {
  read = SQLITE_DONE;
  if (connection == nullptr) return {};
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::string uuid;
  read = readFirstText(*connection, UUID_TABLE_NAME, COLUMN_KEY_UUID, uuid);
  return uuid;
}

bool XQDatabase::saveUuid(Connection* connection, const std::string& uuid) {
  XQLog::debug() << "XQDabase saveUuid";
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (connection == nullptr) return false;
  const bool saved = sql::runDone(*connection, sql::format("INSERT INTO %s (%s) VALUES (?);", UUID_TABLE_NAME,
                                                           COLUMN_KEY_UUID),
                                  {uuid});
  if (!saved) XQLog::debug() << "XQDabase saveUuid failed";
  return saved;
}

std::string XQDatabase::getKey(Connection* connection, const std::string& uuid, const unsigned char* wrappingKey) {
  int read = SQLITE_DONE;
  return getKey(connection, uuid, wrappingKey, read);
}

std::string XQDatabase::getKey(Connection* connection, const std::string& uuid, const unsigned char* wrappingKey,
                               int& read) {
  read = SQLITE_DONE;
  if (uuid.empty() || wrappingKey == nullptr || connection == nullptr) return {};
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::string wrapped;
  read = readKeyRow(*connection, wrapped);
  if (wrapped.empty()) return {};
  return mEncryptUtils->aesDecrypt(wrapped, wrappingKey, XQEncryptCalculateUtil::kAESKeyLength, 1);
}

std::string XQDatabase::generatePasswordKey(Connection*) {
  std::unique_ptr<unsigned char[]> bytes;
  if (!XQEncryptUtils::generateSymmetricKey256(bytes, kDatabaseKeyBytes) || !bytes) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "x'";
  for (size_t i = 0; i < kDatabaseKeyBytes; ++i) {
    key += kHex[bytes[i] >> 4];
    key += kHex[bytes[i] & 0x0f];
  }
  key += "'";
  OPENSSL_cleanse(bytes.get(), kDatabaseKeyBytes);
  return key;
}

bool XQDatabase::savePasswordKey(Connection* connection, const std::string& key, const unsigned char* wrappingKey) {
  const std::string wrapped =
      mEncryptUtils->aesEncrypt(key, wrappingKey, XQEncryptCalculateUtil::kAESKeyLength, 1);
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (connection == nullptr) return false;
  const bool saved = !wrapped.empty() &&
                     sql::runDone(*connection,
                                  sql::format("INSERT INTO %s (%s) VALUES (?);", KEY_TABLE_NAME, COLUMN_KEY_KEY),
                                  {wrapped});
  if (!saved) XQLog::debug() << "XQDabase savePasswordKey failed";
  return saved;
}

bool XQDatabase::initCryptoWithUuid(const std::string& uuid, const std::string& user, unsigned char* wrappingKey) {
  return XQEncryptCalculateUtil::getAESKey(uuid, user, wrappingKey, mEncryptUtils.get());
}

void XQDatabase::createPasswordTableIfNotExist(Connection& connection) {
  connection.StepSql("BEGIN TRANSACTION;");
  connection.StepSql("CREATE TABLE IF NOT EXISTS 'key' (key TEXT PRIMARY KEY);");
  connection.StepSql("CREATE TABLE IF NOT EXISTS 'uuid' (uuid TEXT PRIMARY KEY);");
  connection.StepSql("END TRANSACTION;");
}

void XQDatabase::createTestTableIfNotExist(Connection& connection) {
  connection.StepSql("BEGIN TRANSACTION;");
  connection.StepSql("CREATE TABLE IF NOT EXISTS 'testdb' (testdata TEXT PRIMARY KEY);");
  connection.StepSql("END TRANSACTION;");
}

bool XQDatabase::exportEncryptedDB(Connection*, const std::string& user, const std::string& key, bool skip) {
  mExportVerified = false;
  if (skip) return true;
  XQLog::debug() << "exportEncryptedDB: need to export";
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mConnection) return false;
  const std::string target = encryptDBPath(user);
  // The path and the key are bound, never pasted: a quote in the work folder cannot break the
  // statement, and the key cannot reach the log line of a statement that fails to prepare.
  const bool raw = isRawKey(key);
  XQLog::debug() << (raw ? "XQDatabase use raw key" : "XQDatabase use encrypt key");
  // A copy the disk has no room for is not begun: it would fill the disk to its last byte before
  // it failed, at every login while the room stays short.
  const int64_t roomBefore = XQPathUtil::freeBytes(XQPathUtil::filePath(target));
  if (roomBefore >= 0 && roomBefore < XQPathUtil::fileSize(plainDBPath(user))) {
    mMigrationFailedForNow = true;
    XQLog::error() << "exportEncryptedDB: no room for the encrypted copy; left to a later login";
    return false;
  }
  // SQLite would make the attached file with its own mode.
  if (!XQPathUtil::preparePrivateFile(target)) {
    mMigrationFailedForNow = errno == ENOSPC || errno == EDQUOT;
    XQLog::error() << "exportEncryptedDB: the encrypted file cannot be made";
    return false;
  }
  // A step that failed for want of room or for a lock (or the attach's I/O error) leaves the
  // migration to a later login; any other failure (a damaged page or a bad sector of the plain
  // file) counts as an attempt. The
  // room left after a failed export tells nothing: the tables it copied still take room, and the
  // statement a full disk stopped has given its room back.
  const auto failedForNow = [this](int code) {
    mMigrationFailedForNow = sql::isPassingFailure(code) || sql::isPassingFailure(mConnection->extendedErrorCode()) ||
                             sql::isPassingFailure(passingFailureNamedBy(mConnection->errorMessage()));
  };
  int rc = mConnection->StepSql("ATTACH DATABASE ? AS encrypted KEY ?;", {target, key});
  XQLog::debug() << (raw ? "attach with raw key: " : "attach with normal key: ") << rc;
  if (!sql::rowOrDone(rc)) {
    failedForNow(rc);
    XQLog::error() << "exportEncryptedDB attach with key failed:  " << rc;
    return false;
  }
  // The copy gets the cipher page of new encrypted files (the open finds either size).
  rc = mConnection->StepSql("PRAGMA encrypted.cipher_page_size = " + std::to_string(kCipherPageSize) + ";");
  if (!sql::rowOrDone(rc)) XQLog::error() << "exportEncryptedDB cipher page size not set: " << rc;
  rc = mConnection->StepSql("SELECT sqlcipher_export('encrypted');");
  if (!sql::rowOrDone(rc)) {
    failedForNow(rc);
    XQLog::error() << "sqlcipher_export failed:  " << rc;
    mConnection->StepSql("DETACH DATABASE encrypted;");
    return false;
  }
  XQLog::error() << "sqlcipher_export result:  " << rc;
  mExportVerified = exportedRowsMatch(*mConnection);
  if (!mExportVerified) {
    XQLog::error() << "exportEncryptedDB: the encrypted copy does not hold every row";
    mConnection->StepSql("DETACH DATABASE encrypted;");
    return false;
  }
  rc = mConnection->StepSql("DETACH DATABASE encrypted;");
  if (!sql::rowOrDone(rc)) {
    failedForNow(rc);
    XQLog::error() << "export failed:  " << rc;
    return false;
  }
  replaceConnection(std::make_unique<Connection>());
  if (!mConnection->open(target)) {
    XQLog::debug() << "XQDatabase openEncryptDB open exported DB failed, still using plain DB";
    replaceConnection(nullptr);
    return false;
  }
  return true;
}

// ---- Fallback strategy ---------------------------------------------------------------------------

std::string XQDatabase::getDBStrategyKey(const std::string& user, bool current) {
  return user + (current ? kStrategySuffix : kOldFallbackSuffix);
}

std::pair<XQDatabase::FallbackStrategy, int> XQDatabase::getDBStrategy(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  if (!configManager) return {UNDECIDED, 0};
  int strategy = UNDECIDED;
  configManager->getConfig(getDBStrategyKey(user, true), strategy, "");
  if (strategy != UNDECIDED) {
    int retries = 0;
    configManager->getConfig(getDBStrategyKey(user, true) + kRetrySuffix, retries, "");
    return {static_cast<FallbackStrategy>(strategy), retries < 0 ? 0 : retries};
  }
  bool oldFallback = false;
  configManager->getConfig(getDBStrategyKey(user, false), oldFallback, "");
  if (!oldFallback) return {UNDECIDED, 0};
  configManager->setConfig(getDBStrategyKey(user, true), static_cast<int>(PLAINTEXT), "");
  configManager->saveConfigs(CONFIG_FILE);
  return {PLAINTEXT, 0};
}

void XQDatabase::setDBStrategy(const std::string& user, FallbackStrategy strategy) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  if (!configManager) return;
  const FallbackStrategy old = getDBStrategy(user).first;
  if (old == strategy) return;
  configManager->setConfig(getDBStrategyKey(user, true), static_cast<int>(strategy), "");
  configManager->saveConfigs(CONFIG_FILE);
  XQLog::debug() << "setDBStrategy new strategy: " << strategy << " old strategy: " << old;
}

void XQDatabase::updateDBStrategyRetryTimes(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const auto [strategy, retries] = getDBStrategy(user);
  if (strategy != MIGRATE) return;
  if (migrationFinished(user)) {
    // Removing the encrypted file now would lose the only copy: the user stays on it.
    XQLog::error() << "updateDBStrategyRetryTimes: the plain database was migrated already, strategy set to "
                   << static_cast<int>(ENCRYPT);
    setDBStrategy(user, ENCRYPT);
    return;
  }
  if (retries >= kMigrationRetries) {
    XQLog::debug() << "updateDBStrategyRetryTimes has retry times: " << retries
                   << " switch strategy to: " << static_cast<int>(PLAINTEXT);
    setDBStrategy(user, PLAINTEXT);
  } else if (const std::shared_ptr<XQConfigManager> configManager = getConfigManager()) {
    // A count below 0 stands for an attempt given back (see giveBackMigrationAttempt).
    int stored = 0;
    configManager->getConfig(getDBStrategyKey(user, true) + kRetrySuffix, stored, "");
    configManager->setConfig(getDBStrategyKey(user, true) + kRetrySuffix, std::max(stored, -1) + 1, "");
    configManager->saveConfigs(CONFIG_FILE);
  }
  // The next attempt starts from nothing.
  deleteDB(user, false);
}

bool XQDatabase::openPlaintext(const std::string& user, const std::string& uuid) {
  XQLog::debug() << "XQDatabase::openPlaintext";
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mOpenReport = OpenReport();
  }
  // A history gone or emptied since the last open, or one a write found damaged, is moved aside
  // (when there is a file) and reported like an unreadable file. The damage mark is taken at
  // every open: one left on a file that is gone would otherwise fall on its successor.
  const bool damaged = foundDamaged(plainDBPath(user));
  if (historyKept(user, plainDBPath(user), false) && !damaged) {
    open(user, uuid, false);
    if (checkTestTable(true, true) == 0) return true;
  }
  renameDBFile(user, false);
  open(user, uuid, false);
  return checkTestTable(true, true) == 0;
}

bool XQDatabase::openEncrypt(const std::string& user, const std::string& uuid) {
  XQLog::debug() << "XQDatabase::openEncrypt";
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mOpenReport = OpenReport();
    mKeyUnusable = false;
  }
  if (!hasCodec()) {
    // Without SQLCipher no database can be encrypted: the plain one is the only one to keep.
    XQLog::error() << "XQDatabase: this SQLite does not encrypt, the plain database is used";
    setDBStrategy(user, PLAINTEXT);
    open(user, uuid, false);
    return checkTestTable(true, true) == 0;
  }
  // A history gone or emptied since the last open (which SQLite would take for a new, empty
  // database), or one a write found damaged, is handled as an unreadable file. The damage mark is
  // taken at every open: one left on a file that is gone would otherwise fall on its successor.
  const bool damaged = foundDamaged(encryptDBPath(user));
  const bool kept = historyKept(user, encryptDBPath(user), true) && !damaged;
  if (kept && open(user, uuid, true) && checkTestTable(false, true) == 0) {
    removeMigratedPlainDB(user, uuid);
    return true;
  }

  const OpenReport report = lastOpenReport();
  if (kept && (!report.failed || report.transient)) {
    // The file opened but lacks its tables, or the disk or a lock stood in the way: nothing is
    // changed (no file moved, the strategy kept), so a later login tries the same file again.
    if (!report.failed) reportOpenFailure(SQLITE_ERROR, true);
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    deleteConnection(false, true);
    return false;
  }
  // The file cannot be read with the user's key (damaged, or its key database is): it is kept
  // aside for recovery and the user goes on with a new encrypted database, never a plain one.
  bool keyUnusable = false;
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    deleteConnection(false, true);
    keyUnusable = mKeyUnusable;
  }
  setAsideDamaged(encryptDBPath(user));
  if (keyUnusable) setAsideDamaged(passwordDBPath(user));
  if (open(user, uuid, true) && checkTestTable(true, true) == 0) {
    XQLog::error() << "XQDatabase::openEncrypt the unreadable database was set aside; a new encrypted one is open";
  } else {
    XQLog::error() << "XQDatabase::openEncrypt no new encrypted database could be opened";
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    deleteConnection(false, true);
  }
  // The report keeps the failure that was met, whatever the new database did.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mOpenReport.failed = true;
  mOpenReport.transient = false;
  mOpenReport.sqliteCode = report.sqliteCode;
  return false;
}

bool XQDatabase::continueMigration(const std::string& user, const std::string& uuid) {
  XQLog::debug() << "XQDatabase::continueMigration";
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mOpenReport = OpenReport();
  }
  if (migrationFinished(user)) {
    XQLog::error() << "XQDatabase::continueMigration the plain database was migrated already";
    setDBStrategy(user, ENCRYPT);
    return openEncrypt(user, uuid);
  }
  deleteDB(user, false);
  if (migrateDB(user, uuid)) {
    bool verified = false;
    {
      // The export left the new file open without its key. Closing it makes the encrypted open
      // below key it, also for a user whose database this store had open before.
      std::lock_guard<std::recursive_mutex> guard(mMutex);
      deleteConnection(false, true);
      verified = mExportVerified;
    }
    setDBStrategy(user, ENCRYPT);
    const bool opened = openEncrypt(user, uuid);
    if (opened && verified) {
      // Every row is in the encrypted database: the plain copy of the messages goes.
      sql::removeDatabaseFiles(plainDBPath(user));
      XQLog::info() << "XQDatabase::continueMigration removed the plain database";
    }
    return opened;
  }
  bool forNow = false;
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    forNow = mMigrationFailedForNow;
  }
  deleteDB(user, false);
  if (forNow) giveBackMigrationAttempt(user);
  open(user, uuid, false);
  return checkTestTable(true, true) == 0;
}

void XQDatabase::giveBackMigrationAttempt(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  if (!configManager) return;
  // The next check adds one to the count: stored one lower, it stays where it was.
  int stored = 0;
  configManager->getConfig(getDBStrategyKey(user, true) + kRetrySuffix, stored, "");
  configManager->setConfig(getDBStrategyKey(user, true) + kRetrySuffix, std::max(stored, 0) - 1, "");
  configManager->saveConfigs(CONFIG_FILE);
  XQLog::error() << "XQDatabase::continueMigration failed for want of room or for an I/O error; "
                    "it is tried again at the next login, not counted";
}

void XQDatabase::removeMigratedPlainDB(const std::string& user, const std::string& uuid) {
  const std::string plain = plainDBPath(user);
  if (plain.empty() || !XQPathUtil::isFileExist(plain)) return;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::string key = getEncryptKey(user, uuid);
  if (key.empty()) return;
  bool held = false;
  {
    // The encrypted file keyed as the open did, the plain one attached without a key.
    Connection check;
    if (!check.open(encryptDBPath(user)) || check.Key(key) != SQLITE_OK ||
        !sql::rowOrDone(check.StepSqlResult("PRAGMA cipher_page_size = " + std::to_string(mCipherPageSize) + ";")) ||
        !sql::rowOrDone(check.StepSql("ATTACH DATABASE ? AS plain KEY ?;", {plain, std::string()}))) {
      XQLog::error() << "XQDatabase could not compare the plain database left beside the encrypted one: "
                     << check.extendedErrorCode();
      return;
    }
    held = exportedRowsMatch(check, "plain", "main");
    check.StepSql("DETACH DATABASE plain;");
  }
  if (!held) {
    XQLog::error() << "XQDatabase a plain database lies beside the encrypted one and is kept: not every row is in both";
    return;
  }
  sql::removeDatabaseFiles(plain);
  XQLog::info() << "XQDatabase removed the plain database a migration had left beside the encrypted one";
}

bool XQDatabase::migrateDB(const std::string& user, const std::string& uuid) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mMigrationFailedForNow = false;
  replaceConnection(std::make_unique<Connection>());
  const std::string path = plainDBPath(user);
  if (path.empty() || !mConnection->open(path)) {
    XQLog::error() << "XQDatabase can not open plaintext DB";
    replaceConnection(nullptr);
    return false;
  }
  KeyTrouble trouble = KeyTrouble::NONE;
  int code = 0;
  const std::string key = getEncryptKey(user, uuid, trouble, code);
  if (key.empty()) {
    mMigrationFailedForNow = trouble == KeyTrouble::TRANSIENT && sql::isPassingFailure(code);
    XQLog::error() << "XQDatabase get encrypt key failed";
    return false;
  }
  saveExportDBVersion(user, getDBVersion());
  return exportEncryptedDB(nullptr, user, key, false);
}

bool XQDatabase::migrationFinished(const std::string& user) {
  const std::string plain = plainDBPath(user);
  if (!plain.empty() && XQPathUtil::isFileExist(plain)) return false;
  const std::string encrypted = encryptDBPath(user);
  return !encrypted.empty() && XQPathUtil::isFileExist(encrypted) && keyAnswer(user) != KeyAnswer::NONE;
}

bool XQDatabase::isEncryptDB(const std::string& user, const std::string&) {
  // A key database that cannot be read now is no user without a key: the encrypted open reads
  // the key again and fails for now, where a migration would start by removing the encrypted
  // file. One whose key can never be had back leaves the choice to the migration, which keeps a
  // plain history and, without one, takes the encrypted file for the history (kept aside).
  const std::string path = encryptDBPath(user);
  if (path.empty() || !XQPathUtil::isFileExist(path)) return false;
  const KeyAnswer key = keyAnswer(user);
  return key == KeyAnswer::HELD || key == KeyAnswer::UNKNOWN;
}

bool XQDatabase::hasKey(const std::string& user) { return keyAnswer(user) == KeyAnswer::HELD; }

bool XQDatabase::isNewUser(const std::string& user, const std::string&) {
  const std::string encrypted = encryptDBPath(user);
  if (!encrypted.empty() && XQPathUtil::isFileExist(encrypted)) return false;
  const std::string plain = plainDBPath(user);
  return plain.empty() || !XQPathUtil::isFileExist(plain);
}

bool XQDatabase::isPlainDBButEncryptPath(const std::string& user, bool subordinate) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::string path =
      subordinate ? (mPathUtil ? mPathUtil->dbPathForHashName(user, appKey(), mEncryptUtils.get(), SUBORDINATE_DB_FLAG)
                               : std::string())
                  : encryptDBPath(user);
  if (path.empty() || !XQPathUtil::isFileExist(path)) return false;
  Connection connection;
  if (!connection.open(path)) {
    XQLog::error() << "isPlainDBButEncryptPath can not open DB: " << path;
    return false;
  }
  if (checkTestTableforConnection(&connection) != 0) {
    XQLog::debug() << "isPlainDBButEncryptPath is false for DB: " << path;
    return false;
  }
  XQLog::debug() << "isPlainDBButEncryptPath is true for DB: " << path;
  return true;
}

bool XQDatabase::recoverToPlainDBName(const std::string& user, bool subordinate) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  XQLog::debug() << "XQDatabase::recoverToPlainDBName";
  if (!mPathUtil) return false;
  const std::string encrypted =
      subordinate ? mPathUtil->dbPathForHashName(user, appKey(), mEncryptUtils.get(), SUBORDINATE_DB_FLAG)
                  : encryptDBPath(user);
  const std::string plain =
      subordinate ? mPathUtil->dbPathForUser(user + "_" + SUBORDINATE_DB_FLAG) : plainDBPath(user);
  const bool renamed = XQPathUtil::renameFile(encrypted, plain);
  if (renamed) {
    XQLog::debug() << "XQDabase recoverToPlainDBName sucessfully for user: " << user << "; plainDB: " << plain;
  } else {
    XQLog::error() << "XQDabase recoverToPlainDBName failed for user: " << user << "; plainDB: " << plain;
  }
  return renamed;
}

void XQDatabase::CheckAndRecoverToPlainDBName(const std::string&) {}

}  // namespace tenvik
