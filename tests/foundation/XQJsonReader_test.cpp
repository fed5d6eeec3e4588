// The one parser of the data model's texts: what counts as a text that parses, and the type
// tests of the member getters.
#include "foundation/XQJsonReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace tenvik {
namespace {

// Feeds literal texts to the reader and checks three things: whether each text parses, which error
// code comes back, and what type and value the parsed numbers and members have. Two small helpers
// serve the pass-or-fail checks, one dropping the document it parsed and one building nested
// arrays. The other tests keep their document and read values from it, so it has to outlive the
// references they take. No state passes between tests, so they can run in any order.
bool parses(const std::string& text) {
  XQJsonReader::Document document;
  return XQJsonReader::parse(text, document);
}

// nested(2) gives "[[]]", an empty array inside another. The depth must not be negative, because
// it becomes an unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(XQJsonReaderTest, OneValueWithNothingButWhiteSpaceAfterItParses) {
  EXPECT_TRUE(parses(" {\"a\":[1,2.5,\"x\",null,true]}\n\t"));
  EXPECT_TRUE(parses("\"only a string\""));
  EXPECT_FALSE(parses(""));
  EXPECT_FALSE(parses("{} {}"));
  // The explicit length 3 keeps the NUL byte in the text. Built from the literal alone, the string
  // would end at the NUL and be just "{}".
  EXPECT_FALSE(parses(std::string("{}\0", 3)));
  EXPECT_FALSE(parses("{\"a\":1,}"));
  EXPECT_FALSE(parses("[1]//"));
  EXPECT_FALSE(parses("NaN"));
}

TEST(XQJsonReaderTest, NestingBeyondTheLimitDoesNotParse) {
  // The limit is inclusive: kMaxDepth open arrays still parse and one more does not.
  EXPECT_TRUE(parses(nested(XQJsonReader::kMaxDepth)));
  EXPECT_FALSE(parses(nested(XQJsonReader::kMaxDepth + 1)));
  EXPECT_FALSE(parses(std::string(1'000'000, '{')));
}

TEST(XQJsonReaderTest, AFailedParseNamesTheParsersErrorCode) {
  // The expected codes are rapidjson's ParseErrorCode values for each kind of fault.
  const std::pair<std::string, rapidjson::ParseErrorCode> cases[] = {
      {"{\"a\":1}", rapidjson::kParseErrorNone},
      {"", rapidjson::kParseErrorDocumentEmpty},
      {"not json", rapidjson::kParseErrorValueInvalid},
      {"{} {}", rapidjson::kParseErrorDocumentRootNotSingular},
      {std::string("{}\0", 3), rapidjson::kParseErrorDocumentRootNotSingular},
      {nested(XQJsonReader::kMaxDepth + 1), rapidjson::kParseErrorTermination},
  };
  for (const auto& [text, code] : cases) {
    rapidjson::Document document;
    // Starts at -1, which no row expects, so a parse that left the code unset would fail even the
    // success row, whose code is 0.
    int errorCode = -1;
    EXPECT_EQ(XQJsonReader::parse(text, document, errorCode), code == rapidjson::kParseErrorNone) << text;
    EXPECT_EQ(errorCode, static_cast<int>(code)) << text;
  }
}

