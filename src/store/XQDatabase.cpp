// The store object itself: construction and destruction, closing and the per-user file names.
#include "src/store/XQDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "foundation/XQEncryptUtils.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQTaskQueue.h"
#include "src/config/XQConfigManager.h"
#include "src/store/XQDatabaseSql.h"

namespace tenvik {

XQDatabase::XQDatabase(std::shared_ptr<XQPathUtil> pathUtil)
    : mPathUtil(std::move(pathUtil)),
      mNeutralCallback(std::make_shared<XQCallback>(
          mObserverHandle, [] { return true; }, [](std::shared_ptr<XQError>) { return true; }, [](int) {})),
      mTaskQueue(XQTaskQueue::create(1, "XQDatabaseQueue")) {
  mEncryptUtils = XQEncryptUtils::createInstance();
}

XQDatabase::~XQDatabase() {
  close();
  mEncryptUtils.reset();
  if (mTaskQueue) {
    // Waits for a task already running; the others never run.
    mTaskQueue->clearTask();
    mTaskQueue.reset();
  }
  mNeutralCallback.reset();
  mObserverHandle.disable();
}

void XQDatabase::updatePath(std::shared_ptr<XQPathUtil> pathUtil) { mPathUtil = std::move(pathUtil); }

void XQDatabase::setConfigManager(std::shared_ptr<XQConfigManager> configManager) {
  std::lock_guard<std::recursive_mutex> guard(mConfigMutex);
  mConfigManager = std::move(configManager);
}

std::shared_ptr<XQConfigManager> XQDatabase::getConfigManager() {
  std::lock_guard<std::recursive_mutex> guard(mConfigMutex);
  return mConfigManager;
}

void XQDatabase::deleteConnection(bool subordinate, bool clearUser) {
  XQLog::debug() << "XQDatabase::deleteConnection, isSubordinate: " << (subordinate ? 1 : 0)
                 << " isClearUser: " << (clearUser ? 1 : 0);
  if (subordinate) {
    mSubordinateConnection.reset();
    return;
  }
  if (!mConnection) return;
  replaceConnection(nullptr);
  if (clearUser) mCurrentUser.clear();
}

void XQDatabase::close() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  XQLog::debug() << "XQDatabase::close";
  replaceConnection(nullptr);
  clearMessageCache();
  std::lock_guard<std::recursive_mutex> subordinateGuard(mSubordinateMutex);
  mSubordinateConnection.reset();
}

bool XQDatabase::isOpen() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection != nullptr;
}

bool XQDatabase::isOpenFor(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mConnection != nullptr && !user.empty() && mCurrentUser == user;
}

void XQDatabase::clearMessageCache() {
  mMessageCache.runLocked([&] {
    mMessageCache.clear();
    mMessageCacheSweepAt = kMessageCacheSweepMinimum;
  });
}

// ---- Transactions ------------------------------------------------------------------------------------

