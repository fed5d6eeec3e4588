// Opening a user's main database, plain or encrypted, with its readability test; setting an
// unreadable file aside and deleting a user's files.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQDatabaseConstants.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {

namespace {

uint32_t bigEndianAt(const unsigned char* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

long long pragmaNumber(Connection& connection, const char* pragma) {
  const std::shared_ptr<Statement> statement = connection.MakeStmt(pragma);
  if (!statement || statement->Step() != SQLITE_ROW) return -1;
  return statement->GetColumn(0).GetInt64();
}

// What the write-ahead log beside a database holds, read from its frame headers (plain even when
// the pages are encrypted).
struct LogContents {
  // The pages of the frames SQLite will replay: those of the current generation (their salts are
  // the log header's) up to the first frame whose checksum fails.
  std::set<uint32_t> pages;
  // Whether a frame of the current generation fails its checksum while a later frame of that
  // generation ends a transaction: SQLite stops reading at the failing frame, so the committed
  // transactions after it would be lost without a word, and the next write would overwrite them.
  // The failing frame's own commit mark does not count: a process killed while writing the last
  // frame of a transaction leaves that frame marked and unfinished, and that transaction never
  // reported itself stored.
  bool lostCommits = false;
  // The page size the header names; 0 without a log of ours.
  uint32_t pageSize = 0;
};

// Adds the 32-bit words of |data| (|size| a multiple of 8) to the running log checksum |sums|,
// reading each word big-endian or little-endian as the log's magic number says.
void addLogChecksum(const unsigned char* data, size_t size, bool bigEndian, uint32_t sums[2]) {
  const auto word = [&](size_t at) {
    const unsigned char* b = data + at;
    return bigEndian ? bigEndianAt(b)
                     : (static_cast<uint32_t>(b[3]) << 24) | (static_cast<uint32_t>(b[2]) << 16) |
                           (static_cast<uint32_t>(b[1]) << 8) | static_cast<uint32_t>(b[0]);
  };
  for (size_t at = 0; at + 8 <= size; at += 8) {
    sums[0] += word(at) + sums[1];
    sums[1] += word(at + 4) + sums[0];
  }
}

// Reads the write-ahead log at |path|; empty without a log or with an unreadable header.
LogContents readLogFile(const std::string& path) {
  LogContents contents;
  std::ifstream log(path, std::ios::binary);
  unsigned char header[32];
  if (!log.read(reinterpret_cast<char*>(header), sizeof(header))) return contents;
  const uint32_t magic = bigEndianAt(header);
  if (magic != 0x377f0682 && magic != 0x377f0683) return contents;
  const bool bigEndian = (magic & 1) != 0;
  uint32_t pageSize = bigEndianAt(header + 8);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return contents;
  contents.pageSize = pageSize;
  uint32_t sums[2] = {0, 0};
  addLogChecksum(header, 24, bigEndian, sums);
  // A header whose own checksum fails makes SQLite ignore the whole log: nothing is replayed.
  if (sums[0] != bigEndianAt(header + 24) || sums[1] != bigEndianAt(header + 28)) return contents;
  std::vector<unsigned char> frame(24 + static_cast<size_t>(pageSize));
  bool intact = true;
  for (std::streamoff at = sizeof(header);; at += static_cast<std::streamoff>(frame.size())) {
    log.seekg(at);
    if (!log.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) break;
    const bool current = std::memcmp(frame.data() + 8, header + 16, 8) == 0;
    if (intact) {
      if (current) {
        addLogChecksum(frame.data(), 8, bigEndian, sums);
        addLogChecksum(frame.data() + 24, pageSize, bigEndian, sums);
        intact = sums[0] == bigEndianAt(frame.data() + 16) && sums[1] == bigEndianAt(frame.data() + 20);
      } else {
        intact = false;
      }
      if (intact) {
        contents.pages.insert(bigEndianAt(frame.data()));
        continue;
      }
      continue;  // the first failing frame: only the frames after it can hold lost commits
    }
    if (current && bigEndianAt(frame.data() + 4) != 0) {
      contents.lostCommits = true;
      break;
    }
  }
  return contents;
}

// Whether the database file at |path| with its write-ahead log holds every page the open
// |connection| counts. A file cut short beside a log still opens and reads its first pages;
// only a later read past its end would show the loss.
bool holdsEveryPage(Connection& connection, const std::string& path) {
  const long long pageCount = pragmaNumber(connection, "PRAGMA page_count;");
  const long long pageSize = pragmaNumber(connection, "PRAGMA page_size;");
  std::error_code error;
  const auto fileSize = std::filesystem::file_size(path, error);
  if (pageCount <= 0 || pageSize <= 0 || error) return true;  // nothing to compare: the reads decide
  const long long filePages = static_cast<long long>(fileSize) / pageSize;
  if (filePages >= pageCount) return true;
  // Pages past the file's end are sound only while the log still holds them.
  const std::set<uint32_t> logged = readLogFile(path + "-wal").pages;
  for (long long page = filePages + 1; page <= pageCount; ++page) {
    if (logged.count(static_cast<uint32_t>(page)) == 0) {
      XQLog::error() << "XQDatabase file holds " << filePages << " of " << pageCount << " pages; page " << page
                     << " is nowhere";
      return false;
    }
  }
  return true;
}

// The cipher page sizes to key the encrypted file at |path| with, the likeliest first, given the
// page size its log's header names (0 without a log). New files get XQDatabase::kCipherPageSize;
// files of earlier releases have SQLCipher's default of XQDatabase::kLegacyCipherPageSize. The
// header of a log names its file's size (it is never encrypted); else a file whose length is no
// multiple of the new size is an old one.
std::vector<int> cipherPageSizes(const std::string& path, uint32_t logged) {
  if (logged == XQDatabase::kCipherPageSize || logged == XQDatabase::kLegacyCipherPageSize) {
    return {static_cast<int>(logged)};
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size == 0) return {XQDatabase::kCipherPageSize};
  if (size % XQDatabase::kCipherPageSize != 0) return {XQDatabase::kLegacyCipherPageSize};
  return {XQDatabase::kCipherPageSize, XQDatabase::kLegacyCipherPageSize};
}

// Whether the database at |path| with its write-ahead log |log| lost committed data in a way
// SQLite would pass over: a file emptied beside its log (SQLite then deletes the log and starts an
// empty database), or a log whose committed frames follow one that fails its checksum.
bool lostThroughDamage(const std::string& path, const LogContents& log) {
  std::error_code error;
  const auto fileSize = std::filesystem::file_size(path, error);
  if (error) return false;
  if (fileSize == 0 && !log.pages.empty()) {
    XQLog::error() << "XQDatabase file is empty beside a log of " << log.pages.size() << " pages";
    return true;
  }
  if (log.lostCommits) {
    XQLog::error() << "XQDatabase log holds committed frames after one that fails its checksum";
    return true;
  }
  return false;
}

// Whether the database at |path| has a log file before it is opened: the last connection to
// close removes it, so a process that ended with the file open (killed, crashed) leaves it.
bool logLeftBehind(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path + "-wal", error);
}

// The file beside the database at |path| that names the sends its last session could not write
// failed (leaveSendsUnsettled): a line each, "<0|1> <message id>", 1 for a chat-thread message.
std::string unsettledMark(const std::string& path) { return path + sql::kUnsettledSuffix; }

}  // namespace

