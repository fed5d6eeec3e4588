/*
 * Tests the SQLite wrapper, its statements and its columns against real database files in a
 * temporary folder. Most tests prepare a text through MakeStmt, step it to a row and read columns
 * by name, or run a text in one go with StepSql or StepSqlResult. A recurring subject is reuse: a
 * connection keeps a statement once its holder lets go and may serve it again for the same text,
 * so bindings, column places and dropped tables must not leak from one use into the next. The
 * closing tests open connections of their own to cover failed opens, file modes and keyed files.
 */
#include "src/store/Connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// The values of SQLITE_ROW and SQLITE_DONE: a row is ready to be read, or the statement has run to
// its end.
constexpr int kRow = 100;
constexpr int kDone = 101;

class ConnectionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on a connection
  // that did not open.
  void SetUp() override { ASSERT_TRUE(connection.open(dir.file("access.db"))); }

  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // folder goes.
  xqtest::TempDir dir;
  Connection connection;
};

// A name the result lacks gives a column with index -1, whose getters fall back to null, empty
// text or 0. Reading "seven" last shows that the failed lookup leaves the row usable.
TEST_F(ConnectionTest, ColumnMissingFromTheResultReadsAsNull) {
  const auto statement = connection.MakeStmt("SELECT 7 AS seven");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->Step(), kRow);
  const Column missing = statement->GetColumn("eight");
  EXPECT_EQ(missing.index(), -1);
  EXPECT_EQ(missing.GetText(), nullptr);
  EXPECT_EQ(static_cast<std::string>(missing), "");
  EXPECT_EQ(missing.GetInt(), 0);
  EXPECT_EQ(missing.GetInt64(), 0);
  EXPECT_EQ(statement->GetColumn("seven").GetInt(), 7);
}

TEST_F(ConnectionTest, FirstOfTwoColumnsWithOneNameWins) {
  const auto statement = connection.MakeStmt("SELECT 1 AS twin, 2 AS twin");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->Step(), kRow);
  EXPECT_EQ(statement->GetColumn("twin").GetInt(), 1);
}

// Here the column exists but its value is NULL. GetString must turn that into an empty string, as
// a std::string cannot be built from a null pointer.
TEST_F(ConnectionTest, NullColumnReadsAsEmptyTextAndZero) {
  const auto statement = connection.MakeStmt("SELECT NULL AS nothing");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->Step(), kRow);
  EXPECT_EQ(statement->GetColumn("nothing").GetString(), "");
  EXPECT_EQ(static_cast<long long>(statement->GetColumn("nothing")), 0);
}

// The expected 1 is SQLITE_ERROR. A failed prepare comes back as a step result, so callers of
// either one-shot method see it without holding a statement.
TEST_F(ConnectionTest, TextThatDoesNotPrepareStepsAsErrorAndIsLogged) {
  TestLogCapture log;
  std::string error;
  EXPECT_EQ(connection.StepSql("SELEKT nonsense", {}, error), 1);
  EXPECT_NE(error.find("syntax error"), std::string::npos);
  EXPECT_NE(log.text().find("sqlite failed to prepare statement (SELEKT nonsense): 1, "), std::string::npos);
  EXPECT_EQ(connection.StepSqlResult("SELEKT nonsense"), 1);
}

// The single placeholder takes the first value, so it is the second that fails. The log calls it
// position 1 because this path counts values from 0, while Bind counts parameters from 1.
TEST_F(ConnectionTest, SurplusValueFailsTheStatement) {
  TestLogCapture log;
  std::string error;
  EXPECT_EQ(connection.MakeStmt("SELECT ?", {1, 2}, error), nullptr);
  EXPECT_NE(log.text().find("Failed to bind type: 5 to position 1, "), std::string::npos);
  EXPECT_FALSE(error.empty());
}

TEST_F(ConnectionTest, UnboundParametersAreNull) {
  const auto statement = connection.MakeStmt("SELECT ? IS NULL AS unbound", {});
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->Step(), kRow);
  EXPECT_EQ(statement->GetColumn("unbound").GetInt(), 1);
}

