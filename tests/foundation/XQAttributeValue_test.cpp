/*
 * Checks the forms one attribute value can take: its type code, its text, its JSON and what SQLite
 * stores for it. The json helper writes a value into a RapidJSON buffer, while Bound sends it
 * through an in-memory database and reads the row back. A table fixes the expected forms for each
 * type code, and the later tests take up precision, unsigned ranges, zero bytes, null arguments,
 * conversion and replacement. Bound's reading methods use the current row, so bind must have
 * returned true before they are called.
 */
#include "foundation/XQAttributeValue.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "foundation/XQStringUtil.h"

namespace tenvik {
namespace {

std::string json(const XQAttributeValue& value) {
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  EXPECT_TRUE(value.write(&writer));
  return buffer.GetString();
}

// Binds values to "SELECT ?1" on an in-memory database and reads back what SQLite stored.
class Bound {
 public:
  Bound() {
    sqlite3_open(":memory:", &db_);
    // The single parameter feeds all three columns, so one bind gives the storage type, the SQL
    // literal and the raw value of the same input.
    sqlite3_prepare_v2(db_, "SELECT typeof(?1), quote(?1), ?1", -1, &statement_, nullptr);
  }
  ~Bound() {
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  // Binds |value|; false when bind refused it.
  bool bind(const XQAttributeValue& value) {
    // SQLite rejects a bind on a statement that has been stepped and not reset, so this is what
    // lets one Bound serve many values.
    sqlite3_reset(statement_);
    // A reset keeps the old bindings; clearing them means a value from the previous call cannot
    // show up as the result of this one.
    sqlite3_clear_bindings(statement_);
    if (!value.bind(statement_, 1)) return false;
    return sqlite3_step(statement_) == SQLITE_ROW;
  }
  // "type:quoted value", e.g. "integer:4000000000" or "text:'a'".
  std::string described() const {
    // Both columns are read as C strings, so a text with a zero byte would be cut short here;
    // bytes() is the reading for those. The copies matter because SQLite's pointers end with the
    // next step or reset.
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement_, 0))) + ":" +
           reinterpret_cast<const char*>(sqlite3_column_text(statement_, 1));
  }
  int64_t integer() const { return sqlite3_column_int64(statement_, 2); }
  double real() const { return sqlite3_column_double(statement_, 2); }
  std::string bytes() const {
    // The length comes from SQLite and not from a terminator, which keeps zero bytes inside the
    // value.
    return std::string(static_cast<const char*>(sqlite3_column_blob(statement_, 2)),
                       sqlite3_column_bytes(statement_, 2));
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// One row per type code: the value, its code, its text, its JSON form and what SQLite stores
// ("" when bind refuses the value). Expected forms are worked out from the type code rules.
struct FormCase {
  const char* name;
  XQAttributeValue value;
  int32_t code;
  std::string text;
  std::string json;
  // Empty stands for a refused bind, which differs from a stored null: the unset value binds and
  // gives "null:NULL".
  std::string sqlite;
};

// The casts pick the type code, since a plain -5 would be an int with code 5 and not a short with
// code 3. Character values are written to JSON and SQLite as the number their text reads as, so
// '7' gives 7 and 'A' gives 0. The largest unsigned long long is stored as -1, the signed 64-bit
// integer with the same bits. A whole double has the text "2" but the JSON "2.0", which keeps it a
// double for the reader.
const FormCase kForms[] = {
    {"bool", XQAttributeValue(true), 0, "1", "true", "integer:1"},
    {"false", XQAttributeValue(false), 0, "0", "false", "integer:0"},
    {"char digit", XQAttributeValue('7'), 1, "7", "7", "integer:7"},
    {"unsigned char letter", XQAttributeValue(static_cast<unsigned char>('A')), 2, "A", "0",
     "integer:0"},
    {"short", XQAttributeValue(static_cast<short>(-5)), 3, "-5", "-5", "integer:-5"},
    {"unsigned short", XQAttributeValue(static_cast<unsigned short>(65535)), 4, "65535", "65535",
     "integer:65535"},
    {"int", XQAttributeValue(-42), 5, "-42", "-42", "integer:-42"},
    {"unsigned int", XQAttributeValue(4000000000u), 6, "4000000000", "4000000000",
     "integer:4000000000"},
    {"long long", XQAttributeValue(-9000000000000000000LL), 7, "-9000000000000000000",
     "-9000000000000000000", "integer:-9000000000000000000"},
    {"unsigned long long", XQAttributeValue(18446744073709551615ULL), 8, "18446744073709551615",
     "18446744073709551615", "integer:-1"},
    {"float", XQAttributeValue(0.1f), 9, "0.1", "0.1", "real:0.1"},
    {"double", XQAttributeValue(1234567.89), 10, "1234567.89", "1234567.89", "real:1234567.89"},
    {"whole double", XQAttributeValue(2.0), 10, "2", "2.0", "real:2.0"},
    {"string", XQAttributeValue("say \"hi\""), 11, "say \"hi\"", R"("say \"hi\"")",
     "text:'say \"hi\"'"},
    {"string list", XQAttributeValue(std::vector<std::string>{"x", "y"}), 12, "", R"(["x","y"])",
     ""},
    {"json string", XQAttributeValue(XQJsonString(R"({"k":1})")), 13, R"({"k":1})",
     R"("{\"k\":1}")", R"(text:'{"k":1}')"},
    {"unset", XQAttributeValue(), 14, "", "null", "null:NULL"},
};

TEST(XQAttributeValueTest, EveryTypeCodeHasItsTextJsonAndSqliteForms) {
  Bound bound;
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.typeCode(), c.code);
    EXPECT_EQ(c.value.text(), c.text);
    EXPECT_EQ(json(c.value), c.json);
    if (c.sqlite.empty()) {
      EXPECT_FALSE(bound.bind(c.value));
    } else {
      // Fatal on failure, because described() needs a row to read.
      ASSERT_TRUE(bound.bind(c.value));
      EXPECT_EQ(bound.described(), c.sqlite);
    }
  }
}