TEST(XQJsonReaderTest, NumbersOfAnyLengthReadAsTheNearestDouble) {
  // Expected values: Python's float() of the same texts, which rounds exactly.
  const std::string manyDigits(5000, '7');
  // The value counts only where parses is true; the rows that must fail carry a plain 0.
  struct Case {
    std::string text;
    bool parses;
    double value;
  };
  // The size of the whole number decides, not its exponent alone. 400 zeros and a 5 after the
  // point make 5e-401, which reads as 0.0, but with e100 behind it the number is 5e-301 and is
  // kept. In the other direction 10e308 is 1e309, above the largest double, and must fail.
  const Case cases[] = {
      {"[0.0000044444444444444444333000000000E-334]", true, 0.0},
      {"[-0.0000044444444444444444333000000000E-334]", true, -0.0},
      {"[0." + manyDigits + "]", true, 0.7777777777777778},
      {"[0." + manyDigits + "e-2]", true, 0.0077777777777777776},
      {"[1." + std::string(400, '0') + "1e-308]", true, 1e-308},
      {"[0." + std::string(400, '0') + "5e100]", true, 5e-301},
      {"[0." + std::string(400, '0') + "5]", true, 0.0},
      {"[1.0000000001e-2147483639]", true, 0.0},
      {"[0.0000000001e-2147483639]", true, 0.0},
      {"[1e-999999999999999999999]", true, 0.0},
      {"[1e-000000000000000000001]", true, 0.1},
      {"[4.9406564584124654e-324]", true, 4.9406564584124654e-324},
      {"[1.7976931348623157e308]", true, 1.7976931348623157e308},
      {"[10e308]", false, 0},
      {"[1E+12345678901]", false, 0},
      {"[" + manyDigits + "]", false, 0},
      {"[" + manyDigits.substr(0, 300) + "]", true, 7.777777777777778e299},
  };
  for (const Case& c : cases) {
    XQJsonReader::Document document;
    rapidjson::Document kept;  // the form of a reader that keeps or changes the values
    // ASSERT leaves the test here on a mismatch, since the indexing below needs a parsed array.
    // The message is cut to 60 characters because some texts have thousands.
    ASSERT_EQ(XQJsonReader::parse(c.text, document), c.parses) << c.text.substr(0, 60);
    ASSERT_EQ(XQJsonReader::parse(c.text, kept), c.parses) << c.text.substr(0, 60);
    if (c.parses) {
      const rapidjson::Value* numbers[] = {&document.root()[0], &kept[0]};
      for (const rapidjson::Value* number : numbers) {
        // Checked before the value because rapidjson's GetDouble also converts integers, which
        // would hide a wrong type.
        ASSERT_TRUE(number->IsDouble()) << c.text.substr(0, 60);
        EXPECT_EQ(number->GetDouble(), c.value) << c.text.substr(0, 60);
        // 0.0 and -0.0 compare equal, so only the sign bit tells the first two rows apart.
        EXPECT_EQ(std::signbit(number->GetDouble()), std::signbit(c.value)) << c.text.substr(0, 60);
      }
    }
  }
  std::string longRun = "[";
  for (int i = 0; i < 200; ++i) longRun += "1234567890123456789012345678901234567890.5,";
  // The closing 0 follows the last comma, as a trailing comma would not parse.
  longRun += "0]";
  EXPECT_TRUE(parses(longRun));
  EXPECT_TRUE(parses(R"(["e-2147483639",1700000000123])")) << "inside a string it is text";
}

