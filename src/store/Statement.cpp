/*
 * Runs prepared statements and keeps them for reuse by SQL text. An entry leaves the cache through
 * take, belongs to one Statement while it is bound, stepped and read, and comes back through give
 * in that Statement's destructor. Stepping goes through StatementCache::step, which notes a
 * failure for the calling thread and retires kept statements when the schema may have changed. The
 * generation number rises with each such change, and an entry from an earlier generation is not
 * kept.
 */
#include "src/store/Statement.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/XQLog.h"

namespace tenvik {

StatementCache::~StatementCache() { clear(); }

StatementCache::Entry StatementCache::take(const std::string& sql) {
  std::lock_guard<std::mutex> guard(mMutex);
  const auto found = mEntries.find(sql);
  if (found == mEntries.end()) {
    Entry fresh;
    fresh.generation = mGeneration;
    return fresh;
  }
  // An Entry does not finalize its statement when it goes, so from here the caller owns it and
  // must give it back or finalize it.
  Entry entry = std::move(found->second);
  mEntries.erase(found);
  return entry;
}

void StatementCache::give(const std::string& sql, Entry entry) {
  // Done before the entry can be found again: the next holder starts afresh with no old values,
  // and the cache keeps no pointer to a text bound by BindBorrowed.
  sqlite3_reset(entry.statement);
  sqlite3_clear_bindings(entry.statement);
  {
    std::lock_guard<std::mutex> guard(mMutex);
    // A statement taken at generation 3 and given back at 4 is finalized below. The text can be
    // present already when two Statements of the same SQL lived at once; the first one back is
    // kept.
    if (!entry.changesSchema && entry.generation == mGeneration && mEntries.size() < kCapacity &&
        mEntries.find(sql) == mEntries.end()) {
      mEntries.emplace(sql, std::move(entry));
      return;
    }
  }
  sqlite3_finalize(entry.statement);
}

void StatementCache::schemaChanged() {
  std::lock_guard<std::mutex> guard(mMutex);
  ++mGeneration;
  // The statement being stepped is not in the map, so it is not finalized under its holder.
  for (auto& [sql, entry] : mEntries) sqlite3_finalize(entry.statement);
  mEntries.clear();
}

void StatementCache::clear() {
  std::lock_guard<std::mutex> guard(mMutex);
  // mGeneration stays as it is, so a statement still held can be kept again when it comes back.
  for (auto& [sql, entry] : mEntries) sqlite3_finalize(entry.statement);
  mEntries.clear();
}

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement)
    : mConnection(connection), mStatement(statement) {}

Statement::Statement(sqlite3* connection, StatementCache::Entry entry, std::weak_ptr<StatementCache> cache,
                     std::string sql)
    : mConnection(connection),
      mStatement(entry.statement),
      mColumns(std::move(entry.columns)),
      mCache(std::move(cache)),
      mSql(std::move(sql)),
      mGeneration(entry.generation),
      mChangesSchema(entry.changesSchema) {}

Statement::~Statement() {
  // The lock fails for a Statement made without a cache and once the connection has dropped its
  // cache. Finalizing a null statement does nothing.
  if (const std::shared_ptr<StatementCache> cache = mCache.lock()) {
    cache->give(mSql, {mStatement, std::move(mColumns), mGeneration, mChangesSchema});
  } else {
    sqlite3_finalize(mStatement);
  }
}

namespace {
thread_local int tLastFailure = 0;
thread_local int tLastFailureErrno = 0;
thread_local std::optional<uintmax_t> tLastFailureAvailable;
thread_local unsigned long long tFailuresNoted = 0;
}  // namespace

void StatementCache::noteFailure(sqlite3* connection) {
  ++tFailuresNoted;
  tLastFailure = sqlite3_extended_errcode(connection);
  tLastFailureErrno = sqlite3_system_errno(connection);
  tLastFailureAvailable.reset();
  // Read right away: room freed a moment after the refusal (the user deleting files while the
  // caller still handles it) must count as room the disk did not have.
  const int primary = tLastFailure & 0xff;
  // The low byte of an extended code is the primary one: 778 (SQLITE_IOERR_WRITE) & 0xff is 10,
  // SQLITE_IOERR.
  if (primary != SQLITE_FULL && primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return;
  const char* file = sqlite3_db_filename(connection, "main");
  if (!file || !*file) return;
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(std::filesystem::path(file).parent_path(), error);
  if (!error) tLastFailureAvailable = space.available;
}

int StatementCache::lastFailure() { return tLastFailure; }

unsigned long long StatementCache::failuresNoted() { return tFailuresNoted; }

int StatementCache::lastFailureErrno() { return tLastFailureErrno; }

std::optional<uintmax_t> StatementCache::lastFailureAvailable() { return tLastFailureAvailable; }

// tFailuresNoted is left alone, so a count taken earlier still shows that a statement failed
// since.
void StatementCache::forgetFailure() {
  tLastFailure = 0;
  tLastFailureErrno = 0;
  tLastFailureAvailable.reset();
}

int StatementCache::step(sqlite3* connection, sqlite3_stmt* statement, bool changesSchema,
                         const std::weak_ptr<StatementCache>& cache) {
  // Read before the step, as a rollback turns autocommit back on. A full disk that ends the
  // transaction gives 0 before and 1 after, so rolledBack is true; a busy step that leaves it open
  // gives 0 both times.
  const bool inTransaction = sqlite3_get_autocommit(connection) == 0;
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) noteFailure(connection);
  // A failure may roll the open transaction back (a conflict resolved by rollback, a full disk),
  // and with it a schema change the transaction held.
  const bool rolledBack =
      inTransaction && rc != SQLITE_ROW && rc != SQLITE_DONE && sqlite3_get_autocommit(connection) != 0;
  if (changesSchema || rolledBack) {
    if (const std::shared_ptr<StatementCache> kept = cache.lock()) kept->schemaChanged();
  }
  return rc;
}