namespace {
thread_local int tLastQueryError = 0;
// Write transactions of this thread in progress (on any store).
thread_local int tWriting = 0;
// Read scopes of this thread in progress.
thread_local int tReadDepth = 0;

// The text of the first column of |statement|'s first row; empty when none.
std::string scalarText(Connection& connection, const std::string& statement) {
  const std::shared_ptr<Statement> prepared = connection.MakeStmt(statement);
  if (!prepared || prepared->Step() != SQLITE_ROW) return {};
  const char* text = prepared->GetColumn(0).GetText();
  return text != nullptr ? text : "";
}

// The number in the first column of |statement|'s first row; -1 when none.
long long scalarNumber(Connection& connection, const std::string& statement) {
  const std::shared_ptr<Statement> prepared = connection.MakeStmt(statement);
  if (!prepared || prepared->Step() != SQLITE_ROW) return -1;
  return prepared->GetColumn(0).GetInt64();
}

// Whether SQLite's |code| says the disk had no room (or refused a write for want of it). A full
// disk met while syncing, growing the shared-memory index or creating a journal, or a quota, reaches
// SQLite as an I/O or open error whose system errno (|systemErrno|) says so.
bool lackOfSpace(int code, int systemErrno = 0) {
  const int primary = code & 0xff;
  if (primary == SQLITE_FULL) return true;
  return (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && (systemErrno == ENOSPC || systemErrno == EDQUOT);
}

// Runs a setting statement on |connection|; whether it ran.
bool applySetting(Connection& connection, const std::string& statement) {
  const int rc = connection.StepSqlResult(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    XQLog::error() << "XQDatabase setting failed (" << statement << "): " << connection.extendedErrorCode();
    return false;
  }
  return true;
}
}  // namespace

XQDatabase::ReadScope::ReadScope(XQDatabase& store) : mLock(store.mMutex), mConnection(store.mConnection.get()) {
  if (tReadDepth++ == 0) tLastQueryError = 0;
}

XQDatabase::ReadScope::~ReadScope() { --tReadDepth; }

std::shared_ptr<Statement> XQDatabase::ReadScope::prepare(const std::string& text, const Connection::Values& values) {
  if (mConnection == nullptr) return nullptr;
  std::shared_ptr<Statement> statement = mConnection->MakeStmt(text, values);
  if (!statement) setQueryError(mConnection->extendedErrorCode(), "XQDatabase query");
  return statement;
}

void XQDatabase::replaceConnection(std::unique_ptr<Connection> next) {
  if (mWriteDepth > 0) --tWriting;
  mWriteDepth = 0;
  mWriteJoined = false;
  mWriteFailed = false;
  mAfterCommit.clear();
  mMessageTextReady = false;
  mCipherPageSize = 0;
  mLogNeedsShrinking = false;
  mFoundDamagedHere = false;
  mDamageMarkKept = false;
  mConnection = std::move(next);
}

void XQDatabase::setPageCacheSize(int kib) {
  if (kib <= 0) return;
  mPageCacheKiB = kib;
  const std::string setting = "PRAGMA cache_size=-" + std::to_string(kib) + ";";
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (mConnection) applySetting(*mConnection, setting);
}

void XQDatabase::tuneConnection() {
  if (!mConnection) return;
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(mPageCacheKiB.load()) + ";";
  // WAL: a commit appends to the log without rewriting pages. synchronous=NORMAL syncs the log at
  // checkpoints only: every commit survives a crash of the application; a power cut may lose the
  // last commits, never the file's integrity.
  const bool wal = mConnection->StepSqlResult("PRAGMA journal_mode=WAL;") == SQLITE_ROW &&
                   scalarText(*mConnection, "PRAGMA journal_mode;") == "wal";
  applySetting(*mConnection, "PRAGMA synchronous=NORMAL;");
  applySetting(*mConnection, "PRAGMA temp_store=MEMORY;");
  if (wal) {
    // The log is folded back into the file once it holds kLogCheckpointBytes, whatever the page
    // size (4 KiB pages, or 1 KiB ones in files of earlier releases), or sooner on a disk short
    // of room (foldLogAfterCommit), and a log that grew further (a long transaction, a reader in
    // the way) is cut back to that size when it starts over: on a small disk the log must not
    // take the room the messages need.
    const long long pageSize = scalarNumber(*mConnection, "PRAGMA page_size;");
    mLogPageSize = pageSize > 0 ? pageSize : kCipherPageSize;
    mLogFoldFrames = std::max<long long>(1, kLogCheckpointBytes / mLogPageSize);
    sqlite3_wal_hook(mConnection->handle(), &XQDatabase::foldLogAfterCommit, this);
    applySetting(*mConnection, "PRAGMA journal_size_limit=" + std::to_string(kLogCheckpointBytes) + ";");
    // A log left by the last run (its closing fold failed on a full disk, or it was killed) is
    // folded back and emptied now rather than kept until it fills up again.
    mLogNeedsShrinking = true;
    shrinkLog();
  }
  applySetting(*mConnection, cache);
}

void XQDatabase::shrinkLog() {
  if (!mConnection || mConnection->inTransaction()) return;
  // Every frame goes back into the file and the log is cut to nothing; readers in the way (or a
  // disk still too full for the file to grow) leave it for the next write to try again.
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt("PRAGMA wal_checkpoint(TRUNCATE);");
  const int rc = statement ? statement->Step() : SQLITE_ERROR;
  const bool done = rc == SQLITE_ROW && statement->GetColumn(0).GetInt() == 0;
  if (!done) {
    XQLog::debug() << "XQDatabase log not folded back yet: " << (rc == SQLITE_ROW ? SQLITE_BUSY : rc);
    return;
  }
  mLogNeedsShrinking = false;
}

int XQDatabase::foldLogAfterCommit(void* context, sqlite3* handle, const char* name, int frames) {
  XQDatabase& store = *static_cast<XQDatabase*>(context);
  // Folding the log back writes its pages into the file, which may grow by as much as the log
  // holds. Once the disk has less than twice that left, the log is folded and emptied at once,
  // while the fold still fits: a log left to grow would take the room its own fold needs, and
  // every later write would be refused though the messages fit the disk.
  const long long logBytes = static_cast<long long>(frames) * store.mLogPageSize;
  const char* file = sqlite3_db_filename(handle, name);
  std::error_code error;
  const std::filesystem::space_info room =
      std::filesystem::space(std::filesystem::path(file != nullptr ? file : "").parent_path(), error);
  if (!error && room.available < static_cast<uintmax_t>(2 * logBytes)) {
    sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  } else if (frames >= store.mLogFoldFrames) {
    sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // The commit stands whatever the fold did; a fold that failed is tried again after the next.
  return SQLITE_OK;
}

int XQDatabase::lastQueryError() { return tLastQueryError; }

std::string XQDatabase::refusedWriteText(const std::string& what) {
  std::string text = what + ": the local store refused the write";
  if (tLastQueryError != 0) text += " (SQLite code " + std::to_string(tLastQueryError) + ")";
  return text;
}

void XQDatabase::clearLastQueryError() { tLastQueryError = 0; }

bool XQDatabase::lastRefusalLackedSpace() {
  return lackOfSpace(StatementCache::lastFailure(), StatementCache::lastFailureErrno());
}

void XQDatabase::forgetLastRefusal() { StatementCache::forgetFailure(); }

std::optional<uintmax_t> XQDatabase::availableAtLastRefusal() {
  if (!lastRefusalLackedSpace()) return std::nullopt;
  return StatementCache::lastFailureAvailable();
}

void XQDatabase::setQueryError(int code, const char* what) {
  tLastQueryError = code;
  if (code != 0) XQLog::error() << what << " stopped by SQLite error " << code;
}

bool XQDatabase::runInTransaction(const std::function<bool()>& work) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!beginWrite()) return false;
  return endWrite(work());
}

