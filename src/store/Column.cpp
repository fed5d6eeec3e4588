/*
 * Reads one result column through SQLite's typed getters, with readable() checked first so that no
 * getter runs without a statement or an index.
 */
#include "src/store/Column.h"

#include <sqlite3.h>

namespace tenvik {

const char* Column::GetText() const {
  if (!readable()) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(mStatement, mIndex));
}

int Column::GetInt() const { return readable() ? sqlite3_column_int(mStatement, mIndex) : 0; }

long long Column::GetInt64() const {
  return readable() ? static_cast<long long>(sqlite3_column_int64(mStatement, mIndex)) : 0;
}

std::string Column::GetString() const {
  // Fetched before the length below, as this call may convert the value to UTF-8.
  const char* text = GetText();
  if (text == nullptr) return {};
  // The byte count keeps zero bytes inside the text.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(mStatement, mIndex)));
}

}  // namespace tenvik
