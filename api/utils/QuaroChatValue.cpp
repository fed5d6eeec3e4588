/*
 * Implements a tagged value whose kind decides which storage field counts: the constructors set
 * both, and the getters look at the kind before they read. A getter asked for something the kind
 * does not hold answers zero or a shared empty object, so callers need no check first. Writing
 * JSON walks the value through these same getters into a text that is checked once at the end;
 * reading parses and checks the whole text first, then builds the value from the bottom up. Exact
 * number widths do not survive that round trip.
 */
#include "quarochat/QuaroChatValue.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <limits>

#include "api/utils/QuaroChatNumberUtil.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQJsonReader.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// Never destroyed, as the empty list and dictionary: a value may still be read while the process
// exits.
const std::string& emptyString() {
  static const std::string& empty = *new const std::string;
  return empty;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes |value| and everything below it, stopping at the first part that JSON cannot hold. After
// false the writer holds a half-written text, which the caller must discard. |depth| counts the
// enclosing containers, so the outermost list is at 0 and containers may nest kMaxDepth deep; a
// scalar inside the deepest one is still written.
bool writeJson(const QuaroChatValue& value, Writer& writer, unsigned depth) {
  using Kind = QuaroChatValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return writer.Null();
    case Kind::Bool:
      return writer.Bool(value.int64Value() != 0);
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      return writer.Int64(value.int64Value());
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
    case Kind::UInt64:
      return writer.Uint64(value.uint64Value());
    case Kind::Float:
    case Kind::Double:
      // JSON has no text for NaN or the infinities: such a value cannot be written.
      return std::isfinite(value.doubleValue()) && writer.Double(value.doubleValue());
    case Kind::String:
      // The length is passed explicitly, so a zero byte inside the string does not end it.
      return writer.String(value.stringValue().data(),
                           static_cast<rapidjson::SizeType>(value.stringValue().size()));
    case Kind::List:
      if (depth >= tenvik::XQJsonReader::kMaxDepth) return false;
      writer.StartArray();
      for (const QuaroChatValue& element : value.listValue()) {
        if (!writeJson(element, writer, depth + 1)) return false;
      }
      return writer.EndArray();
    case Kind::Dictionary:
      if (depth >= tenvik::XQJsonReader::kMaxDepth) return false;
      writer.StartObject();
      for (const auto& [key, member] : value.dictionaryValue()) {
        writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        if (!writeJson(member, writer, depth + 1)) return false;
      }
      return writer.EndObject();
  }
  return false;
}

// The reader has already refused texts nested deeper than its limit, so this recursion is
// bounded.
QuaroChatValue fromRapidJson(const rapidjson::Value& json) {
  if (json.IsBool()) return QuaroChatValue(json.GetBool());
  // The signed test must come first, because a number that fits both types passes both tests: 5
  // becomes Int64, and only numbers from 9223372036854775808 up become UInt64.
  if (json.IsInt64()) return QuaroChatValue(static_cast<long long>(json.GetInt64()));
  if (json.IsUint64()) return QuaroChatValue(static_cast<unsigned long long>(json.GetUint64()));
  if (json.IsNumber()) return QuaroChatValue(json.GetDouble());
  if (json.IsString()) return QuaroChatValue(tenvik::XQJsonReader::text(json));
  if (json.IsArray()) {
    QuaroChatList list;
    list.reserve(json.Size());
    for (const auto& element : json.GetArray()) list.push_back(fromRapidJson(element));
    return QuaroChatValue(std::move(list));
  }
  if (json.IsObject()) {
    QuaroChatDictionary dictionary;
    for (const auto& member : json.GetObject()) {
      // When an object repeats a name, the later member wins: {"a":1,"a":2} gives 2.
      dictionary.insert_or_assign(tenvik::XQJsonReader::text(member.name),
                                  fromRapidJson(member.value));
    }
    return QuaroChatValue(std::move(dictionary));
  }
  return QuaroChatValue();
}

}  // namespace

QuaroChatValue::QuaroChatValue(bool value) : mKind(Kind::Bool), mInt(value ? 1 : 0) {}
QuaroChatValue::QuaroChatValue(int8_t value) : mKind(Kind::Int8), mInt(value) {}
QuaroChatValue::QuaroChatValue(int16_t value) : mKind(Kind::Int16), mInt(value) {}
QuaroChatValue::QuaroChatValue(int32_t value) : mKind(Kind::Int32), mInt(value) {}
// Both long and long long map to Int64, so the kind does not depend on which of them a platform
// uses for its 64-bit integer.
QuaroChatValue::QuaroChatValue(long value) : mKind(Kind::Int64), mInt(value) {}
QuaroChatValue::QuaroChatValue(long long value) : mKind(Kind::Int64), mInt(value) {}
QuaroChatValue::QuaroChatValue(uint8_t value) : mKind(Kind::UInt8), mUInt(value) {}
QuaroChatValue::QuaroChatValue(uint16_t value) : mKind(Kind::UInt16), mUInt(value) {}
QuaroChatValue::QuaroChatValue(uint32_t value) : mKind(Kind::UInt32), mUInt(value) {}
QuaroChatValue::QuaroChatValue(unsigned long value) : mKind(Kind::UInt64), mUInt(value) {}
QuaroChatValue::QuaroChatValue(unsigned long long value) : mKind(Kind::UInt64), mUInt(value) {}
QuaroChatValue::QuaroChatValue(float value) : mKind(Kind::Float), mDouble(value) {}
QuaroChatValue::QuaroChatValue(double value) : mKind(Kind::Double), mDouble(value) {}
QuaroChatValue::QuaroChatValue(std::string value) : mKind(Kind::String), mString(std::move(value)) {}
// A null pointer leaves the kind at its default, since a string cannot be built from one.
QuaroChatValue::QuaroChatValue(const char* value) {
  if (value != nullptr) {
    mKind = Kind::String;
    mString = value;
  }
}
QuaroChatValue::QuaroChatValue(QuaroChatList value)
    : mKind(Kind::List), mList(std::make_shared<const QuaroChatList>(std::move(value))) {}
