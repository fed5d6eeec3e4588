#pragma once
// One prepared SQL statement of the local store: stepped row by row, its result columns read by
// index or by name (upgraded databases hold their columns in another order than new ones).
// Made only by Connection::MakeStmt and handed out by shared pointer; it must go before the
// connection that made it. Failures are written to the SDK log; nothing is thrown.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/store/Column.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tenvik {

// The result columns of a prepared statement: their names in order, and the index of each name.
struct ColumnNames {
  std::vector<std::string> names;
  std::map<std::string, int> index;
};

// Prepared statements of one connection kept for reuse, by their SQL text: preparing a statement
// costs more than running a small one. A statement comes back here (reset, its values cleared)
// when the Statement holding it goes; the cache finalizes what it holds when it goes itself.
// Reuse must never show: a statement that changes the schema (creates, drops or alters a table,
// index, view or trigger, attaches or detaches a database) is never kept, and once one has run
// on the connection no statement prepared before it is handed out again: what is kept is
// finalized, and a statement held meanwhile is finalized when it comes back. A text naming a
// table that went then fails to prepare, as it does on a fresh connection.
// A change made by another connection of the file is not seen here: SQLite prepares a kept
// statement again by itself then, and its result columns may differ (a table made anew in another
// order, a column added), so the names kept with it are checked against the statement on each use
// before they are trusted.
class StatementCache {
 public:
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    std::unique_ptr<ColumnNames> columns;
    // The schema generation of the connection the statement was prepared in.
    unsigned long long generation = 0;
    // Whether running the statement changes the schema.
    bool changesSchema = false;
  };
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // The kept statement of |sql| (taken out: one holder at a time), or an empty entry of the
  // current generation.
  Entry take(const std::string& sql);
  // Keeps |entry| for |sql|, or finalizes it when the cache is full or holds that text already,
  // when it changes the schema or when it was prepared before the schema last changed.
  void give(const std::string& sql, Entry entry);
  // A statement changing the schema has run: every statement prepared before is of an older
  // generation; those kept are finalized.
  void schemaChanged();
  // Steps |statement| of |connection| to its next row (SQLite's result code). When the statement
  // changes the schema (|changesSchema|), or its failure rolled back the transaction open before
  // it (and with it any schema change that transaction held), |cache| (if still there) is told.
  static int step(sqlite3* connection, sqlite3_stmt* statement, bool changesSchema,
                  const std::weak_ptr<StatementCache>& cache);
  // Records |connection|'s present error (SQLite's extended code and the system's errno) as this
  // thread's last failure of a statement to prepare or to step; for a full disk or an I/O
  // failure, also the free bytes of the database's folder at once.
  static void noteFailure(sqlite3* connection);
  // SQLite's extended code of this thread's last failure of a statement (on any connection); 0
  // when none failed on it yet.
  static int lastFailure();
  // The system's errno behind that failure (0 when SQLite met none).
  static int lastFailureErrno();
  // The free bytes of the failing database's folder read as that failure was noted; none when it
  // was no full disk or I/O failure, or the folder could not be read.
  static std::optional<uintmax_t> lastFailureAvailable();
  // How many failures this thread noted so far: a change tells that a statement failed since.
  static unsigned long long failuresNoted();
  // Forgets this thread's last failure: lastFailure answers 0 until a statement fails again.
  static void forgetFailure();
  // Finalizes every kept statement.
  void clear();

 private:
  static constexpr size_t kCapacity = 64;
  std::mutex mMutex;
  std::map<std::string, Entry> mEntries;
  unsigned long long mGeneration = 0;
};

class Statement {
 public:
  // Wraps |statement| (owned, finalized by the destructor) prepared on |connection| (not owned).
  Statement(sqlite3* connection, sqlite3_stmt* statement);
  // Wraps |entry| of |cache|, to which it goes back with |sql| when this object goes.
  Statement(sqlite3* connection, StatementCache::Entry entry, std::weak_ptr<StatementCache> cache, std::string sql);
  virtual ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs the statement to its next row: SQLite's result code (100 a row, 101 done). The first
  // step may prepare the statement again, so the result columns are looked at anew after it.
  // Stepping a statement that changes the schema retires the statements kept before it.
  int Step();
  // The column |index| (0-based) of the current row.
  Column GetColumn(int index);
  // The column named |name| in the result; index -1 when the result has no such column. Of two
  // result columns with one name, the first is taken.
  Column GetColumn(const std::string& name);
  // The result columns by name, built on first use and built again when the statement's result
  // columns are no longer those it was built from.
  const std::map<std::string, int>* columnIndexMap();

  // Binds |value| to the 1-based parameter |position|; a failure is logged.
  void Bind(int position, int value);
  void Bind(int position, long long value);
  // Binds a private copy of |value| (zero bytes included), so |value| need not outlive the call.
  void Bind(int position, const std::string& value);
  // Binds |value| read in place (no copy): |value| must stay unchanged until the statement has
  // stepped and its bindings are cleared.
  void BindBorrowed(int position, const std::string& value);
  void BindNull(int position);
  // Binds |length| zero bytes (a blob SQLite does not build in memory when it ends the row).
  void BindZeroBlob(int position, size_t length);

  // Rows changed by the most recent statement on the connection.
  int rowsChanges() const;

 private:
  sqlite3* mConnection;
  sqlite3_stmt* mStatement;
  // Whether the statement's columns as of now agree with |mColumns|.
  bool columnsUnchanged() const;

  std::unique_ptr<ColumnNames> mColumns;
  // Whether |mColumns| was checked against the statement since its first step.
  bool mColumnsChecked = false;
  bool mStepped = false;
  std::weak_ptr<StatementCache> mCache;
  std::string mSql;
  unsigned long long mGeneration = 0;
  bool mChangesSchema = false;
};

}  // namespace tenvik