TEST_F(ConnectionTest, BoundValuesKeepTheirTypes) {
  ASSERT_EQ(connection.StepSql("CREATE TABLE t (i INTEGER, b INTEGER, s TEXT)"), kDone);
  // 2^40 does not fit in 32 bits: cut to an int it would read back as 0.
  const long long big = 1LL << 40;
  // The apostrophe would end the literal if the text were pasted into the SQL; as a bound value it
  // needs no escaping.
  ASSERT_EQ(connection.StepSql("INSERT INTO t VALUES (?, ?, ?)", {big, true, std::string("it's")}), kDone);
  const auto statement = connection.MakeStmt("SELECT * FROM t");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->Step(), kRow);
  EXPECT_EQ(statement->GetColumn("i").GetInt64(), big);
  EXPECT_EQ(statement->GetColumn("b").GetInt(), 1);
  EXPECT_EQ(statement->GetColumn("s").GetString(), "it's");
  EXPECT_EQ(statement->Step(), kDone);
  EXPECT_EQ(connection.GetLastInsertId(), 1);
}

TEST_F(ConnectionTest, BoundTextKeepsZeroBytesAndOutlivesTheCaller) {
  // The cast makes length() count bytes; on a text it would stop at the first zero byte and give
  // 1.
  const auto statement = connection.MakeStmt("SELECT length(CAST(? AS BLOB)) AS bytes, ? AS same");
  ASSERT_TRUE(statement);
  {
    // The explicit length matters: built from the literal alone, the string would end at the zero
    // byte. It is destroyed before Step runs, so Bind has to take its own copy.
    const std::string text("a\0b", 3);
    statement->Bind(1, text);
    statement->Bind(2, text);
  }
  ASSERT_EQ(statement->Step(), kRow);
  EXPECT_EQ(statement->GetColumn("bytes").GetInt(), 3);
  EXPECT_EQ(statement->GetColumn("same").GetString(), std::string("a\0b", 3));
}

// Texts read in place are stored whole, and once their statement has gone the kept statement of
// the same text holds nothing of them: a parameter left unbound on its next use is null, not the
// freed text.
TEST_F(ConnectionTest, BorrowedTextsAreStoredWholeAndNotKeptByTheReusedStatement) {
  ASSERT_EQ(connection.StepSql("CREATE TABLE t (i INTEGER, s TEXT)"), kDone);
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  {
    // Declared before the statement, so it outlives it: borrowed texts are read in place and must
    // stay alive until the statement has gone.
    const Connection::Values values{1, std::string("a\0b", 3)};
    std::string error;
    const auto statement = connection.MakeStmt(insert, values, error, Connection::TextBinding::kBorrow);
    ASSERT_TRUE(statement) << error;
    ASSERT_EQ(statement->Step(), kDone);
  }
  {
    // One value for two parameters leaves s unbound. A binding left over from the first insert
    // would show up here as a text instead of NULL.
    const Connection::Values values{2};
    std::string error;
    const auto statement = connection.MakeStmt(insert, values, error, Connection::TextBinding::kBorrow);
    ASSERT_TRUE(statement) << error;
    ASSERT_EQ(statement->Step(), kDone);
  }
  const auto rows = connection.MakeStmt("SELECT i, s, s IS NULL AS missing FROM t ORDER BY i");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Step(), kRow);
  EXPECT_EQ(rows->GetColumn("s").GetString(), std::string("a\0b", 3));
  ASSERT_EQ(rows->Step(), kRow);
  EXPECT_EQ(rows->GetColumn("i").GetInt(), 2);
  EXPECT_EQ(rows->GetColumn("missing").GetInt(), 1);
}