TEST(XQAttributeValueTest, DoublesKeepEveryDigitInEveryForm) {
  Bound bound;
  // The sum 0.1 + 0.2 needs 17 significant digits, and 1234567.89 would become 1.23457e+06 at a
  // stream's default six.
  for (double d : {1234567.89, 0.1 + 0.2, 3.141592653589793, 1e-300, -2.5e17, 123456789012345.6}) {
    SCOPED_TRACE(d);
    XQAttributeValue value(d);
    EXPECT_EQ(value.value<double>(), d);
    rapidjson::Document doc;
    // Full precision: the default parse may miss the last bit of some doubles.
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(json(value).c_str());
    // RapidJSON reads a number without fraction or exponent as an integer, so this also proves
    // that the whole value -2.5e17 is written as a double.
    ASSERT_TRUE(doc.IsDouble());
    EXPECT_EQ(doc.GetDouble(), d);
    ASSERT_TRUE(bound.bind(value));
    EXPECT_EQ(bound.real(), d);
  }
  EXPECT_EQ(XQAttributeValue(0.1 + 0.2).text(), "0.30000000000000004");
}

TEST(XQAttributeValueTest, FloatsKeepEveryDigitOfTheFloat) {
  // This is 2^24 - 1, with eight digits; six-digit text would be 1.67772e+07 and read back as
  // 16777200.
  const float f = 16777215.0f;
  XQAttributeValue value(f);
  EXPECT_EQ(value.text(), "16777215");
  EXPECT_EQ(value.value<float>(), f);
}

// Text that was already rounded to six digits must still parse with its exponent: 1.23457e+06
// gives 1234570, not the 1 that stopping at the point would give.
TEST(XQAttributeValueTest, SixDigitTextStillReadsAsANumber) {
  XQAttributeValue value(std::string("1.23457e+06"));
  EXPECT_EQ(value.value<double>(), 1234570.0);
}

