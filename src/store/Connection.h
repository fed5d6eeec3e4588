#pragma once
// One open SQLite (SQLCipher) database file of the local store: prepares statements with their
// bound values, steps single statements and runs multi-statement work. The store makes a new
// connection for every file it opens and closes it by destroying it. No lock is taken here: the
// store holds its own lock around every use. Failures are written to the SDK log and reported by
// return values; nothing is thrown.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "src/store/Statement.h"

struct sqlite3;

namespace tenvik {

class Connection {
 public:
  using Values = std::vector<XQAttributeValue>;

  Connection() = default;
  // Closes the database when one was opened (also after a failed open).
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) the database file at |path| for reading and writing; whether
  // it opened.
  bool open(const std::string& path);

  // Prepares |sql| and binds |values| in order to its parameters 1, 2, ...; null when it does not
  // prepare or a value does not bind, with SQLite's message in |error|. Texts are bound as
  // SQLite's own copies, or with kBorrow read in place: then |values| must outlive the statement
  // (a large row is stored without copying its texts once more).
  enum class TextBinding { kCopy, kBorrow };
  std::shared_ptr<Statement> MakeStmt(const std::string& sql, const Values& values, std::string& error,
                                      TextBinding binding = TextBinding::kCopy);
  std::shared_ptr<Statement> MakeStmt(const std::string& sql, const Values& values);
  std::shared_ptr<Statement> MakeStmt(std::string sql);

  // Prepares |sql| with |values| and steps it once: the step's result code, or 1 (SQLITE_ERROR)
  // when no statement was made (SQLite's message then in |error|).
  int StepSql(const std::string& sql, const Values& values, std::string& error);
  int StepSql(const std::string& sql, const Values& values);
  int StepSql(std::string sql);
  // Prepares |sql| (no parameters) and steps it once: the preparation's code when it fails, else
  // the step's result code.
  int StepSqlResult(const std::string& sql);

  // Calls |work| once with this connection (no transaction, no lock).
  void ExecuteSql(const std::function<void(Connection&)>& work);

  // The rowid of the most recent successful insert on this connection.
  long long GetLastInsertId();
  // Rows changed by the most recent statement on this connection.
  int changes() const;
  // Writes |bytes| over the start of the value of |column| in the row |rowid| of |table| in place
  // (incremental blob I/O: page by page, without building the row again), the value having been
  // stored as at least that many zero bytes. SQLite's result code.
  int WriteInPlace(const char* table, const char* column, long long rowid, const std::string& bytes);

  // Puts |key| in force as the database's encryption key, exactly as SQLCipher's key pragma
  // would take it (a text of the form x'<64 hex digits>' is the raw 256-bit key, any other
  // text a pass phrase). The key never enters an SQL text, so it cannot reach a log line.
  // Returns SQLite's result code; whether the key is right shows at the first read.
  int Key(const std::string& key);

  // Whether a transaction is open on this connection (SQLite is out of autocommit mode).
  bool inTransaction() const;
  // SQLite's extended result code and message of the most recent failure on this connection.
  int extendedErrorCode() const;
  std::string errorMessage() const;
  // The SQLite handle, for the store's own settings and for tests; null before an open.
  sqlite3* handle() const { return mConnection; }

 private:
  sqlite3* mConnection = nullptr;
  std::shared_ptr<StatementCache> mStatements = std::make_shared<StatementCache>();
};

}  // namespace tenvik