// A kept statement that SQLite prepares again after a schema change (on this connection or on
// another one of the file) reads its columns by their new places, not by those of its first use.
TEST_F(ConnectionTest, KeptStatementReadsColumnsByNameAfterTheSchemaChanged) {
  struct Case {
    const char* name;
    bool otherConnection;
    std::vector<std::string> change;
    const char* b;  // the values read by name afterwards; null for a column the result lacks
    const char* c;
  };
  const Case cases[] = {
      {"remade in another order", false,
       {"DROP TABLE t", "CREATE TABLE t (b TEXT, a TEXT)", "INSERT INTO t (a, b) VALUES ('A', 'B')"}, "B", nullptr},
      {"remade by another connection", true,
       {"DROP TABLE t", "CREATE TABLE t (b TEXT, a TEXT)", "INSERT INTO t (a, b) VALUES ('A', 'B')"}, "B", nullptr},
      {"a column added", false, {"ALTER TABLE t ADD c TEXT", "UPDATE t SET c = 'C'"}, "B", "C"},
      {"a column replaced", false,
       {"DROP TABLE t", "CREATE TABLE t (a TEXT, c TEXT)", "INSERT INTO t VALUES ('A', 'C')"}, nullptr, "C"},
  };
  const std::string select = "SELECT * FROM t";
  // Turns a null text into a marker, so that a missing column can be compared like any other
  // value.
  const auto text = [](const Column& column) {
    const char* value = column.GetText();
    return value != nullptr ? std::string(value) : std::string("<none>");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves t in a different shape, so it is rebuilt with a before b.
    ASSERT_EQ(connection.StepSql("DROP TABLE IF EXISTS t"), kDone);
    ASSERT_EQ(connection.StepSql("CREATE TABLE t (a TEXT, b TEXT)"), kDone);
    ASSERT_EQ(connection.StepSql("INSERT INTO t VALUES ('A', 'B')"), kDone);
    {
      // The first use fixes b at place 1. The block then ends the read before the change, since
      // SQLite refuses to drop a table that is still being read.
      const auto statement = connection.MakeStmt(select);
      ASSERT_TRUE(statement);
      ASSERT_EQ(statement->Step(), kRow);
      ASSERT_EQ(text(statement->GetColumn("b")), "B");
    }
    Connection other;
    ASSERT_TRUE(other.open(dir.file("access.db")));
    for (const std::string& sql : c.change) {
      ASSERT_EQ((c.otherConnection ? other : connection).StepSql(sql), kDone) << sql;
    }
    // Same text as before, so the kept statement may be served. With the old places, b would read
    // "A" after the reorder and "C" after the replacement.
    const auto statement = connection.MakeStmt(select);
    ASSERT_TRUE(statement);
    ASSERT_EQ(statement->Step(), kRow);
    EXPECT_EQ(text(statement->GetColumn("a")), "A");
    EXPECT_EQ(text(statement->GetColumn("b")), c.b != nullptr ? c.b : "<none>");
    EXPECT_EQ(text(statement->GetColumn("c")), c.c != nullptr ? c.c : "<none>");
  }
}

// A schema change made through the connection leaves no statement prepared before it to be
// handed out again: a statement of a table that is gone is not made, exactly as on a fresh
// connection, also when it was still held while the table went.
TEST_F(ConnectionTest, StatementOfADroppedTableIsNotMadeAgain) {
  enum class Way { kStepSql, kStepSqlResult, kWhileHeld };
  struct Case {
    const char* name;
    const char* change;
    Way way;
  };
  const Case cases[] = {
      {"dropped", "DROP TABLE t", Way::kStepSql},
      {"dropped, stepped once", "DROP TABLE t", Way::kStepSqlResult},
      {"renamed", "ALTER TABLE t RENAME TO u", Way::kStepSql},
      {"dropped while the statement was held", "DROP TABLE t", Way::kWhileHeld},
  };
  const std::string select = "SELECT a FROM t";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The renamed case leaves u behind. No case leaves t, so it can be created without a drop.
    ASSERT_EQ(connection.StepSql("DROP TABLE IF EXISTS u"), kDone);
    ASSERT_EQ(connection.StepSql("CREATE TABLE t (a TEXT)"), kDone);
    ASSERT_EQ(connection.StepSql("INSERT INTO t VALUES ('A')"), kDone);
    {
      const auto statement = connection.MakeStmt(select);
      ASSERT_TRUE(statement);
      ASSERT_EQ(statement->Step(), kRow);
      // Running to the end finishes the read; otherwise the drop below would fail because the
      // table is in use, even with the statement still held.
      ASSERT_EQ(statement->Step(), kDone);
      // The statement is released only after the table has gone, so the check must also work at
      // release, not just on statements already kept.
      if (c.way == Way::kWhileHeld) {
        ASSERT_EQ(connection.StepSql(c.change), kDone);
      }
    }
    if (c.way == Way::kStepSql) {
      ASSERT_EQ(connection.StepSql(c.change), kDone);
    } else if (c.way == Way::kStepSqlResult) {
      ASSERT_EQ(connection.StepSqlResult(c.change), kDone);
    }
    TestLogCapture log;
    std::string error;
    EXPECT_FALSE(connection.MakeStmt(select, {}, error));
    EXPECT_EQ(error, "no such table: t");
    EXPECT_NE(log.text().find("sqlite failed to prepare statement (SELECT a FROM t): 1, no such table: t"),
              std::string::npos);
  }
}

