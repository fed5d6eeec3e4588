#pragma once
// One result column of the current row of a prepared statement, as the local store reads it:
// by index or by name, as text or as a number. A column whose name the result lacks (index -1)
// reads as SQL NULL. Valid only while its statement lives and stays on the same row.
#include <string>

struct sqlite3_stmt;

namespace tenvik {

class Column {
 public:
  // The column |index| (0-based; -1 for none) of the current row of |statement| (not owned).
  Column(sqlite3_stmt* statement, int index) : mStatement(statement), mIndex(index) {}

  // The column's UTF-8 text; null for SQL NULL and for a missing column.
  const char* GetText() const;
  // The column as a 32-bit integer; 0 for SQL NULL and for a missing column.
  int GetInt() const;
  // The column as a 64-bit integer; 0 for SQL NULL and for a missing column.
  long long GetInt64() const;

  operator int() const { return GetInt(); }              // NOLINT: read like the value
  operator long long() const { return GetInt64(); }      // NOLINT
  operator char const*() const { return GetText(); }     // NOLINT
  // The text as a string (zero bytes included); empty for SQL NULL and for a missing column.
  std::string GetString() const;
  operator std::string() const { return GetString(); }   // NOLINT

  // The column's index in the result; -1 when the name looked up is not in it.
  int index() const { return mIndex; }

 private:
  bool readable() const { return mStatement != nullptr && mIndex >= 0; }

  sqlite3_stmt* mStatement;
  int mIndex;
};

}  // namespace tenvik
