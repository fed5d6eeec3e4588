#pragma once
// Small helpers the local store's sources share to compose and run statements: a printf-style
// composer for the "%s" templates that take table and column names (never values: values are
// always bound), the test of a write's single step, and the message table of a message.
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "src/store/Connection.h"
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

// Whether a step's |code| says the statement ran to its end or returned a row.
inline bool rowOrDone(int code) { return code == SQLITE_ROW || code == SQLITE_DONE; }

}  // namespace sql
}  // namespace tenvik