// A table made in a transaction that rolls back is gone again, and so is every statement kept of
// it: whether the transaction is rolled back by a statement or by a failure resolved that way.
TEST_F(ConnectionTest, StatementOfATableRolledBackIsNotMadeAgain) {
  // Row 1 is already in k, so the second ending breaks the primary key and its conflict clause
  // rolls back the whole transaction.
  const char* const endings[] = {"ROLLBACK", "INSERT OR ROLLBACK INTO k VALUES (1)"};
  ASSERT_EQ(connection.StepSql("CREATE TABLE k (i INTEGER PRIMARY KEY)"), kDone);
  ASSERT_EQ(connection.StepSql("INSERT INTO k VALUES (1)"), kDone);
  const std::string select = "SELECT a FROM v";
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    ASSERT_EQ(connection.StepSql("BEGIN"), kDone);
    ASSERT_EQ(connection.StepSql("CREATE TABLE v (a TEXT)"), kDone);
    {
      const auto statement = connection.MakeStmt(select);
      ASSERT_TRUE(statement);
      ASSERT_EQ(statement->Step(), kDone);
    }
    // The result is not compared because the endings differ: ROLLBACK succeeds, while the insert
    // reports a constraint error. The next line checks what they share, that the transaction is
    // over.
    connection.StepSql(ending);
    ASSERT_FALSE(connection.inTransaction());
    std::string error;
    EXPECT_FALSE(connection.MakeStmt(select, {}, error));
    EXPECT_EQ(error, "no such table: v");
  }
}

// The text has one parameter, so positions 2 to 5 are all out of range. Each kind of value has its
// own log wording.
TEST_F(ConnectionTest, FailedBindsAreLogged) {
  TestLogCapture log;
  const auto statement = connection.MakeStmt("SELECT ?");
  ASSERT_TRUE(statement);
  statement->Bind(2, 5);
  statement->Bind(3, 6LL);
  statement->Bind(4, std::string("text"));
  statement->BindNull(5);
  const std::string lines = log.text();
  EXPECT_NE(lines.find("Failed to bind int: 5 to position 2, "), std::string::npos);
  EXPECT_NE(lines.find("Failed to bind sqlite3_int64: 6 to position 3, "), std::string::npos);
  EXPECT_NE(lines.find("Failed to bind string: \"text\" to position 4, "), std::string::npos);
  EXPECT_NE(lines.find("Failed to bind NULL to position 5, "), std::string::npos);
}

// Of the rows 1, 2 and 3, the condition matches two.
TEST_F(ConnectionTest, ChangedRowsAreCounted) {
  ASSERT_EQ(connection.StepSql("CREATE TABLE t (i INTEGER)"), kDone);
  ASSERT_EQ(connection.StepSql("INSERT INTO t VALUES (1), (2), (3)"), kDone);
  const auto statement = connection.MakeStmt("DELETE FROM t WHERE i > 1");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->Step(), kDone);
  EXPECT_EQ(statement->rowsChanges(), 2);
}

