#include "src/store/Connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"

namespace tenvik {
namespace {

// Whether |path| names a file on disk, not a memory or temporary database or a URI.
bool isFilePath(const std::string& path) {
  return !path.empty() && path != ":memory:" && path.compare(0, 5, "file:") != 0;
}

// Whether running |sql| may change the schema: its first word (after blanks and comments) begins a
// statement that makes, drops or alters a table, index, view or trigger, attaches or detaches a
// database, or rolls a transaction back (which undoes whatever schema change it held). Only the
// first statement of a text is prepared, so only its first word counts.
bool changesSchema(const std::string& sql) {
  size_t at = 0;
  while (at < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[at]);
    if (std::isspace(c)) {
      ++at;
    } else if (sql.compare(at, 2, "--") == 0) {
      const size_t end = sql.find('\n', at);
      at = end == std::string::npos ? sql.size() : end + 1;
    } else if (sql.compare(at, 2, "/*") == 0) {
      const size_t end = sql.find("*/", at + 2);
      at = end == std::string::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++])));
  }
  return word == "CREATE" || word == "DROP" || word == "ALTER" || word == "ATTACH" || word == "DETACH" ||
         word == "ROLLBACK" || word == "ANALYZE";
}

}  // namespace

Connection::~Connection() {
  mStatements->clear();
  mStatements.reset();
  if (mConnection != nullptr) sqlite3_close(mConnection);
}

bool Connection::open(const std::string& path) {
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) {
    XQLog::error() << "Failed to initialize sqlite3 library: " << rc;
    return false;
  }
  // SQLite makes a new file with its own mode, and its journals with the file's: a file made
  // private first keeps them all private. When that fails (a missing folder, say), SQLite's own
  // open reports why.
  if (isFilePath(path) && !XQPathUtil::preparePrivateFile(path)) {
    XQLog::error() << "the database file could not be made private";
  }
  rc = sqlite3_open_v2(path.c_str(), &mConnection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    XQLog::error() << "Failed to open conn: " << rc;
    return false;
  }
  XQLog::error() << "sqlite version: " << sqlite3_version;
  return true;
}

std::shared_ptr<Statement> Connection::MakeStmt(const std::string& sql, const Values& values, std::string& error,
                                                TextBinding binding) {
  StatementCache::Entry entry = mStatements->take(sql);
  sqlite3_stmt* prepared = entry.statement;
  if (prepared == nullptr) {
    const int rc = sqlite3_prepare_v2(mConnection, sql.c_str(), -1, &prepared, nullptr);
    if (rc == SQLITE_OK && prepared == nullptr) {
      // A text without a statement: nothing to keep, and stepping it does nothing.
      return std::make_shared<Statement>(mConnection, nullptr);
    }
    if (rc != SQLITE_OK) {
      StatementCache::noteFailure(mConnection);
      error = sqlite3_errmsg(mConnection);
      XQLog::error() << "sqlite failed to prepare statement (" << sql << "): " << rc << ", " << error;
      sqlite3_finalize(prepared);
      return nullptr;
    }
    entry.statement = prepared;
    entry.changesSchema = changesSchema(sql);
  }
  for (size_t place = 0; place < values.size(); ++place) {
    if (!values[place].bind(prepared, static_cast<int>(place) + 1, binding == TextBinding::kBorrow)) {
      error = sqlite3_errmsg(mConnection);
      XQLog::error() << "Failed to bind type: " << values[place].typeCode() << " to position " << place << ", "
                     << error;
      sqlite3_finalize(prepared);
      return nullptr;
    }
  }
  return std::make_shared<Statement>(mConnection, std::move(entry), mStatements, sql);
}

std::shared_ptr<Statement> Connection::MakeStmt(const std::string& sql, const Values& values) {
  std::string error;
  return MakeStmt(sql, values, error);
}

std::shared_ptr<Statement> Connection::MakeStmt(std::string sql) { return MakeStmt(sql, Values()); }

int Connection::StepSql(const std::string& sql, const Values& values, std::string& error) {
  const std::shared_ptr<Statement> statement = MakeStmt(sql, values, error);
  return statement ? statement->Step() : SQLITE_ERROR;
}

int Connection::StepSql(const std::string& sql, const Values& values) {
  std::string error;
  return StepSql(sql, values, error);
}

int Connection::StepSql(std::string sql) { return StepSql(sql, Values()); }

int Connection::StepSqlResult(const std::string& sql) {
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v2(mConnection, sql.c_str(), -1, &prepared, nullptr);
  if (rc != SQLITE_OK) {
    XQLog::error() << "sqlite failed to prepare statement (" << sql << "): " << rc << ", "
                   << sqlite3_errmsg(mConnection);
    sqlite3_finalize(prepared);
    return rc;
  }
  Statement statement(mConnection, prepared);  // finalizes it
  // Not kept, but a schema change it makes retires the statements kept so far.
  return StatementCache::step(mConnection, prepared, changesSchema(sql), mStatements);
}

void Connection::ExecuteSql(const std::function<void(Connection&)>& work) { work(*this); }

long long Connection::GetLastInsertId() { return sqlite3_last_insert_rowid(mConnection); }

int Connection::changes() const { return mConnection ? sqlite3_changes(mConnection) : 0; }

int Connection::WriteInPlace(const char* table, const char* column, long long rowid, const std::string& bytes) {
  if (!mConnection) return SQLITE_MISUSE;
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(mConnection, "main", table, column, rowid, 1, &blob);
  // Pieces of a mebibyte: SQLite takes an int length per write.
  constexpr size_t kPiece = 1 << 20;
  for (size_t offset = 0; rc == SQLITE_OK && offset < bytes.size(); offset += kPiece) {
    const size_t length = std::min(kPiece, bytes.size() - offset);
    rc = sqlite3_blob_write(blob, bytes.data() + offset, static_cast<int>(length), static_cast<int>(offset));
  }
  const int closed = sqlite3_blob_close(blob);
  return rc != SQLITE_OK ? rc : closed;
}

int Connection::Key(const std::string& key) {
  return sqlite3_key(mConnection, key.data(), static_cast<int>(key.size()));
}

bool Connection::inTransaction() const { return mConnection != nullptr && sqlite3_get_autocommit(mConnection) == 0; }

int Connection::extendedErrorCode() const {
  return mConnection != nullptr ? sqlite3_extended_errcode(mConnection) : SQLITE_MISUSE;
}

std::string Connection::errorMessage() const {
  return mConnection != nullptr ? std::string(sqlite3_errmsg(mConnection)) : std::string("no connection");
}

}  // namespace tenvik