bool XQDatabase::open(const std::string& user, const std::string& uuid, bool encrypt) {
  XQLog::debug() << (encrypt ? "XQDatabase::open encrypt " : "XQDatabase::open ");
  if (encrypt) return openEncryptDB(user, uuid, true);

  std::lock_guard<std::recursive_mutex> guard(mMutex);
  bool opened = false;
  bool endedUnclosed = false;
  if (!mConnection || user != mCurrentUser) {
    replaceConnection(std::make_unique<Connection>());
    const std::string path = plainDBPath(user);
    endedUnclosed = !path.empty() && logLeftBehind(path);
    if (path.empty() || lostThroughDamage(path, readLogFile(path + "-wal")) || !mConnection->open(path)) {
      deleteConnection(false, true);
      XQLog::debug() << "XQDatabase::open failed ";
      return false;
    }
    if (getDBVersion() == 0) {
      mConnection->ExecuteSql([this](Connection& connection) { createTableIfNotExist(connection); });
    }
    mCurrentUser = user;
    mOpenPath = path;
    opened = true;
  }
  performMigrationIfNecessary();
  if (endedUnclosed) failInterruptedSends();
  failUnsettledSends(mOpenPath);
  prepareMessageText();
  if (opened && checkTestTableforConnection(mConnection.get()) == 0) {
    tuneConnection();
    recordHistory(user, false);
  }
  openSubordinateDB(user, "", false);
  removeExpiredUploadInfos();
  XQLog::debug() << "XQDatabase::open end";
  return true;
}