// rapidjson marks an integer with each type that can hold it, so the boundary checks also rule out
// the narrower type.
TEST(XQJsonReaderTest, IntegersKeepTheNarrowestTypeThatHoldsThem) {
  XQJsonReader::Document document;
  ASSERT_TRUE(XQJsonReader::parse(
      "[640,640.0,-0,2147483647,2147483648,-2147483648,-2147483649,4294967295,4294967296,"
      "9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,"
      "-9223372036854775808,-9223372036854775809,1e2]",
      document));
  const rapidjson::Value& n = document.root();
  EXPECT_TRUE(n[0].IsUint() && n[0].IsInt() && !n[0].IsDouble());
  EXPECT_TRUE(n[1].IsDouble() && !n[1].IsInt());
  // Without a fraction or exponent, -0 is an integer and loses its sign.
  EXPECT_TRUE(n[2].IsInt() && n[2].GetInt() == 0);
  EXPECT_TRUE(n[3].IsInt() && n[3].GetInt() == 2147483647);
  EXPECT_TRUE(!n[4].IsInt() && n[4].IsUint() && n[4].GetUint() == 2147483648u);
  EXPECT_TRUE(n[5].IsInt() && n[5].GetInt() == std::numeric_limits<int32_t>::min());
  EXPECT_TRUE(!n[6].IsInt() && n[6].IsInt64() && n[6].GetInt64() == -2147483649LL);
  EXPECT_TRUE(n[7].IsUint() && n[7].GetUint() == 4294967295u);
  EXPECT_TRUE(!n[8].IsUint() && n[8].IsInt64() && n[8].GetInt64() == 4294967296LL);
  EXPECT_TRUE(n[9].IsInt64() && n[9].GetInt64() == std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(!n[10].IsInt64() && n[10].IsUint64() && n[10].GetUint64() == 9223372036854775808ULL);
  EXPECT_TRUE(n[11].IsUint64() && n[11].GetUint64() == std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(n[12].IsDouble() && n[12].GetDouble() == 18446744073709551616.0);
  EXPECT_TRUE(n[13].IsInt64() && n[13].GetInt64() == std::numeric_limits<int64_t>::min());
  // This literal rounds to -2^63, the same value as n[13], so only the type check shows that the
  // text went past int64.
  EXPECT_TRUE(n[14].IsDouble() && n[14].GetDouble() == -9223372036854775809.0);
  EXPECT_TRUE(n[15].IsDouble() && n[15].GetDouble() == 100.0);
}

TEST(XQJsonReaderTest, DoublesReadBackAsTheValueTheirTextWasWrittenFrom) {
  XQJsonReader::Document document;
  ASSERT_TRUE(XQJsonReader::parse("[-172.43127776997827,2.3415751315075087e-198,0.30000000000000004]",
                                  document));
  const rapidjson::Value& numbers = document.root();
  EXPECT_EQ(numbers[0].GetDouble(), -172.43127776997827);
  EXPECT_EQ(numbers[1].GetDouble(), 2.3415751315075087e-198);
  // 0.1 + 0.2 is not the double nearest 0.3, so all 17 digits of the text matter.
  EXPECT_EQ(numbers[2].GetDouble(), 0.1 + 0.2);
  XQJsonReader::Document again;
  ASSERT_TRUE(XQJsonReader::parse(XQJsonReader::write(numbers), again));
  EXPECT_EQ(again.root(), numbers);
}

TEST(XQJsonReaderTest, GettersTakeOnlyMembersThatPassTheirTypeTest) {
  XQJsonReader::Document parsed;
  ASSERT_TRUE(XQJsonReader::parse(
      R"({"s":"a\u0000b","i":-2147483648,"big":2147483648,"neg":-1,"d":640.0,"n":640,"o":{}})", parsed));
  const rapidjson::Value& document = parsed.root();
  std::string text;
  EXPECT_TRUE(XQJsonReader::getString(document, "s", text));
  // The escape decodes to a NUL inside the string, so getString must go by length; stopping at the
  // NUL would give "a".
  EXPECT_EQ(text, std::string("a\0b", 3));
  EXPECT_FALSE(XQJsonReader::getString(document, "i", text));

  int32_t number = 0;
  EXPECT_TRUE(XQJsonReader::getInt(document, "i", number));
  // 2147483648 is one past the int32 maximum and is refused, not wrapped to a negative number.
  EXPECT_FALSE(XQJsonReader::getInt(document, "big", number));
  EXPECT_FALSE(XQJsonReader::getInt(document, "d", number));
  int64_t wide = 0;
  EXPECT_TRUE(XQJsonReader::getInt64(document, "big", wide));
  uint64_t unsignedWide = 0;
  // -1 must not turn into the largest uint64.
  EXPECT_FALSE(XQJsonReader::getUint64(document, "neg", unsignedWide));
  double floating = 0;
  EXPECT_TRUE(XQJsonReader::getDouble(document, "d", floating));
  EXPECT_FALSE(XQJsonReader::getDouble(document, "n", floating)) << "an integer is not a double";
  // A member that exists but is no object gives null.
  EXPECT_EQ(XQJsonReader::objectMember(document, "s"), nullptr);
  EXPECT_NE(XQJsonReader::objectMember(document, "o"), nullptr);
  EXPECT_EQ(XQJsonReader::member(document["o"], "missing"), nullptr);
  EXPECT_EQ(XQJsonReader::member(document["s"], "s"), nullptr) << "a string has no members";
}

}  // namespace
}  // namespace tenvik
