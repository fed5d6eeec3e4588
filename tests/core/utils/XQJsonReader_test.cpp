// The one parser of the data model's texts: what counts as a text that parses, and the type
// tests of the member getters.
#include "src/utils/XQJsonReader.h"

#include <gtest/gtest.h>

#include <string>

namespace tenvik {
namespace {

// The document is dropped on return, so this answers only whether the text parses.
bool parses(const std::string& text) {
  XQJsonReader::Document document;
  return XQJsonReader::parse(text, document);
}

// Builds arrays inside each other: nested(2) is "[[]]". The text is well formed at any depth of at
// least 1, so a refusal comes from the depth limit and not from the syntax.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(XQJsonReaderTest, OneValueWithNothingButWhiteSpaceAfterItParses) {
  EXPECT_TRUE(parses(" {\"a\":[1,2.5,\"x\",null,true]}\n\t"));
  EXPECT_TRUE(parses("\"only a string\""));
  EXPECT_FALSE(parses(""));
  EXPECT_FALSE(parses("{} {}"));
  // The explicit length keeps the NUL as a third character. Built from the literal alone, the
  // string would end before it and the test would see a plain "{}".
  EXPECT_FALSE(parses(std::string("{}\0", 3)));
  EXPECT_FALSE(parses("{\"a\":1,}"));
  EXPECT_FALSE(parses("[1]//"));
  EXPECT_FALSE(parses("NaN"));
}

TEST(XQJsonReaderTest, NestingBeyondTheLimitDoesNotParse) {
  // The limit is inclusive: exactly kMaxDepth levels parse, one more does not.
  EXPECT_TRUE(parses(nested(XQJsonReader::kMaxDepth)));
  EXPECT_FALSE(parses(nested(XQJsonReader::kMaxDepth + 1)));
  EXPECT_FALSE(parses(std::string(1'000'000, '{')));
}

TEST(XQJsonReaderTest, ExponentsOfMoreThanNineSignificantDigitsDoNotParse) {
  // The count runs over the exponent's digits after its sign and leading zeros: 2147483639 has ten
  // and is refused, 999999999 has nine and passes.
  EXPECT_FALSE(parses("[1.0000000001e-2147483639]"));
  EXPECT_FALSE(parses("[1E+12345678901]"));
  EXPECT_TRUE(parses("[1e-000000000000000000001]")) << "leading zeros are not significant";
  EXPECT_TRUE(parses("[1e-999999999]"));
  EXPECT_TRUE(parses(R"(["e-2147483639",1700000000123])")) << "inside a string it is text";
  // The escaped quote inside the key must not be taken for the end of the string, or the e and
  // digits after it would be read as an exponent.
  EXPECT_TRUE(parses(R"({"k\"e1":"e12345678901"})"));
}

TEST(XQJsonReaderTest, DoublesReadBackAsTheValueTheirTextWasWrittenFrom) {
  XQJsonReader::Document document;
  ASSERT_TRUE(XQJsonReader::parse("[-172.43127776997827,2.3415751315075087e-198,0.30000000000000004]",
                                  document));
  const rapidjson::Value& numbers = document.root();
  // Exact comparison is intended, with no tolerance: a parser that is off by the last bit would
  // fail here. 0.1 + 0.2 is the double nearest to 0.30000000000000004, not to 0.3.
  EXPECT_EQ(numbers[0].GetDouble(), -172.43127776997827);
  EXPECT_EQ(numbers[1].GetDouble(), 2.3415751315075087e-198);
  EXPECT_EQ(numbers[2].GetDouble(), 0.1 + 0.2);
  XQJsonReader::Document again;
  // Writing and parsing again must give equal values, so the writer has to put out enough digits.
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
  // The length is given because the text holds a NUL, which the getter must keep instead of
  // cutting the string there.
  EXPECT_EQ(text, std::string("a\0b", 3));
  EXPECT_FALSE(XQJsonReader::getString(document, "i", text));

  int32_t number = 0;
  // -2147483648 is the lowest int32_t and still fits. 2147483648 is one above the highest, so
  // getInt refuses it and getInt64 takes it. 640.0 is refused although its value is whole, since
  // the type follows the way the number was written.
  EXPECT_TRUE(XQJsonReader::getInt(document, "i", number));
  EXPECT_FALSE(XQJsonReader::getInt(document, "big", number));
  EXPECT_FALSE(XQJsonReader::getInt(document, "d", number));
  int64_t wide = 0;
  EXPECT_TRUE(XQJsonReader::getInt64(document, "big", wide));
  uint64_t unsignedWide = 0;
  EXPECT_FALSE(XQJsonReader::getUint64(document, "neg", unsignedWide));
  double floating = 0;
  EXPECT_TRUE(XQJsonReader::getDouble(document, "d", floating));
  EXPECT_FALSE(XQJsonReader::getDouble(document, "n", floating)) << "an integer is not a double";
  EXPECT_EQ(XQJsonReader::objectMember(document, "s"), nullptr);
  EXPECT_NE(XQJsonReader::objectMember(document, "o"), nullptr);
  EXPECT_EQ(XQJsonReader::member(document["o"], "missing"), nullptr);
  // Asking a value that is not an object gives nullptr, so a caller can look up members without
  // testing the type first.
  EXPECT_EQ(XQJsonReader::member(document["s"], "s"), nullptr) << "a string has no members";
}

}  // namespace
}  // namespace tenvik