TEST_F(ConnectionTest, ExecuteSqlHandsOverThisConnection) {
  Connection* seen = nullptr;
  connection.ExecuteSql([&](Connection& given) { seen = &given; });
  EXPECT_EQ(seen, &connection);
}

// 14 is SQLITE_CANTOPEN: SQLite creates a missing file, but not the folders above it.
TEST(ConnectionOpenTest, MissingFolderFailsAndIsLogged) {
  xqtest::TempDir dir;
  TestLogCapture log;
  Connection connection;
  EXPECT_FALSE(connection.open(dir.file("missing/folder/x.db")));
  EXPECT_NE(log.text().find("Failed to open conn: 14"), std::string::npos);
}

TEST(ConnectionOpenTest, OpenLogsTheLibraryVersion) {
  xqtest::TempDir dir;
  TestLogCapture log;
  Connection connection;
  ASSERT_TRUE(connection.open(dir.file("x.db")));
  EXPECT_NE(log.text().find("sqlite version: 3."), std::string::npos);
}

// The store is its user's alone, whatever the umask: a new file is made 0600 (its log takes that
// mode from it) and an existing file is narrowed to 0600.
TEST(ConnectionOpenTest, TheFileAndItsLogAreForTheUserAlone) {
  xqtest::TempDir dir;
  // SQLite takes an empty file for a new database, so this one opens normally. Its mode is set
  // explicitly, since the mode at creation depends on the umask.
  std::ofstream(dir.file("old.db")).close();
  ASSERT_EQ(::chmod(dir.file("old.db").c_str(), 0644), 0);
  // The umask belongs to the whole process, so the destructor puts it back even when an assertion
  // leaves the test early. Under 022 a file asked for with 0644 keeps that mode, so the umask does
  // not hide a mode that is too wide.
  struct WideUmask {
    mode_t before = ::umask(022);
    ~WideUmask() { ::umask(before); }
  } wideUmask;
  for (const char* name : {"new.db", "old.db"}) {
    Connection connection;
    ASSERT_TRUE(connection.open(dir.file(name))) << name;
    ASSERT_EQ(connection.StepSql("PRAGMA journal_mode=WAL"), kRow) << name;
    ASSERT_EQ(connection.StepSql("CREATE TABLE t(a)"), kDone) << name;
    for (const std::string& file : {std::string(name), std::string(name) + "-wal"}) {
      struct stat info {};
      ASSERT_EQ(::stat(dir.file(file).c_str(), &info), 0) << file;
      // The mask drops the file type bits and keeps the permissions.
      EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
  }
}

// A key put in force through Key() encrypts the file: without it the file is "not a database",
// with it the rows come back.
TEST(ConnectionKeyTest, KeyedFileReadsOnlyWithItsKey) {
  xqtest::TempDir dir;
  // A blob literal of 64 hex digits, that is 32 bytes.
  const std::string key = "x'" + std::string(64, 'a') + "'";
  {
    Connection writer;
    ASSERT_TRUE(writer.open(dir.file("k.db")));
    ASSERT_EQ(writer.Key(key), 0);
    ASSERT_EQ(writer.StepSql("CREATE TABLE t (v TEXT)"), kDone);
    ASSERT_EQ(writer.StepSql("INSERT INTO t VALUES ('secret row')"), kDone);
  }
  Connection withoutKey;
  ASSERT_TRUE(withoutKey.open(dir.file("k.db")));
  // Opening succeeds without the key; the first read of the schema is what reports 26,
  // SQLITE_NOTADB.
  EXPECT_EQ(withoutKey.StepSqlResult("SELECT count(*) FROM sqlite_master;"), 26);

  Connection withKey;
  ASSERT_TRUE(withKey.open(dir.file("k.db")));
  // The key has to be set before the first statement reads the file.
  ASSERT_EQ(withKey.Key(key), 0);
  const auto statement = withKey.MakeStmt("SELECT v FROM t");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->Step(), kRow);
  EXPECT_EQ(statement->GetColumn("v").GetString(), "secret row");
}

}  // namespace
}  // namespace tenvik::test