bool XQDatabase::openEncryptDB(const std::string& user, const std::string& uuid, bool) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (mConnection && user == mCurrentUser) return true;

  const auto fail = [this](int code, bool transient) {
    XQLog::debug() << "XQDatabase openEncryptDB password DB failed";
    reportOpenFailure(code, transient);
    replaceConnection(nullptr);
    mCurrentUser.clear();
    return false;
  };
  replaceConnection(std::make_unique<Connection>());
  const std::string path = encryptDBPath(user);
  // Judged before the open, which makes a missing file, replays what is left of a damaged log and
  // overwrites the rest at its first write.
  const LogContents log = path.empty() ? LogContents{} : readLogFile(path + "-wal");
  const bool endedUnclosed = !path.empty() && logLeftBehind(path);
  if (!path.empty() && lostThroughDamage(path, log)) return fail(SQLITE_CORRUPT, false);
  const std::vector<int> pageSizes = path.empty() ? std::vector<int>{kCipherPageSize} : cipherPageSizes(path, log.pageSize);
  if (path.empty() || !mConnection->open(path)) {
    XQLog::error() << "XQDatabase can not open encrypt DB";
    return fail(SQLITE_CANTOPEN, true);
  }
  mCurrentUser = user;
  KeyTrouble trouble = KeyTrouble::NONE;
  int keyCode = 0;
  const std::string key = getEncryptKey(user, uuid, trouble, keyCode);
  if (key.empty()) {
    XQLog::error() << "XQDatabase get encrypt key failed";
    mKeyUnusable = trouble == KeyTrouble::UNUSABLE;
    return fail(keyCode, trouble != KeyTrouble::UNUSABLE);
  }
  // SQLCipher takes x'<64 hex digits>' as the 256-bit key itself and any other text as a pass
  // phrase; the key is handed over through the codec call, never in an SQL text.
  const bool raw = key.find_first_of("x'") != std::string::npos;
  XQLog::debug() << (raw ? "XQDatabase use raw key" : "XQDatabase use encrypt key");
  int readable = SQLITE_NOTADB;
  for (size_t attempt = 0; attempt < pageSizes.size() && sql::isUnreadableFile(readable); ++attempt) {
    // A page size that does not fit the file fails its first page's check: the next one is
    // tried on a new connection.
    if (attempt > 0) {
      replaceConnection(std::make_unique<Connection>());
      if (!mConnection->open(path)) return fail(SQLITE_CANTOPEN, true);
    }
    const int rc = mConnection->Key(key);
    if (rc != SQLITE_OK) {
      XQLog::error() << "XQDatabase bind key error";
      return fail(rc, true);
    }
    XQLog::debug() << "XQDatabase bind key result: " << rc;
    mCipherPageSize = pageSizes[attempt];
    if (!sql::rowOrDone(
            mConnection->StepSqlResult("PRAGMA cipher_page_size = " + std::to_string(mCipherPageSize) + ";"))) {
      XQLog::error() << "XQDatabase cipher page size not set: " << mConnection->extendedErrorCode();
      return fail(mConnection->extendedErrorCode(), true);
    }
    readable = checkTestTable(false, false);
  }
  if (readable != 0) {
    XQLog::debug() << "XQDatabase check key failed, break";
    return fail(readable, !sql::isUnreadableFile(readable));
  }
  if (!holdsEveryPage(*mConnection, path)) return fail(SQLITE_CORRUPT, false);
  // A database exported from a plain one starts at version 0: it gets its old version back, so
  // the upgrade ladder rather than the creation brings it up to date.
  if (getDBVersion() == 0) {
    const int exported = getExportDBVersion(user);
    if (exported != -1 && setDBVersion(exported)) saveExportDBVersion(user, -1);
  }
  openSubordinateDB(user, key, true);
  if (getDBVersion() == 0) {
    mConnection->ExecuteSql([this](Connection& connection) { createTableIfNotExist(connection); });
  }
  performMigrationIfNecessary();
  mOpenPath = path;
  if (endedUnclosed) failInterruptedSends();
  failUnsettledSends(path);
  prepareMessageText();
  tuneConnection();
  recordHistory(user, true);
  removeExpiredUploadInfos();
  XQLog::debug() << "XQDatabase::open encrypt end";
  return true;
}