int Statement::Step() {
  const int rc = StatementCache::step(mConnection, mStatement, mChangesSchema, mCache);
  // Later rows leave the flag alone, so the names are not compared again for each row.
  if (!mStepped) {
    mStepped = true;
    mColumnsChecked = false;
  }
  return rc;
}

Column Statement::GetColumn(int index) { return Column(mStatement, index); }

Column Statement::GetColumn(const std::string& name) {
  // Names match exactly, letter case included: "ID" does not find "id", and the Column made with
  // -1 then reads as NULL.
  const std::map<std::string, int>* columns = columnIndexMap();
  const auto found = columns->find(name);
  return Column(mStatement, found == columns->end() ? -1 : found->second);
}

bool Statement::columnsUnchanged() const {
  const int count = sqlite3_column_count(mStatement);
  if (static_cast<size_t>(count) != mColumns->names.size()) return false;
  for (int index = 0; index < count; ++index) {
    const char* name = sqlite3_column_name(mStatement, index);
    if (mColumns->names[index] != (name != nullptr ? name : "")) return false;
  }
  return true;
}

const std::map<std::string, int>* Statement::columnIndexMap() {
  // Take kept names id, name and a table remade as name, id: both count 2, but names[0] differs,
  // so the map is built again and name gives 0 instead of 1.
  if (mColumns && !mColumnsChecked && !columnsUnchanged()) mColumns.reset();
  if (!mColumns) {
    mColumns = std::make_unique<ColumnNames>();
    const int count = sqlite3_column_count(mStatement);
    for (int index = 0; index < count; ++index) {
      const char* name = sqlite3_column_name(mStatement, index);
      mColumns->names.emplace_back(name != nullptr ? name : "");
      // emplace keeps the first column of a name.
      if (name != nullptr) mColumns->index.emplace(name, index);
    }
  }
  mColumnsChecked = true;
  return &mColumns->index;
}

void Statement::Bind(int position, int value) {
  if (sqlite3_bind_int(mStatement, position, value) != SQLITE_OK) {
    XQLog::error() << "Failed to bind int: " << value << " to position " << position << ", "
                   << sqlite3_errmsg(mConnection);
  }
}

void Statement::Bind(int position, long long value) {
  if (sqlite3_bind_int64(mStatement, position, value) != SQLITE_OK) {
    XQLog::error() << "Failed to bind sqlite3_int64: " << value << " to position " << position << ", "
                   << sqlite3_errmsg(mConnection);
  }
}

void Statement::Bind(int position, const std::string& value) {
  // The extra byte keeps the request above zero, so an empty string gets a real pointer; SQLite
  // would bind a null pointer as NULL, not as empty text.
  char* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (copy == nullptr) {
    XQLog::error() << "Failed to bind string: \"" << value << "\" to position " << position
                   << ", out of memory";
    return;
  }
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  // SQLite owns the copy from here on and frees it, also when the bind fails.
  if (sqlite3_bind_text(mStatement, position, copy, static_cast<int>(value.size()), std::free) != SQLITE_OK) {
    XQLog::error() << "Failed to bind string: \"" << value << "\" to position " << position << ", "
                   << sqlite3_errmsg(mConnection);
  }
}

void Statement::BindBorrowed(int position, const std::string& value) {
  if (sqlite3_bind_text(mStatement, position, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) !=
      SQLITE_OK) {
    XQLog::error() << "Failed to bind string of " << value.size() << " bytes to position " << position << ", "
                   << sqlite3_errmsg(mConnection);
  }
}

void Statement::BindZeroBlob(int position, size_t length) {
  if (sqlite3_bind_zeroblob64(mStatement, position, length) != SQLITE_OK) {
    XQLog::error() << "Failed to bind " << length << " zero bytes to position " << position << ", "
                   << sqlite3_errmsg(mConnection);
  }
}

void Statement::BindNull(int position) {
  if (sqlite3_bind_null(mStatement, position) != SQLITE_OK) {
    XQLog::error() << "Failed to bind NULL to position " << position << ", " << sqlite3_errmsg(mConnection);
  }
}

// SQLite keeps this count per connection, so read it before another statement changes rows there.
int Statement::rowsChanges() const { return sqlite3_changes(mConnection); }

}  // namespace tenvik