TEST(XQAttributeValueTest, UnsignedValuesBindAndReadBackUnchanged) {
  Bound bound;
  // The middle two values sit on either side of the signed 32-bit limit; 2147483648 bound as a
  // 32-bit int would come back negative.
  for (uint32_t u : {0u, 2147483647u, 2147483648u, 4294967295u}) {
    ASSERT_TRUE(bound.bind(XQAttributeValue(u)));
    EXPECT_EQ(bound.integer(), static_cast<int64_t>(u));
  }
  for (uint64_t u : {uint64_t{0}, uint64_t{9223372036854775807u}, uint64_t{9223372036854775813u},
                     std::numeric_limits<uint64_t>::max()}) {
    ASSERT_TRUE(bound.bind(XQAttributeValue(static_cast<unsigned long long>(u))));
    // SQLite integers are signed, so values from 2^63 up are stored negative and the cast restores
    // them: 9223372036854775813 is held as -9223372036854775803.
    EXPECT_EQ(static_cast<uint64_t>(bound.integer()), u);
  }
}

// A zero byte inside a text is part of it in every form: written JSON (texts, JSON texts, list
// items) reads back whole, and the bound text holds it.
TEST(XQAttributeValueTest, ZeroBytesStayInTheJsonStringsAndTheBoundText) {
  // The explicit length is needed, as building from the literal alone would stop at the zero byte
  // and give "ab".
  const std::string text("ab\0cd", 5);
  const XQAttributeValue forms[] = {XQAttributeValue(text), XQAttributeValue(XQJsonString(text)),
                                    XQAttributeValue(std::vector<std::string>{text, text + text})};
  for (const XQAttributeValue& value : forms) {
    SCOPED_TRACE(value.typeCode());
    const std::string written = json(value);
    rapidjson::Document doc;
    doc.Parse(written.data(), written.size());
    ASSERT_FALSE(doc.HasParseError()) << written;
    std::vector<std::string> read;
    if (doc.IsString()) read.emplace_back(doc.GetString(), doc.GetStringLength());
    if (doc.IsArray()) {
      for (const auto& item : doc.GetArray()) read.emplace_back(item.GetString(), item.GetStringLength());
    }
    // The list is compared with its own items, of 5 and 10 bytes; the two single texts must each
    // read back as one string.
    EXPECT_EQ(read, value.is<std::vector<std::string>>() ? value.value<std::vector<std::string>>()
                                                        : std::vector<std::string>{text});
  }
  EXPECT_EQ(json(forms[0]), "\"ab\\u0000cd\"");
  Bound bound;
  ASSERT_TRUE(bound.bind(forms[0]));
  EXPECT_EQ(bound.bytes(), text);
}

TEST(XQAttributeValueTest, NullWriterOrStatementIsRefused) {
  XQAttributeValue value(1);
  EXPECT_FALSE(value.write(nullptr));
  EXPECT_FALSE(value.bind(nullptr, 1));
}

// is() answers by the type the value was made from, without converting, while value() reads the
// stored text as the type asked for. So "42" is a string that still reads as the int 42, and "abc"
// reads as 0.
TEST(XQAttributeValueTest, TypeTestsFollowTheMakingTypeAndReadingsConvertTheText) {
  XQAttributeValue shortValue(static_cast<short>(-5));
  EXPECT_TRUE(shortValue.is<short>());
  EXPECT_FALSE(shortValue.is<unsigned short>());
  EXPECT_FALSE(XQAttributeValue().is<std::string>());
  // On platforms where int64_t is long, this shows that a long is kept under the long long type.
  EXPECT_TRUE(XQAttributeValue(int64_t{5}).is<long long>());

  EXPECT_EQ(XQAttributeValue("abc").value<int>(), 0);
  EXPECT_EQ(XQAttributeValue("42").value<int>(), 42);
  EXPECT_EQ(XQAttributeValue('x').value<char>(), 'x');
  EXPECT_EQ(XQAttributeValue(std::vector<std::string>{"a"}).value<std::vector<std::string>>(),
            std::vector<std::string>{"a"});
  EXPECT_EQ(XQAttributeValue(XQJsonString("[1]")).value<XQJsonString>().get(), "[1]");
}