bool XQDatabase::failInterruptedSends() {
  if (!mConnection) return false;
  bool written = true;
  for (const bool thread : {false, true}) {
    const char* table = thread ? THREAD_MSG_TABLE_NAME : MSG_TABLE_NAME;
    const std::string unsettled = sql::format("%s=%d AND %s<%d", COLUMN_MSG_DIRECTION, static_cast<int>(XQMessage::SEND),
                                              COLUMN_MSG_STATUS, static_cast<int>(XQMessage::SUCCEEDED));
    std::vector<std::string> ids;
    const std::shared_ptr<Statement> select =
        mConnection->MakeStmt(sql::format("SELECT %s FROM %s WHERE %s;", COLUMN_MSG_ID, table, unsettled.c_str()));
    while (select && select->Step() == SQLITE_ROW) ids.emplace_back(select->GetColumn(0).GetString());
    if (ids.empty()) continue;
    if (!sql::runDone(*mConnection, sql::format("UPDATE %s SET %s=%d WHERE %s;", table, COLUMN_MSG_STATUS,
                                                static_cast<int>(XQMessage::FAILED), unsettled.c_str()))) {
      XQLog::error() << "XQDatabase: " << ids.size() << " sends a process ended could not be written failed";
      written = false;
      continue;
    }
    XQLog::warning() << "XQDatabase: " << ids.size() << " sends a process ended before their answer are failed now";
    for (std::string& id : ids) mOpenReport.interruptedSends.emplace_back(std::move(id), thread);
  }
  return written;
}

void XQDatabase::failUnsettledSends(const std::string& path) {
  if (!mConnection || path.empty()) return;
  const std::string mark = unsettledMark(path);
  std::error_code error;
  if (!std::filesystem::exists(mark, error)) return;
  std::ifstream in(mark, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool written = true;
  if (text.find('\n') == std::string::npos) {
    // The disk had no room for the names: every send still under way is written failed.
    for (const bool thread : {false, true}) {
      written = sql::runDone(*mConnection, sql::format("UPDATE %s SET %s=%d WHERE %s=%d AND %s<%d;",
                                                       sql::messageTable(thread), COLUMN_MSG_STATUS,
                                                       static_cast<int>(XQMessage::FAILED), COLUMN_MSG_DIRECTION,
                                                       static_cast<int>(XQMessage::SEND), COLUMN_MSG_STATUS,
                                                       static_cast<int>(XQMessage::SUCCEEDED))) && written;
    }
  }
  // Only whole lines count: a line cut short names no message.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ') continue;
    const bool thread = line[0] == '1';
    const std::string id = line.substr(2);
    if (!sql::runDone(*mConnection,
                      sql::format("UPDATE %s SET %s=%d WHERE %s=? AND %s=%d AND %s<%d;", sql::messageTable(thread),
                                  COLUMN_MSG_STATUS, static_cast<int>(XQMessage::FAILED), COLUMN_MSG_ID,
                                  COLUMN_MSG_DIRECTION, static_cast<int>(XQMessage::SEND), COLUMN_MSG_STATUS,
                                  static_cast<int>(XQMessage::SUCCEEDED)),
                      {id})) {
      written = false;
    }
  }
  if (!written) {
    XQLog::error() << "XQDatabase: sends a logout left unsettled could not be written failed";
    return;
  }
  std::filesystem::remove(mark, error);
}