bool XQDatabase::runInBatch(const std::function<bool()>& work) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!beginWrite()) return false;
  const bool done = work();
  return endWrite(true) && done;
}

bool XQDatabase::beginWrite() {
  if (!mConnection) return false;
  if (mWriteDepth > 0 || mConnection->inTransaction()) {
    // Joins the transaction in progress; one that a statement of its own opened stays its owner's
    // to end.
    if (mWriteDepth == 0) {
      mWriteJoined = true;
      mWriteFailed = false;
      mAfterCommit.clear();
      ++tWriting;
    }
    ++mWriteDepth;
    return true;
  }
  const int rc = mConnection->StepSqlResult("BEGIN TRANSACTION;");
  if (rc != SQLITE_DONE) {
    XQLog::error() << "XQDatabase begin transaction failed: " << mConnection->extendedErrorCode() << ", "
                   << mConnection->errorMessage();
    return false;
  }
  mWriteDepth = 1;
  mWriteJoined = false;
  mWriteFailed = false;
  mFailuresAtBegin = StatementCache::failuresNoted();
  mAfterCommit.clear();
  ++tWriting;
  return true;
}

bool XQDatabase::endWrite(bool succeeded) {
  if (!succeeded) mWriteFailed = true;
  if (mWriteDepth > 1) {
    --mWriteDepth;
    return succeeded;
  }
  const bool owner = mWriteDepth == 1 && !mWriteJoined && mConnection;
  if (mWriteDepth == 1) --tWriting;
  mWriteDepth = 0;
  std::vector<std::shared_ptr<XQMessage>> live;
  live.swap(mAfterCommit);
  if (!owner) {
    const bool joinedOk = !mWriteFailed;
    mWriteFailed = false;
    if (joinedOk) {
      for (const std::shared_ptr<XQMessage>& message : live) insertMessageToCache(message);
    }
    return joinedOk;
  }
  bool committed = false;
  if (!mWriteFailed && !mConnection->inTransaction()) {
    // SQLite rolled the transaction back itself (a full disk or an I/O error in one statement).
    XQLog::error() << "XQDatabase transaction was rolled back by SQLite: " << mConnection->extendedErrorCode();
  } else if (!mWriteFailed) {
    const int rc = mConnection->StepSqlResult("COMMIT TRANSACTION;");
    committed = rc == SQLITE_DONE;
    if (!committed) {
      XQLog::error() << "XQDatabase commit failed: " << mConnection->extendedErrorCode() << ", "
                     << mConnection->errorMessage();
    }
  }
  mWriteFailed = false;
  if (!committed) {
    // Read before the rollback, which resets it.
    if (lackOfSpace(mConnection->extendedErrorCode())) mLogNeedsShrinking = true;
    // A file damaged in pages the open did not read refuses every write that meets them, however
    // often it is tried: the next open sets it aside.
    const bool failedHere = StatementCache::failuresNoted() != mFailuresAtBegin;
    const int failure = StatementCache::lastFailure();
    bool damaged = failedHere && sql::isUnreadableFile(failure);
    // A failed commit may leave the transaction open; SQLite may also have rolled it back itself.
    if (mConnection->inTransaction()) {
      const int rc = mConnection->StepSqlResult("ROLLBACK TRANSACTION;");
      if (rc != SQLITE_DONE) XQLog::error() << "XQDatabase rollback failed: " << rc;
    }
    // An encrypted page that fails its check may surface as a plain error only (the commit
    // failing with "SQL logic error"): the file's own check, once the write is rolled back, tells
    // such damage from a plain error on a sound file.
    if (!damaged && failedHere && (failure & 0xff) == SQLITE_ERROR) {
      damaged = mFoundDamagedHere || !checksWhole();
    }
    if (damaged) markDamaged();
    return false;
  }
  // The first write that succeeds after one refused for want of space gives the room the log
  // took back.
  if (mLogNeedsShrinking) shrinkLog();
  if (mAfterCommitHook) mAfterCommitHook();
  mMessageCache.runLocked([&] {
    for (const std::shared_ptr<XQMessage>& message : live) insertMessageToCache(message);
  });
  return true;
}

