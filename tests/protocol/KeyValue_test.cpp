/*
 * Checks the typed key-value pair: which slot a C++ type is stored in, what reading it as another
 * type gives, and the bytes and debug text that result. Integers and bool share a varint slot and
 * so convert among widths, while float, double and text are kept apart from it.
 */
#include "protocol/KeyValue.h"

#include <gtest/gtest.h>

#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

TEST(KeyValue, IntMinusOneReadsAsEveryIntegerWidth) {
  KeyValue kv("n", -1);
  EXPECT_EQ(kv.value<long long>(), -1);
  // The low 32 bits of -1 are all ones, which read as unsigned give 2^32 - 1 = 4294967295.
  EXPECT_EQ(kv.value<unsigned int>(), 4294967295u);
  EXPECT_EQ(kv.valueType(), KeyValue::INT);
  EXPECT_EQ(kv.pb().SerializeAsString(), goldenBytes("KeyValue"));
}

// The value stays positive when read as long long, but its 32 bits read back as int are -1.
TEST(KeyValue, UnsignedMaxWidensWithZeros) {
  KeyValue kv("n", 4294967295u);
  EXPECT_EQ(kv.value<long long>(), 4294967295LL);
  EXPECT_EQ(kv.value<int>(), -1);
  EXPECT_EQ(kv.valueType(), KeyValue::UINT);
}

TEST(KeyValue, ReadingAnotherSlotGivesZero) {
  KeyValue f("f", 1.5f);
  EXPECT_EQ(f.value<float>(), 1.5f);
  EXPECT_EQ(f.value<double>(), 0.0);
  KeyValue s("s", "text");
  EXPECT_EQ(s.valueType(), KeyValue::STRING);
  EXPECT_EQ(s.value<int>(), 0);
  EXPECT_EQ(s.value<std::string>(), "text");
  KeyValue d("d", 2.5);
  EXPECT_EQ(d.value<float>(), 0.0f);
  EXPECT_EQ(d.value<double>(), 2.5);
  KeyValue b("b", true);
  EXPECT_TRUE(b.value<bool>());
  EXPECT_EQ(b.value<long long>(), 1);
  EXPECT_EQ(KeyValue("l", 1LL << 40).value<long long>(), 1LL << 40);
}

// The type tag and the value slot are independent: with no type set valueType() gives -1, yet the
// 7 is still read.
TEST(KeyValue, UnsetTypeReadsMinusOneButSlotStillReads) {
  pb::KeyValue message;
  message.set_key("k");
  message.set_varint_value(7);
  KeyValue kv(message);
  EXPECT_EQ(kv.valueType(), -1);
  EXPECT_EQ(kv.value<int>(), 7);
}

TEST(KeyValue, EmptyKeyIsWrittenPresent) {
  KeyValue kv("", false);
  EXPECT_TRUE(kv.pb().has_key());
  // 0a00 is the empty key, 1001 the type 1 and 1800 the varint value 0, so false is written out
  // too.
  EXPECT_EQ(kv.pb().SerializeAsString(), bytesFromHex("0a0010011800"));
}

TEST(KeyValue, JsonTextIsTextWithJsonType) {
  KeyValue kv("j", std::string("{\"a\":1}"));
  kv.setValueType(KeyValue::JSON_STRING);
  EXPECT_EQ(kv.valueType(), KeyValue::JSON_STRING);
  EXPECT_EQ(kv.value<std::string>(), "{\"a\":1}");
}

TEST(KeyValue, DebugTextShowsKeyTypeAndValue) {
  EXPECT_EQ(KeyValue("n", -1).toString(), "{ key : n, type : 2, value : -1 }");
  EXPECT_EQ(KeyValue("f", 1.5f).toString(), "{ key : f, type : 5, value : 1.5 }");
  KeyValue s("s", "a, b");
  EXPECT_EQ(s.toString(), "{ key : s, type : 7, value : a, b }");
  // Asking a second time must give the same text, so formatting may not leave state behind.
  EXPECT_EQ(s.toString(), "{ key : s, type : 7, value : a, b }");
}

TEST(KeyValue, CopiesAreIndependent) {
  KeyValue a("a", 1);
  KeyValue b = a;
  b = KeyValue("b", 2);
  EXPECT_EQ(a.key(), "a");
  EXPECT_EQ(b.value<int>(), 2);
  const KeyValue& same = a;  // a self-assignment the compiler does not flag
  a = same;
  EXPECT_EQ(a.value<int>(), 1);
}

}  // namespace
}  // namespace tenvik::protocol::test