TEST(XQAttributeValueTest, SetValueReplacesTypeAndValue) {
  XQAttributeValue value(std::vector<std::string>{"a", "b"});
  value.setValue(7);
  EXPECT_TRUE(value.is<int>());
  EXPECT_EQ(json(value), "7");
  // A literal is a pointer, which C++ would convert to bool by itself; the check below makes sure
  // it becomes a string.
  value.setValue("seven");
  EXPECT_TRUE(value.is<std::string>());
  EXPECT_EQ(json(value), "\"seven\"");
  XQAttributeValue copy = value;
  const XQAttributeValue& self = copy;
  // Source and target are one object here, so an assignment that dropped the old value before
  // copying would lose "seven".
  copy = self;
  EXPECT_EQ(copy.value<std::string>(), "seven");
}

// Values keep their text in the form a standard stream writes and read it as a stream reads
// it; the expected values come from XQStringUtil, which uses the streams.
TEST(XQAttributeValueTest, TextsAndValuesAreThoseOfTheStandardStreams) {
  const char* texts[] = {"0",     "-0",        "42",   "-42",  " 42",   "42abc", "+5",    "007",
                         "abc",   "",          "1e3",  "2.5",  "-2.5",  ".5",    "1.",    "1e",
                         "nan",   "inf",       "-inf", "1e400", "5e-324", "0x1p3",
                         "2147483648", "-2147483649", "4294967296", "18446744073709551615",
                         "18446744073709551616", "-1", "9223372036854775808"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Braces are needed: with parentheses this line would declare a function taking a string
    // parameter called text.
    const XQAttributeValue value{std::string(text)};
    EXPECT_EQ(value.value<int>(), XQStringUtil::convertFromString<int>(text));
    EXPECT_EQ(value.value<unsigned int>(), XQStringUtil::convertFromString<unsigned int>(text));
    EXPECT_EQ(value.value<long long>(), XQStringUtil::convertFromString<long long>(text));
    EXPECT_EQ(value.value<unsigned long long>(),
              XQStringUtil::convertFromString<unsigned long long>(text));
    EXPECT_EQ(value.value<short>(), XQStringUtil::convertFromString<short>(text));
    EXPECT_EQ(value.value<bool>(), XQStringUtil::convertFromString<bool>(text));
    const double expected = XQStringUtil::convertFromString<double>(text);
    // NaN is unequal to itself, so a plain equality check would fail where both sides are NaN.
    EXPECT_TRUE(value.value<double>() == expected || (std::isnan(expected) && std::isnan(value.value<double>())));
    EXPECT_EQ(value.value<float>(), XQStringUtil::convertFromString<float>(text));
  }

  // The fixed seed gives the same 2000 bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t bits = random();
    const auto wide = static_cast<long long>(bits);
    // The shift takes other bits than the low 32, so narrow is not just the lower half of wide.
    const auto narrow = static_cast<int>(bits >> 17);
    EXPECT_EQ(XQAttributeValue(wide).text(), XQStringUtil::convert2String(wide));
    EXPECT_EQ(XQAttributeValue(bits).value<unsigned long long>(), bits);
    EXPECT_EQ(XQAttributeValue(narrow).text(), XQStringUtil::convert2String(narrow));
    EXPECT_EQ(XQAttributeValue(static_cast<short>(narrow)).text(),
              XQStringUtil::convert2String(static_cast<short>(narrow)));
    double real;
    std::memcpy(&real, &bits, sizeof real);
    // Random bits can also form NaN or an infinity, which are left out of this round trip.
    if (std::isfinite(real)) {
      EXPECT_EQ(XQAttributeValue(real).value<double>(), real);
    }
  }
  EXPECT_EQ(XQAttributeValue(true).text(), XQStringUtil::convert2String(true));
  EXPECT_EQ(XQAttributeValue(false).text(), XQStringUtil::convert2String(false));
}

}  // namespace
}  // namespace tenvik