bool XQDatabase::checksWhole() {
  if (!mConnection || mConnection->inTransaction()) return true;
  const std::shared_ptr<Statement> statement = mConnection->MakeStmt("PRAGMA main.quick_check(1);");
  // A check that cannot be prepared answers with the cause its preparing noted.
  const int rc = statement ? statement->Step() : StatementCache::lastFailure();
  if (rc == SQLITE_ROW) {
    const std::string verdict = statement->GetColumn(0).GetString();
    if (verdict == "ok") return true;
    XQLog::error() << "XQDatabase check of the database found: " << verdict;
    return false;
  }
  XQLog::error() << "XQDatabase check of the database failed: " << rc;
  // Only a page that cannot be read (or decrypted) is damage; a full disk or a busy file is not.
  return !(sql::isUnreadableFile(rc) || (rc & 0xff) == SQLITE_ERROR);
}

std::shared_ptr<XQMessage> XQDatabase::knownMessageWithID(const std::string& msgId) {
  if (tWriting > 0) {
    // This thread writes (and holds the store lock): a row it stored in the open transaction
    // stands for the message it stored.
    for (const std::shared_ptr<XQMessage>& message : mAfterCommit) {
      if (message && message->msgId() == msgId) return message;
    }
  }
  return cachedMessageWithID(msgId);
}

void XQDatabase::registerAfterCommit(const std::shared_ptr<XQMessage>& message) {
  if (mWriteDepth > 0) {
    mAfterCommit.push_back(message);
  } else {
    insertMessageToCache(message);
  }
}

// ---- Files -----------------------------------------------------------------------------------------

std::string XQDatabase::currentUser() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mCurrentUser;
}

std::string XQDatabase::appKey() {
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  return configManager ? configManager->appKey() : std::string();
}

std::string XQDatabase::plainDBPath(const std::string& user) {
  return mPathUtil ? mPathUtil->dbPathForUser(user) : std::string();
}

std::string XQDatabase::encryptDBPath(const std::string& user) {
  return mPathUtil ? mPathUtil->dbPathForHashName(user, appKey(), mEncryptUtils.get(), "") : std::string();
}

std::string XQDatabase::passwordDBPath(const std::string& user) {
  return mPathUtil ? mPathUtil->dbPasswordPathForHashName(user, appKey(), mEncryptUtils.get()) : std::string();
}

}  // namespace tenvik