bool XQDatabase::leaveSendsUnsettled(const std::vector<std::pair<std::string, bool>>& sends) {
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (!mConnection || mOpenPath.empty()) return false;
    path = unsettledMark(mOpenPath);
  }
  std::ofstream mark(path, std::ios::out | std::ios::app | std::ios::binary);
  for (const auto& [id, thread] : sends) mark << (thread ? '1' : '0') << ' ' << id << '\n';
  mark.flush();
  const bool left = static_cast<bool>(mark);
  if (!left) XQLog::error() << "XQDatabase: the sends a logout left unsettled could not be noted";
  return left;
}

std::optional<uintmax_t> XQDatabase::availableBytes() {
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (!mConnection || mCurrentUser.empty()) return std::nullopt;
    path = plainDBPath(mCurrentUser);
  }
  if (path.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(std::filesystem::path(path).parent_path(), error);
  if (error) return std::nullopt;
  return space.available;
}

XQDatabase::OpenReport XQDatabase::lastOpenReport() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mOpenReport;
}

void XQDatabase::reportOpenFailure(int code, bool transient) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mOpenReport.failed = true;
  mOpenReport.transient = transient;
  mOpenReport.sqliteCode = code;
  XQLog::error() << "XQDatabase open failed, SQLite code " << code << (transient ? " (transient)" : " (unreadable)");
}

bool XQDatabase::historyKept(const std::string& user, const std::string& path, bool encrypted) {
  if (path.empty()) return true;
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) return true;  // nothing to judge by: the open decides
  if (exists) {
    const auto size = std::filesystem::file_size(path, error);
    // A file with pages, or an empty one beside a log with frames, is judged at the open.
    if (error || size > 0 || !readLogFile(path + "-wal").pages.empty()) return true;
  }
  if (!hadHistory(user, encrypted)) return true;
  if (exists) {
    XQLog::error() << "XQDatabase the database file is empty and no log holds its pages: " << path;
    reportOpenFailure(SQLITE_CORRUPT, false);
    return false;
  }
  XQLog::error() << "XQDatabase the database file is gone: " << path;
  reportOpenFailure(SQLITE_CANTOPEN, false);
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mOpenReport.missingPaths.push_back(path);
  // A log left without its file is all that remains of the history, and the new file made at
  // that name must not meet it: it is kept aside.
  const std::string target = damagedName(path);
  for (const char* suffix : sql::kCompanionSuffixes) {
    if (!XQPathUtil::isFileExist(path + suffix)) continue;
    if (XQPathUtil::renameFile(path + suffix, target + suffix)) {
      mOpenReport.setAsidePaths.push_back(target + suffix);
    } else {
      XQLog::error() << "XQDatabase could not set aside the file left beside the missing database: " << path + suffix;
    }
  }
  return false;
}

bool XQDatabase::foundDamaged(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (path.empty()) return false;
  // Either mark counts only for the very file it was made for: one whose file is gone, or was set
  // aside and replaced by a new one, spares the file now there.
  const std::optional<XQDamageMark::Identity> here = XQDamageMark::identityAt(path);
  bool marked = false;
  if (mDamagedFile && mDamagedFile->path == path) {
    marked = here && mDamagedFile->identity == XQDamageMark::text(*here);
    mDamagedFile.reset();
  }
  marked = XQDamageMark::names(path, here) || marked;
  if (!marked) return false;
  XQLog::error() << "XQDatabase a write found the database damaged: " << path;
  reportOpenFailure(SQLITE_CORRUPT, false);
  return true;
}

void XQDatabase::markDamaged() {
  if (!mFoundDamagedHere) {
    XQLog::error() << "XQDatabase write found the database damaged; it is set aside at the next open";
  }
  mFoundDamagedHere = true;
  if (mDamageMarkKept || !mConnection) return;
  // Only the file this connection has open is marked, and only while it stands at its name:
  // another store object or process may have set it aside and made a sound one there.
  const std::optional<XQDamageMark::Identity> identity = XQDamageMark::ofOpenFile(*mConnection, mOpenPath);
  if (!identity) {
    XQLog::error() << "XQDatabase the damaged database no longer stands at its name; nothing is marked: " << mOpenPath;
    return;
  }
  mDamagedFile = DamagedFile{mOpenPath, XQDamageMark::text(*identity)};
  mDamageMarkKept = XQDamageMark::write(mOpenPath, *identity);
  if (!mDamageMarkKept) {
    XQLog::error() << "XQDatabase could not keep the damage mark beside the database; only this process sets it aside: "
                   << mOpenPath;
  }
}

