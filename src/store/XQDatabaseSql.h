#pragma once
// Small helpers the local store's sources share to compose and run statements: a printf-style
// composer for the "%s" templates that take table and column names (never values: values are
// always bound), the test of a write's single step, and the message table of a message.
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/XQPathUtil.h"
#include "src/store/Connection.h"
#include "src/store/XQDamageMark.h"
#include "src/store/XQDatabaseConstants.h"

namespace tenvik {
namespace sql {

// |format| filled in like printf; used only with the store's name constants and numbers.
__attribute__((format(printf, 1, 2))) inline std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

// Whether |statement| (may be null) ran to its end in one step.
inline bool stepDone(const std::shared_ptr<Statement>& statement) {
  return statement != nullptr && statement->Step() == SQLITE_DONE;
}

// Prepares |text| with |values| on |connection| and tells whether its one step ran to its end.
inline bool runDone(Connection& connection, const std::string& text, const Connection::Values& values = {}) {
  return stepDone(connection.MakeStmt(text, values));
}

// The table that holds thread messages when |isThread|, else the one of all other messages.
inline const char* messageTable(bool isThread) { return isThread ? THREAD_MSG_TABLE_NAME : MSG_TABLE_NAME; }

// |text| as a LIKE pattern that matches exactly that text: the escape character "\\", "%" and "_"
// each get the escape character in front. The statement names the escape with ESCAPE '\\'.
inline std::string likeLiteral(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Whether a step's |code| says the statement ran to its end or returned a row.
inline bool rowOrDone(int code) { return code == SQLITE_ROW || code == SQLITE_DONE; }

// The file beside a database that names the sends a logout could not write failed in it.
inline constexpr const char* kUnsettledSuffix = "-unsettled";

// The files kept beside a database: SQLite's rollback journal, write-ahead log and the log's
// shared index, and the store's list of unsettled sends. They belong to that one file: a log can
// hold committed pages the file does not have yet, and SQLite deletes a log it finds beside a
// new, empty file of the same name.
inline constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm", kUnsettledSuffix};

// Removes the database at |path| with its companion files and any damage mark it had.
inline void removeDatabaseFiles(const std::string& path) {
  if (path.empty()) return;
  XQPathUtil::removeFile(path, true);
  for (const char* suffix : kCompanionSuffixes) {
    if (XQPathUtil::isFileExist(path + suffix)) XQPathUtil::removeFile(path + suffix, true);
  }
  XQDamageMark::remove(path);
}

// Moves the database at |from| with its companion files to |to|; whether the database moved. A
// damage mark at |from| named the file that moved (or none there): it is removed.
inline bool moveDatabaseFiles(const std::string& from, const std::string& to) {
  if (!XQPathUtil::renameFile(from, to)) return false;
  for (const char* suffix : kCompanionSuffixes) {
    if (XQPathUtil::isFileExist(from + suffix)) XQPathUtil::renameFile(from + suffix, to + suffix);
  }
  XQDamageMark::remove(from);
  return true;
}

// Whether a failed step's |code| says the file itself cannot be read as a database (damaged, or
// not readable with the key in force), rather than that the disk or another process is in the
// way for now.
inline bool isUnreadableFile(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Whether a failed step's |code| says the disk or another process stood in the way (no room, an
// I/O error, a busy file), so that the same work may succeed later.
inline bool isPassingFailure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_BUSY;
}

}  // namespace sql
}  // namespace tenvik