QuaroChatValue::QuaroChatValue(QuaroChatDictionary value)
    : mKind(Kind::Dictionary),
      mDictionary(std::make_shared<const QuaroChatDictionary>(std::move(value))) {}

// Bool counts as a number, so true reads as 1 through the numeric getters.
bool QuaroChatValue::isNumber() const {
  return mKind != Kind::Null && mKind != Kind::String && mKind != Kind::List &&
         mKind != Kind::Dictionary;
}

bool QuaroChatValue::isUnsigned() const {
  return mKind == Kind::UInt8 || mKind == Kind::UInt16 || mKind == Kind::UInt32 ||
         mKind == Kind::UInt64;
}

// Numbers are not turned into text: a value holding 5 gives the empty string.
const std::string& QuaroChatValue::stringValue() const {
  return mKind == Kind::String ? mString : emptyString();
}

// Unsigned numbers keep their bits, so the largest uint64_t reads as -1. Floating-point ones are
// cut toward zero and held at the ends of the range: -2.9 gives -2, 1e300 the largest int64_t, and
// NaN gives 0.
int64_t QuaroChatValue::int64Value() const {
  if (!isNumber()) return 0;
  if (isUnsigned()) return static_cast<int64_t>(mUInt);
  if (isFloatingPoint()) return quaro::saturatedInt64(mDouble).value_or(0);
  return mInt;
}

uint64_t QuaroChatValue::uint64Value() const {
  if (isUnsigned()) return mUInt;
  if (isFloatingPoint()) {
    // Casting a double of -1 or below straight to an unsigned type is undefined, so negatives go
    // through the signed getter and wrap: -1.5 becomes -1, then 18446744073709551615.
    if (std::isnan(mDouble) || mDouble <= 0) return static_cast<uint64_t>(int64Value());
    // As a double this constant rounds up to 2^64, so every number that passes the test fits the
    // cast below.
    if (mDouble >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(mDouble);
  }
  return static_cast<uint64_t>(int64Value());
}

// Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
double QuaroChatValue::doubleValue() const {
  if (!isNumber()) return 0;
  if (isFloatingPoint()) return mDouble;
  if (isUnsigned()) return static_cast<double>(mUInt);
  return static_cast<double>(mInt);
}

const QuaroChatList& QuaroChatValue::listValue() const {
  static const QuaroChatList& empty = *new const QuaroChatList;
  return mList ? *mList : empty;
}

const QuaroChatDictionary& QuaroChatValue::dictionaryValue() const {
  static const QuaroChatDictionary& empty = *new const QuaroChatDictionary;
  return mDictionary ? *mDictionary : empty;
}

// Kinds must match before contents are compared, so an Int32 1 differs from an Int64 1, and a
// UInt8 5 differs from the Int64 it becomes after a trip through JSON. NaN equals nothing, itself
// included.
bool QuaroChatValue::operator==(const QuaroChatValue& other) const {
  if (mKind != other.mKind) return false;
  switch (mKind) {
    case Kind::Null:
      return true;
    case Kind::String:
      return mString == other.mString;
    case Kind::List:
      return listValue() == other.listValue();
    case Kind::Dictionary:
      return dictionaryValue() == other.dictionaryValue();
    case Kind::Float:
    case Kind::Double:
      return mDouble == other.mDouble;
    default:
      // Bool and the signed kinds are left here, and both keep their number in mInt.
      return isUnsigned() ? mUInt == other.mUInt : mInt == other.mInt;
  }
}

// Gives nothing if any nested part fails, never a partial text. A lone scalar is accepted as a
// whole JSON text.
std::optional<std::string> QuaroChatValue::toJson() const {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  if (!writeJson(*this, writer, 0) || !writer.IsComplete()) return std::nullopt;
  std::string json(buffer.GetString(), buffer.GetSize());
  // JSON text is UTF-8: a string or key that is not cannot be written as JSON.
  if (!QuaroChatStringUtil::isValidUtf8(json)) return std::nullopt;
  return json;
}

std::optional<QuaroChatValue> QuaroChatValue::fromJson(const std::string& json) {
  // JSON text is UTF-8: a text that is not (a stray byte inside a string, say) does not parse,
  // so no public string ever holds broken text.
  tenvik::XQJsonReader::Document document;
  // This also refuses escapes that decode to broken text, such as a lone surrogate, which a check
  // of the raw bytes alone would let through.
  if (!QuaroChatStringUtil::parseUtf8Json(json, document)) return std::nullopt;
  return fromRapidJson(document.root());
}

}  // namespace quarochat