// "<name>_<ms>.db" would be the database of the user named "<name>_<ms>" (or, for an encrypted
// file, "<hash name>_<ms>"), whose login would open, migrate or move another user's history: no
// user's database name ends in ".damaged".
std::string XQDatabase::damagedName(const std::string& path) {
  std::string stem = path;
  if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".db") == 0) stem.resize(stem.size() - 3);
  return stem + "_" + XQTimeUtil::strTimestamp() + ".db.damaged";
}

bool XQDatabase::setAsideDamaged(const std::string& path) {
  if (path.empty() || !XQPathUtil::isFileExist(path)) return false;
  const std::string target = damagedName(path);
  if (!sql::moveDatabaseFiles(path, target)) {
    XQLog::error() << "XQDatabase could not set the unreadable database aside: " << path;
    return false;
  }
  XQLog::error() << "XQDatabase kept the unreadable database aside as " << target;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mOpenReport.setAsidePaths.push_back(target);
  return true;
}

bool XQDatabase::hasCodec() {
  static const bool codec = [] {
    Connection probe;
    if (!probe.open(":memory:")) return false;
    const std::shared_ptr<Statement> statement = probe.MakeStmt("PRAGMA cipher_version;");
    return statement && statement->Step() == SQLITE_ROW;
  }();
  return codec;
}

int XQDatabase::checkTestTable(bool deleteOnFailure, bool checkMessageTable) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  int result = checkTestTableforConnection(mConnection.get());
  if (checkMessageTable && result == 0) {
    result = 1;
    const std::shared_ptr<Statement> statement = mConnection->MakeStmt(
        sql::format("SELECT name FROM sqlite_master WHERE type='table' AND name='%s';", MSG_TABLE_NAME));
    if (statement && statement->Step() == SQLITE_ROW) {
      const std::string name = statement->GetColumn("name");
      XQLog::debug() << "XQDatabase checkTestTable check table name: " << name;
      result = name == MSG_TABLE_NAME ? 0 : 1;
    }
  }
  if (result != 0) {
    XQLog::error() << "XQDatabase checkTestTable mConnection attach failed, result: " << result;
    if (deleteOnFailure) deleteConnection(false, true);
  }
  return result;
}

int XQDatabase::checkTestTableforConnection(Connection* connection) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (connection == nullptr) {
    XQLog::error() << "XQDatabase checkTestTableforConnection mConnection is null";
    return 1;
  }
  // Fails (26, "file is not a database") when the key in force does not fit the file.
  const int rc = connection->StepSqlResult("SELECT count(*) FROM sqlite_master;");
  return rc == SQLITE_ROW ? 0 : rc;
}

bool XQDatabase::renameDBFile(const std::string& user, bool encrypted) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  XQLog::debug() << "XQDatabase::renameDBFile";
  const std::string source = encrypted ? encryptDBPath(user) : plainDBPath(user);
  if (source.empty() || !XQPathUtil::isFileExist(source)) return false;
  const std::string target = damagedName(source);
  const bool renamed = sql::moveDatabaseFiles(source, target);
  if (!renamed) {
    XQLog::error() << (encrypted ? "XQDabase renameDBFile failed: encrypted DB" : "XQDabase renameDBFile failed: plain db");
  } else {
    mOpenReport.setAsidePaths.push_back(target);
  }
  return renamed;
}

void XQDatabase::deleteDB(const std::string& user, bool plain) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // With their journals and logs: a journal left by a failed write would be played back into
  // the next file made under the same name.
  if (plain) {
    sql::removeDatabaseFiles(plainDBPath(user));
    return;
  }
  sql::removeDatabaseFiles(encryptDBPath(user));
  sql::removeDatabaseFiles(passwordDBPath(user));
}

}  // namespace tenvik
